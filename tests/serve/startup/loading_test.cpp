// Loading decisions: the loading line, the model id, the environment's sizes,
// threads, the prefill micro-batch, single-slot switches and the prefix-cache
// policy; and the watchdog, warm-up and READY banner texts.
#include "env_table.h"
#include "loading.h"
#include "warmup.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of its statement and the file
// has its full size before the path is returned. An existing file is truncated.
std::string make_file(const fs::path & p, std::size_t size) {
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p.string();
}

}  // namespace

TEST(Loading, SplitModelSizes) {
    // The process id keeps two test processes running at once out of each other's directory, and
    // the first remove_all clears what an earlier run with the same id left behind: a stray third
    // part would change the 120 expected below.
    const fs::path dir = fs::temp_directory_path() / ("vantrel-split-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string first = make_file(dir / "model-00001-of-00003.gguf", 100);
    make_file(dir / "model-00002-of-00003.gguf", 20);
    // A part that cannot be found adds nothing instead of voiding the total: 100 + 20 + 0 = 120.
    EXPECT_EQ(model_size_bytes(first), 120u);  // the third part is missing
    make_file(dir / "model-00003-of-00003.gguf", 3);
    EXPECT_EQ(model_size_bytes(first), 123u);
    // Only the dash, "-of-" and ".gguf" are compared.
    const std::string odd = make_file(dir / "m-0000x-of-00002.gguf", 7);
    make_file(dir / "m-00001-of-00002.gguf", 5);
    // The names of the parts are rebuilt from the prefix and the count, so the index in the given
    // name does not matter. Here 00001 holds 5 bytes, 00002 does not exist, and the 7 bytes of the
    // file that was passed in are not counted: 5 + 0 = 5.
    EXPECT_EQ(model_size_bytes(odd), 5u);
    // A count of 1000 or more: the file's own size.
    const std::string many = make_file(dir / "big-00001-of-01000.gguf", 9);
    EXPECT_EQ(model_size_bytes(many), 9u);
    EXPECT_EQ(model_size_bytes((dir / "absent.gguf").string()), 0u);
    fs::remove_all(dir);

    // The size is printed in decimal gigabytes with one digit: 1500000000 / 10^9 = 1.5, where a
    // division by 2^30 would print 1.4.
    EXPECT_EQ(loading_lines("/m/x.gguf", 1500000000),
              "[serve] Loading /m/x.gguf (1.5 GB). The first start reads the whole model from disk and calibrates for "
              "this\n[serve] machine, which can take several minutes on a slow disk; a restart is faster. The API "
              "answers once\n[serve] the READY banner below appears (/health returns 503 \"loading\" until then).\n");
    // A size of 0 leaves the parenthesis out. Calling rfind with position 0 can match only at the
    // start of the string, so a result of 0 means "begins with".
    EXPECT_EQ(loading_lines("x", 0).rfind("[serve] Loading x. The first", 0), 0u);
}

// The id is the last path component without ".gguf" and without a split suffix; a set
// ORVEX_MODEL_ID takes precedence over the path, and "vantrel" is the result when nothing usable
// is left. Variables are read through the function passed in, so the cases do not depend on the
// process environment.
TEST(Loading, ModelId) {
    const auto none = [](const char *) -> const char * { return nullptr; };
    EXPECT_EQ(derive_model_id(std::string("/models/Foo-Q4_K_M-00001-of-00002.gguf"), none), "Foo-Q4_K_M");
    EXPECT_EQ(derive_model_id(std::string("C:\\m\\bar.gguf"), none), "bar");
    EXPECT_EQ(derive_model_id(std::string("/hf/Model-AWQ/"), none), "Model-AWQ");
    EXPECT_EQ(derive_model_id(std::string("/m/.gguf"), none), ".gguf");  // not longer than 5 characters
    // One character that is no digit keeps the whole suffix in the id. model_size_bytes is looser
    // and accepts such an index, as with 0000x above.
    EXPECT_EQ(derive_model_id(std::string("x-0000a-of-00002"), none), "x-0000a-of-00002");
    EXPECT_EQ(derive_model_id(std::string("///"), none), "vantrel");
    EXPECT_EQ(derive_model_id(std::nullopt, none), "vantrel");
    // Set but empty is not the same as unset: the variable still wins over the path, and its empty
    // value becomes the default id, so the result is "vantrel" and not "x".
    env_table empty{ { { "ORVEX_MODEL_ID", "" } } };
    EXPECT_EQ(derive_model_id(std::string("/m/x.gguf"), empty.fn()), "vantrel");
    env_table named{ { { "ORVEX_MODEL_ID", "served" } } };
    EXPECT_EQ(derive_model_id(std::string("/m/x.gguf"), named.fn()), "served");
}

TEST(Loading, EnvironmentSizesAndProfileLines) {
    env_table     env{ { { "ORVEX_AUTO_NP", "0" }, { "ORVEX_AUTO_CTX", "100" }, { "ORVEX_AUTO_NGL", "7" } } };
    serve_options o;
    apply_auto_np_ctx(o, env.fn());
    apply_auto_ngl(o, env.fn());
    // Values are raised to a lower bound, not rejected: 0 slots becomes 1 and a context of 100
    // becomes 256. The layer count 7 is taken as it stands.
    EXPECT_EQ(o.n_parallel, 1);
    EXPECT_EQ(o.ctx_per_slot, 256);
    EXPECT_EQ(o.n_gpu_layers, 7);

    // The given flags block the environment, not the values: ctx_per_slot and n_gpu_layers are not
    // assigned here, so the 2048 and 99 below are the defaults of serve_options and change with
    // them.
    serve_options given;
    given.n_parallel = 3;
    given.np_given   = true;
    given.ctx_given  = true;
    given.ngl_given  = true;
    apply_auto_np_ctx(given, env.fn());
    apply_auto_ngl(given, env.fn());
    EXPECT_EQ(given.n_parallel, 3);
    EXPECT_EQ(given.ctx_per_slot, 2048);
    EXPECT_EQ(given.n_gpu_layers, 99);

    EXPECT_TRUE(one_sequence_check("qwen4exp", 2));
    EXPECT_FALSE(one_sequence_check("qwen4exp", 1));
    EXPECT_FALSE(one_sequence_check("qwen2", 8));

    // The order of the questions matters: ORVEX_AUTO=0 is answered before ORVEX_AUTO_APPLIED, and
    // the latter counts by being present, even with an empty value. With neither set, the first
    // argument decides between the no-device line and no text.
    env_table off{ { { "ORVEX_AUTO", "0" }, { "ORVEX_AUTO_APPLIED", "" } } };
    EXPECT_EQ(auto_profile_lines(true, off.fn()), "[auto] ORVEX_AUTO=0: no automatic profile\n");
    env_table applied{ { { "ORVEX_AUTO_APPLIED", "" } } };
    EXPECT_EQ(auto_profile_lines(true, applied.fn()), "[auto] profile applied (process re-executed with it)\n");
    env_table none;
    EXPECT_EQ(auto_profile_lines(true, none.fn()), "[auto] no CUDA device: no automatic GPU profile\n");
    EXPECT_EQ(auto_profile_lines(false, none.fn()), "");
}

TEST(Loading, ThreadPlans) {
    struct row {
        int32_t     t, tb;
        bool        offloading;
        int32_t     decode, prompt;
        std::string suffix;
    };
    const row rows[] = {
        { 6, -1, false, 6, 6, "" },
        { 6, 2, true, 6, 2, "" },
        { -1, 3, true, 4, 3, "" },  // library decode count, no suffix
        { -1, -1, true, 4, 4, " (library default)" },
        { -1, -1, false, 8, 8, " (one per physical core, no GPU)" },
        { 0, 5, false, 8, 5, "" },
    };
    for (const row & r : rows) {
        // The 8 is the physical core count and the two 4s are the library's counts. A positive t
        // wins; without it decode takes 4 when offloading and 8 otherwise. Prompt takes tb, else a
        // given t (6 and -1 give 6 and 6). The suffix explains a default only when neither count
        // was given, so 0 and 5 give 8 and 5 with no suffix.
        const thread_plan p = plan_threads(r.t, r.tb, r.offloading, 8, 4, 4);
        EXPECT_EQ(p.decode, r.decode);
        EXPECT_EQ(p.prompt, r.prompt);
        EXPECT_EQ(std::string(p.suffix), r.suffix);
    }
}

TEST(Loading, PrefillMicroBatch) {
    struct row {
        const char *                       name;
        int32_t                            prefill, n_expert;
        bool                               ubatch_given, offload;
        int32_t                            n_ubatch;
        std::map<std::string, std::string> vars;
        int32_t                            P;
        std::optional<std::string>         prewarm;
        // Only the start of the log is compared, but an empty string is stricter: it demands that
        // nothing at all is logged.
        std::string                        log_start;
    };
    // Growth without a request needs experts, no offload, no --ubatch and a switch that is not
    // "0"; then 512 becomes 2048. With ORVEX_DRE the default is 4096, an explicit 1024 wins over
    // it, and 99999 is cut to 32768. If the prewarm variable is already set, the plan carries no
    // value for it. ORVEX_DRE_PREFILL_UB=0 acts as if ORVEX_DRE were unset: under offload the 1024
    // drops to 0, while without offload it stays.
    const row rows[] = {
        { "dense", 0, 0, false, false, 512, {}, 0, std::nullopt, "" },
        { "MoE resident grows",
          0,
          8,
          false,
          false,
          512,
          {},
          2048,
          std::nullopt,
          "[serve] MoE resident: prefill micro-batch grows to 2048 on demand (base ubatch 512;" },
        { "MoE with --ubatch", 0, 8, true, false, 4096, {}, 0, std::nullopt, "" },
        { "MoE switched off", 0, 8, false, false, 512, { { "ORVEX_MOE_UBATCH_PREFILL", "0" } }, 0, std::nullopt, "" },
        { "DRE default",
          0,
          0,
          false,
          true,
          512,
          { { "ORVEX_DRE", "1" } },
          4096,
          std::string("737"),
          "[serve] ORVEX_DRE: prefill micro-batch grows to 4096, borrowing" },
        { "DRE capped, prewarm kept",
          0,
          0,
          false,
          true,
          512,
          { { "ORVEX_DRE", "1" }, { "ORVEX_DRE_PREFILL_UB", "99999" }, { "ORVEX_CUDA_HOST_PREWARM_MB", "1" } },
          32768,
          std::nullopt,
          "[serve] ORVEX_DRE: prefill micro-batch grows to 32768" },
        { "DRE with --ubatch-prefill", 1024, 0, false, true, 512, { { "ORVEX_DRE", "1" } }, 1024, std::nullopt, "" },
        { "DRE disabled by its switch",
          1024,
          0,
          false,
          true,
          512,
          { { "ORVEX_DRE", "1" }, { "ORVEX_DRE_PREFILL_UB", "0" } },
          0,
          std::nullopt,
          "[serve] --ubatch-prefill disabled (fused-infer: expert pool owns the VRAM headroom)\n" },
        { "fused-infer drops it", 1024, 0, false, true, 512, {}, 0, std::nullopt, "[serve] --ubatch-prefill disabled" },
        { "plain --ubatch-prefill", 1024, 0, false, false, 512, {}, 1024, std::nullopt, "" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        env_table          env{ r.vars };
        std::string        log;
        const prefill_plan p =
            plan_prefill_ubatch(r.prefill, r.n_expert, r.ubatch_given, r.offload, r.n_ubatch, log, env.fn());
        EXPECT_EQ(p.prefill_ubatch, r.P);
        EXPECT_EQ(p.host_prewarm_mb, r.prewarm);
        if (r.log_start.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(log.rfind(r.log_start, 0), 0u) << log;
        }
    }
}

// A variable that is already set is left out of the returned names. With ORVEX_MMID_SPLIT preset,
// 4 - 1 = 3 names remain, and the log reports the same 3 of 4.
TEST(Loading, SingleSlotSwitches) {
    env_table   env{ { { "ORVEX_MMID_SPLIT", "4" } } };
    std::string log;
    const auto  names = single_slot_switches(1, log, env.fn());
    EXPECT_EQ(names, (std::vector<std::string>{ "ORVEX_FA_BI_MAXQ", "ORVEX_TOPK_FUSE_MAXROWS", "ORVEX_MMVF_BI_MAXQ" }));
    EXPECT_EQ(log, "[serve] single slot: small-batch kernels pinned to the 1-token geometry (3 of 4 set)\n");
    log.clear();
    EXPECT_TRUE(single_slot_switches(2, log, env.fn()).empty());
    EXPECT_EQ(log, "");
}

TEST(Loading, DynamicPoolReserve) {
    std::string log;
    // act = 512*4096*32 = 64 MiB; attn = 512*32*4096*4 = 256 MiB; + 384 MiB.
    EXPECT_EQ(dynamic_pool_reserve(512, 4096, 4096, 32, false, log), (64ull + 256 + 384) << 20);
    // The total includes a fixed 384 that the parenthesis does not list: 64 + 256 + 384 = 704.
    // "MB" here counts units of 2^20 bytes.
    EXPECT_EQ(log, "[serve] dynamic pool reserve = 704 MB (act=64 attn=256 MB; n_ubatch=512 n_ctx=4096 n_embd=4096 "
                   "n_head=32 fa=0) [ORVEX_DYNAMIC_RESERVE]\n");
    log.clear();
    // With such small sizes the lower bound decides: act and attn come to a few MiB at most, so
    // with the fixed 384 the sum stays below 512.
    EXPECT_EQ(dynamic_pool_reserve(128, 512, 256, 4, true, log), 512ull << 20);  // raised to 512 MiB
}

TEST(Loading, PrefixCachePolicy) {
    struct row {
        const char *                       name;
        bool                               recurrent, mrope, ot_given, offload;
        std::map<std::string, std::string> vars;
        // Filled in by position, so reordering the members of prefix_policy would shift the
        // expectations of each row without a compile error.
        prefix_policy                      expect;
        std::vector<std::string>           lines;  // line starts, in order
    };
    const std::map<std::string, std::string> hybrid{ { "ORVEX_HYBRID_PREFIX", "1" } };
    // Reuse is asked for but refused here, because the draft model's mirror does not follow
    // checkpoints. The row with ORVEX_MTP alone shows that this variable by itself does not cause
    // the refusal.
    const std::map<std::string, std::string> declined{ { "ORVEX_HYBRID_PREFIX", "1" },
                                                       { "ORVEX_MTP", "1" },
                                                       { "ORVEX_DRAFT_MODEL", "d.gguf" } };
    // Granted hybrid reuse overrides both the M-RoPE and the -ot guard. Without it, recurrent and
    // M-RoPE models get the same flags, and -ot sets none of them; offload is false in that row,
    // so ot_given is enough by itself. The log order differs: a plain refusal logs the recurrent
    // line and then the reason, but with M-RoPE the reason comes first and the M-RoPE line
    // replaces the recurrent one.
    const row                                rows[] = {
                                       { "plain attention", false, false, false, false, {}, { false, false, true, false }, {} },
                                       { "M-RoPE",
                                         false,
                                         true,
                                         false,
                                         false,
                                         {},
                                         { true, false, false, false },
                                         { "[serve] Prefix caching + slot prefix match disabled (M-RoPE model)" } },
                                       { "-ot without '='",
                                         false,
                                         false,
                                         true,
                                         false,
                                         {},
                                         { false, false, false, false },
                                         { "[serve] Prefix caching disabled (MoE expert offload active)" } },
                                       { "recurrent",
                                         true,
                                         false,
                                         false,
                                         false,
                                         {},
                                         { true, false, false, false },
                                         { "[serve] Prefix caching disabled (hybrid/recurrent model: partial truncation is refused by recurrent "
                                                                          "memory; set ORVEX_HYBRID_PREFIX=1 for checkpoint reuse)\n" } },
                                       { "hybrid reuse beats M-RoPE and -ot",
                                         true,
                                         true,
                                         true,
                                         false,
                                         hybrid,
                                         { false, true, true, true },
                                         { "[serve] Hybrid prefix reuse ON (ORVEX_HYBRID_PREFIX): recurrent checkpoint at the last turn boundary, "
                                                                          "restore-then-truncate (supersedes the M-RoPE/offload guards)\n" } },
                                       { "hybrid reuse with MTP",
                                         true,
                                         false,
                                         false,
                                         false,
                                         { { "ORVEX_HYBRID_PREFIX", "1" }, { "ORVEX_MTP", "1" } },
                                         { false, true, true, true },
                                         { "[serve] Hybrid prefix reuse ON" } },
                                       { "declined",
                                         true,
                                         false,
                                         false,
                                         false,
                                         declined,
                                         { true, false, false, false },
                                         { "[serve] Prefix caching disabled (hybrid/recurrent model: partial truncation is refused by recurrent "
                                                                          "memory; set ORVEX_HYBRID_PREFIX=1 for checkpoint reuse) -- ORVEX_HYBRID_PREFIX declined (see next line)\n",
                                           "[serve] ORVEX_HYBRID_PREFIX declined: ORVEX_DRAFT_MODEL mirror is not checkpoint-aware\n" } },
                                       { "declined with M-RoPE",
                                         true,
                                         true,
                                         false,
                                         false,
                                         declined,
                                         { true, false, false, false },
                                         { "[serve] ORVEX_HYBRID_PREFIX declined:", "[serve] Prefix caching + slot prefix match disabled" } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        env_table           env{ r.vars };
        std::string         log;
        const prefix_policy p = decide_prefix_policy(r.recurrent, r.mrope, r.ot_given, r.offload, log, env.fn());
        EXPECT_EQ(p.slot_no_prefix_cache, r.expect.slot_no_prefix_cache);
        EXPECT_EQ(p.slot_hybrid_prefix, r.expect.slot_hybrid_prefix);
        EXPECT_EQ(p.sched_prefix_affinity, r.expect.sched_prefix_affinity);
        EXPECT_EQ(p.sched_hybrid_prefix, r.expect.sched_hybrid_prefix);
        // Each expected start must match exactly where a line begins, then pos moves past the next
        // newline. An extra line leaves pos short of the end, so the last check fails. With no
        // newline left, npos + 1 wraps to 0, which no longer equals the size of a non-empty log.
        std::size_t pos = 0;
        for (const std::string & start : r.lines) {
            EXPECT_EQ(log.compare(pos, start.size(), start), 0) << log;
            pos = log.find('\n', pos) + 1;
        }
        EXPECT_EQ(pos, log.size()) << log;
    }
}

// The monitor keeps a mark between calls, so the order of these checks matters: each one starts
// from the state the one before left.
TEST(Watchdog, WarnsOncePerStall) {
    stall_monitor     m;
    const std::string warn = "[watchdog] decode: no token produced in 61s with 2 request(s) pending \u2014 possible "
                             "stall\n";
    EXPECT_EQ(m.check(2, 61.2, 60), warn);
    EXPECT_EQ(m.check(2, 63, 60), "");   // same stall
    EXPECT_EQ(m.check(2, 1, 60), "");    // a token arrived
    EXPECT_NE(m.check(2, 70, 60), "");   // a new stall warns again
    EXPECT_EQ(m.check(0, 500, 60), "");  // nothing registered clears the mark
    // The same 500 seconds that gave no text with nothing pending warn now, because the call
    // before removed the mark.
    EXPECT_NE(m.check(1, 500, 60), "");
    EXPECT_EQ(m.check(1, 60, 60), "");  // at the limit is not past it

    const auto seconds = [](std::map<std::string, std::string> vars) {
        env_table env{ std::move(vars) };
        return env_decode_watchdog_seconds(env.fn());
    };
    EXPECT_EQ(seconds({}), 60);
    // Only an unset variable gives the default 60. One that is set is read as a number, and text
    // without digits, the empty string included, reads as 0.
    EXPECT_EQ(seconds({ { "ORVEX_DECODE_WATCHDOG_S", "0" } }), 0);
    EXPECT_EQ(seconds({ { "ORVEX_DECODE_WATCHDOG_S", "" } }), 0);
    EXPECT_EQ(seconds({ { "ORVEX_DECODE_WATCHDOG_S", "abc" } }), 0);
    EXPECT_EQ(seconds({ { "ORVEX_DECODE_WATCHDOG_S", "5" } }), 5);
}

TEST(Loading, NoHeadDraftLine) {
    const std::string head = "[mtp] no head draft: the model has no multi-token-prediction head (NextN blocks); "
                             "speculative windows draft from ";
    // The line is empty unless mtp is on and n_nextn is 0; a head silences it whatever the other
    // flags say. The four rows with text run through all combinations of ngram and draft.
    const struct {
        bool        mtp;
        int32_t     n_nextn;
        bool        ngram, draft;
        std::string line;
    } cases[] = {
        { false, 0, false, false, "" },
        { true, 1, true, true, "" },
        { true, 0, false, false,
          head + "nothing, and decoding stays plain (ORVEX_MTP_NGRAM=1 or ORVEX_DRAFT_MODEL give drafts)\n" },
        { true, 0, true, false, head + "n-grams (ORVEX_MTP_NGRAM) only\n" },
        { true, 0, false, true, head + "the draft model (ORVEX_DRAFT_MODEL) only\n" },
        { true, 0, true, true, head + "n-grams (ORVEX_MTP_NGRAM) and the draft model (ORVEX_DRAFT_MODEL) only\n" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(mtp_no_head_line(c.mtp, c.n_nextn, c.ngram, c.draft), c.line);
    }
}

TEST(Warmup, ReachesTheAddressTheServerListensOn) {
    EXPECT_EQ(warmup_address(""), "127.0.0.1");
    EXPECT_EQ(warmup_address("0.0.0.0"), "127.0.0.1");
    EXPECT_EQ(warmup_address("::"), "::1");
    EXPECT_EQ(warmup_address("::1"), "::1");
    EXPECT_EQ(warmup_address("127.0.0.2"), "127.0.0.2");
}

TEST(Warmup, RequestSwitchAndBanner) {
    env_table eight{ { { "ORVEX_SERVE_WARMUP_TOKENS", "8" } } };
    // Comparing the dumped text pins the order of the members as well as their values. A JSON type
    // that sorts its keys would put chat_template_kwargs first and fail here.
    EXPECT_EQ(warmup_request_body(eight.fn()).dump(),
              "{\"messages\":[{\"role\":\"user\",\"content\":\"Write a short Python function that merges two sorted "
              "lists, then explain its complexity.\"}],\"max_tokens\":8,\"temperature\":0,\"chat_template_kwargs\":{"
              "\"enable_thinking\":false}}");
    env_table junk{ { { "ORVEX_SERVE_WARMUP_TOKENS", "many" } } };
    EXPECT_EQ(warmup_request_body(junk.fn())["max_tokens"], 0);
    env_table none;
    EXPECT_EQ(warmup_request_body(none.fn())["max_tokens"], 64);

    EXPECT_TRUE(warmup_enabled(none.fn()));
    env_table off{ { { "ORVEX_SERVE_WARMUP", "0" } } };
    EXPECT_FALSE(warmup_enabled(off.fn()));
    env_table empty{ { { "ORVEX_SERVE_WARMUP", "" } } };
    EXPECT_FALSE(warmup_enabled(empty.fn()));  // atoi("") is 0

    const std::string on = ready_banner("127.0.0.1", 8080, "m", 3.4, true, true, std::string("high"));
    EXPECT_NE(on.find(" READY  http://127.0.0.1:8080/v1   model \"m\"   (started in 3 s)\n"), std::string::npos);
    EXPECT_NE(on.find("   Thinking: on by default, effort high, answer room kept at max_tokens >= 1024. It streams"),
              std::string::npos);
    // With the first flag false the effort is not mentioned, though "high" is still passed in.
    const std::string off_text = ready_banner("h", 1, "m", 0, false, true, std::string("high"));
    EXPECT_NE(off_text.find("   Thinking: off by default (ORVEX_DEFAULT_THINKING=0). It streams"), std::string::npos);
    EXPECT_EQ(std::count(on.begin(), on.end(), '\n'), 7);
}

// The warm-up says "done" only for an answer that shows its request served.
TEST(Warmup, OnlyAServedAnswerCountsAsDone) {
    // The status is judged before the body: the 401 and 503 rows carry valid JSON, yet the reason
    // names the number. With 200, the body must be an object with a non-empty choices list whose
    // finish_reason is not "error"; "length" counts as served. Plain text, an empty list and a
    // top-level array all end in the same reason and not in an exception.
    const struct {
        int         status;
        std::string body;
        std::string why;  // empty: served
    } cases[] = {
        { 200, R"({"choices":[{"index":0,"message":{"content":"x"},"finish_reason":"length"}]})", "" },
        { 200, R"({"choices":[{"index":0,"message":{"content":"x"},"finish_reason":"stop"}]})", "" },
        { 401, R"({"error":{"message":"invalid or missing API key","type":"authentication_error"}})",
          "the server answered 401" },
        { 503, R"({"error":"server busy"})", "the server answered 503" },
        { 200, R"({"choices":[{"index":0,"message":{"content":""},"finish_reason":"error"}]})",
          "the engine ended the request with an error" },
        { 200, "not json", "the answer is no chat completion" },
        { 200, R"({"choices":[]})", "the answer is no chat completion" },
        { 200, R"([1,2])", "the answer is no chat completion" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.body);
        std::string why;
        EXPECT_EQ(warmup_answer_ok(c.status, c.body, why), c.why.empty());
        EXPECT_EQ(why, c.why);
    }
}
