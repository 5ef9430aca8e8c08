// core-drive: runs a list of requests through the serving core on a loaded
// model, with the main loop of vantrel-serve (step the engine, drain events,
// wait briefly when idle), and reports what each request produced. A test and
// benchmark tool, not a product.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct llama_context;

namespace core_drive {

// One request of the request file. Absent members keep these defaults (those
// of a queued request).
struct request_spec {
    std::string              prompt;  // tokenized with the model's special tokens added
    std::vector<int32_t>     tokens;  // used instead of `prompt` when not empty
    int32_t                  max_tokens  = 200;
    float                    temperature = 0.7f;
    int32_t                  top_k       = 40;
    float                    top_p       = 0.95f;
    float                    min_p       = 0.0f;
    int32_t                  seed        = -1;
    std::vector<std::string> stop;
    int32_t                  cancel_after = -1;  // cancel once this many tokens arrived; -1 never
};

// What one request produced.
struct request_outcome {
    int32_t              id       = -1;
    int32_t              n_prompt = 0;
    std::vector<int32_t> tokens;
    std::string          text;
    bool                 done        = false;
    bool                 error       = false;
    bool                 truncated   = false;
    bool                 cancelled   = false;  // the drive cancelled it
    bool                 refused     = false;  // the incoming ring refused it
    int32_t              n_generated = 0;
    int32_t              n_cached    = -1;
    int64_t              t_first_us  = 0;  // first token event
    int64_t              t_done_us   = 0;  // final event
};

struct drive_options {
    int32_t n_ubatch     = 512;
    int32_t n_batch      = 512;
    int32_t ctx_per_slot = 0;      // 0: the context's size per sequence
    double  timeout_s    = 600.0;  // requests still open then are cancelled
    // Switch values for the engine (instead of the process environment), for tests.
    std::map<std::string, std::string> engine_env;
    bool                               use_engine_env = false;
    std::string                        logit_dump;  // overrides ORVEX_LOGIT_DUMP when not empty
};

// Decode throughput per batch size, from batches whose rows are all decode
// rows: the step period runs from the previous batch's answer to this one's.
struct decode_step_stats {
    int64_t steps   = 0;
    int64_t rows    = 0;
    double  seconds = 0.0;
};

struct drive_stats {
    std::map<int32_t, decode_step_stats> decode_by_rows;  // key: rows in the batch
    int64_t                              batches      = 0;
    int64_t                              failed       = 0;
    double                               wall_seconds = 0.0;  // first submission to last final event
    int64_t                              generated    = 0;
};

// Reads a request file: a JSON array of request objects, or an object whose
// "requests" member is one. False with a message on a malformed file.
bool parse_requests(const std::string & json_text, std::vector<request_spec> & out, std::string & err);

// Runs the requests on the context with n_slots slots (the context must have
// at least that many sequences): submits them all, then runs the main loop
// until each has its final event or the time-out passed. Outcomes are in
// request order.
std::vector<request_outcome> run_requests(llama_context * ctx, int32_t n_slots,
                                          const std::vector<request_spec> & requests, const drive_options & opts,
                                          drive_stats * stats = nullptr);

// One JSON line (without the line feed) for an outcome.
std::string outcome_json(size_t index, const request_outcome & o);
std::string stats_json(const drive_stats & s);

}  // namespace core_drive
