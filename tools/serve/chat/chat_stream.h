// The streamed road of a local chat completion: the chunked content provider
// that takes the generated pieces out of the request's pending response and
// writes them as server-sent events, with reasoning and content apart, tool
// calls recognised and held, and the closing final, usage and [DONE] events.
#pragma once

#include "chat.h"
#include "local_request.h"
#include "sse.h"
#include "think_split.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
class DataSink;
}

namespace quellix {
struct PendingResponse;
}  // namespace quellix

// What the chat route captures for the provider.
struct chat_stream_args {
    std::shared_ptr<quellix::PendingResponse> response;
    int32_t                                   request_id = 0;
    common_chat_params                        parser_params;  // the request's template result, for the tool-call parse
    bool                                      has_tools = false;
    std::vector<std::string>                  trigger_words;  // word triggers of the template, when has_tools
    bool                     hold_all        = false;  // has_tools and a tool call cannot be seen while streaming
    bool                     starts_in_think = false;
    int32_t                  n_prompt        = 0;
    bool                     include_usage   = false;
    std::vector<std::string> stop;  // the request's stop strings
    std::string              model_id;
    // Cancels the request in the scheduler and drops its registry entry; called
    // when the stream ends early (time-out, client gone, server stopping).
    std::function<void()>     give_up;
    const std::atomic<bool> * running = nullptr;  // the run's stop flag; null: never stops
};

// The text side of one stream, apart from where its pieces come from: UTF-8
// completion, the trigger-word hold, the think splitter and the closing
// events.
struct chat_stream_text {
    stream_writer            writer;
    think_splitter           splitter;
    std::string              utf8_carry;
    std::string              full_text;          // with tools: all text taken so far
    std::string              pending_text;       // with tools: text that may be the start of a trigger word
    bool                     hold      = false;  // with tools: a tool call may have begun; text only joins full_text
    bool                     has_tools = false;
    bool                     hold_all  = false;
    std::vector<std::string> trigger_words;
    // Stop strings: the answer ends before the first one (the text route's
    // hold, applied to the raw pieces before anything else).
    stop_string_hold stop;
};

// Sets the stream up; `no_strip_think` turns splitting off (all text is content).
void chat_stream_begin(chat_stream_text & st, int32_t request_id, const std::string & model_id, sse_write_fn sink,
                       bool has_tools, bool hold_all, std::vector<std::string> trigger_words, bool starts_in_think,
                       bool no_strip_think, std::vector<std::string> stop_words = {});

// One generated piece. With stop strings, only the end of the text that may
// still become one is held back; the text from a stop string on is never sent.
void chat_stream_take_piece(chat_stream_text & st, const std::string & piece);

// End of generation: first sends what was held for a stop string that did not
// come. With tools: parses the held text for tool calls and, when
// there are some, writes the held content before them and the tool-calls
// chunk; returns the finish reason ("tool_calls" then, else `finish_reason`).
// Without tools only flushes what waits for a trigger word.
std::string chat_stream_end_generation(chat_stream_text & st, const common_chat_params & parser_params,
                                       const std::string & finish_reason);

// The closing sequence: the splitter's rest, the UTF-8 carry as one content
// chunk, the final chunk, the usage chunk when `usage` is an object, and
// "data: [DONE]". Results of these writes are ignored.
void chat_stream_close(chat_stream_text & st, const std::string & finish_reason, const nlohmann::ordered_json & usage);

// The whole stream of one request, written through `write`: pieces are taken
// from the pending response until it is done, a write fails (the request is
// then cancelled and unregistered), no piece comes within the time-out
// (prefill_ms before the first one, idle_ms after) or the server stops
// (args.running cleared); the last two also cancel and unregister, and end
// with finish reason "error". Then the closing sequence.
void chat_stream_run(const chat_stream_args & args, const sse_write_fn & write, int64_t idle_ms, int64_t prefill_ms);

// The chunked content provider of a streamed chat request; called once, it
// runs the stream with the configured time-outs, calls sink.done() and
// returns true.
bool chat_stream_provider(const chat_stream_args & args, size_t offset, httplib::DataSink & sink);
