// Speculative windows on real (generated) models, driven through the engine's
// rings the way the scheduler drives them: greedy and fixed-seed sampled output
// equal plain decoding token for token, `accepted` stays within `max_accept`,
// trigger-less calls happen, a verify batch never exceeds the context's batch
// size, a rejected window leaves recurrent state exactly as it was, and the
// external drafter loads, refuses another vocabulary and mirrors the target.
#include "engine_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using namespace engine_test;
using quellix::BatchRequest;
using quellix::BatchResult;

struct sampling {
    float    temp  = 0.0f;
    int32_t  top_k = 1;
    float    top_p = 1.0f;
    uint64_t seed  = 0;
};

struct gen_stats {
    std::vector<int32_t> tokens;
    int32_t              steps        = 0;
    int32_t              max_accepted = 0;  // largest `accepted` list
    bool                 over_budget  = false;
    int32_t              triggerless  = 0;  // results answered without a plain decode
};

// Generates like the scheduler: the prompt, then one row per step for the last
// token, taking the row's token and the accepted tokens after it.
gen_stats generate(engine_rig & r, const std::vector<int32_t> & prompt, int32_t n_max, int32_t max_accept_cap,
                   const sampling & smp = {}) {
    gen_stats g;
    auto      add_row = [&](BatchRequest & b, int32_t tok, int32_t pos, bool logits, int32_t n_gen, int32_t ma) {
        if (smp.temp > 0.0f) {
            quellix::batch_request_add(b, tok, pos, 0, 0, logits, smp.top_k, quellix::row_token_seed(smp.seed, n_gen),
                                            smp.temp, smp.top_p, 0.0f, smp.seed, n_gen, ma);
        } else {
            quellix::batch_request_add(b, tok, pos, 0, 0, logits, 1, 0, 0.0f, 1.0f, 0.0f, 0, n_gen, ma);
        }
    };
    BatchRequest pb;
    for (size_t i = 0; i < prompt.size(); ++i) {
        add_row(pb, prompt[i], (int32_t) i, i + 1 == prompt.size(), 0, 2147483647);
    }
    pb.max_prompt_len = (int32_t) prompt.size();
    BatchResult res   = r.step(std::move(pb));
    if (res.failed || res.token.empty()) {
        ADD_FAILURE() << "prompt failed";
        return g;
    }
    const llama_vocab * v   = llama_model_get_vocab(llama_get_model(r.ctx.get()));
    int32_t             pos = (int32_t) prompt.size();
    g.tokens.push_back(res.token[0]);
    while ((int32_t) g.tokens.size() < n_max && !llama_vocab_is_eog(v, g.tokens.back())) {
        const int32_t left = n_max - (int32_t) g.tokens.size();
        const int32_t ma   = std::min(left, max_accept_cap);
        BatchRequest  b;
        add_row(b, g.tokens.back(), pos, true, (int32_t) g.tokens.size(), ma);
        res = r.step(std::move(b));
        if (res.failed || res.token.size() != 1) {
            ADD_FAILURE() << "decode step failed at position " << pos;
            return g;
        }
        g.steps++;
        g.max_accepted = std::max<int32_t>(g.max_accepted, (int32_t) res.accepted.size());
        if ((int32_t) res.accepted.size() + 1 > ma) {
            g.over_budget = true;
        }
        std::vector<int32_t> got = { res.token[0] };
        got.insert(got.end(), res.accepted.begin(), res.accepted.end());
        for (int32_t t : got) {
            g.tokens.push_back(t);
            pos++;
            if (llama_vocab_is_eog(v, t) || (int32_t) g.tokens.size() >= n_max) {
                break;
            }
        }
    }
    g.triggerless = (int32_t) r.eng.triggerless_answers;
    return g;
}

void windows_on(quellix::gpu_engine & e) {
    e.spec.mtp         = true;
    e.spec.ngram_draft = 1;
}

const std::vector<int32_t> & prompt_of(const std::string & model) {
    static std::map<std::string, std::vector<int32_t>> p;
    auto                                               it = p.find(model);
    if (it == p.end()) {
        it = p.emplace(model, tokenize(shared_model(model), "The quick brown fox jumps over the lazy dog")).first;
    }
    return it->second;
}

// Plain decoding through the same engine with windows off.
std::vector<int32_t> plain_tokens(const std::string & model, int32_t n, const sampling & smp = {}) {
    engine_rig r(model, {}, {});
    return generate(r, prompt_of(model), n, 1 << 30, smp).tokens;
}

TEST(SpecWindows, GreedyOutputEqualsPlainDecoding) {
    for (const char * model : { "dense", "hybrid" }) {
        const std::vector<int32_t> plain = plain_tokens(model, 120);
        ASSERT_EQ(plain, reference_greedy(shared_model(model), prompt_of(model), 120)) << model;
        engine_rig      r(model, {}, windows_on);
        const gen_stats g = generate(r, prompt_of(model), 120, 1 << 30);
        EXPECT_EQ(g.tokens, plain) << model;
        EXPECT_GT(r.eng.spec_state.accepted, 0) << model << ": n-gram drafts were accepted";
        EXPECT_GT(g.triggerless, 0) << model << ": trigger-less calls happened";
        EXPECT_LT(g.steps, (int32_t) plain.size() - 1) << model << ": fewer steps than tokens";
    }
}

TEST(SpecWindows, AcceptedStaysWithinMaxAccept) {
    for (int32_t cap : { 2, 3, 6 }) {
        engine_rig      r("dense", {}, windows_on);
        const gen_stats g = generate(r, prompt_of("dense"), 120, cap);
        EXPECT_FALSE(g.over_budget) << "cap " << cap;
        EXPECT_LE(g.max_accepted, cap - 1) << "cap " << cap;
        if (cap == 2) {
            EXPECT_EQ(r.eng.spec_state.windows, 0) << "room 1: no window runs";
        }
        if (cap == 3) {
            EXPECT_LE(r.eng.spec_state.drafted, r.eng.spec_state.windows) << "room 2: one draft per window";
        }
        EXPECT_EQ(g.tokens, plain_tokens("dense", 120)) << "cap " << cap;
    }
}

// A context whose batch holds 8 rows: n-gram proposals of 24 are cut so that
// anchor + drafts fit, and nothing asserts.
TEST(SpecWindows, VerifyBatchNeverExceedsTheContextBatch) {
    engine_rig r("dense", { 1, 1024, 8, 8 }, windows_on);
    ASSERT_EQ(llama_n_batch(r.ctx.get()), 8u);
    std::vector<int32_t> prompt(prompt_of("dense").begin(), prompt_of("dense").begin() + 8);
    const gen_stats      g = generate(r, prompt, 120, 1 << 30);
    EXPECT_GT(r.eng.spec_state.windows, 0);
    EXPECT_LE(g.max_accepted, 3 * 8);
    engine_rig p("dense", { 1, 1024, 8, 8 }, {});
    EXPECT_EQ(g.tokens, generate(p, prompt, 120, 1 << 30).tokens);
}

TEST(SpecWindows, FixedSeedSampledOutputEqualsPlainDecoding) {
    const sampling smp{ 0.8f, 40, 0.95f, 1234567 };
    for (const char * model : { "dense", "hybrid" }) {
        const std::vector<int32_t> plain = plain_tokens(model, 120, smp);
        engine_rig                 r(model, {}, windows_on);
        const gen_stats            g = generate(r, prompt_of(model), 120, 1 << 30, smp);
        EXPECT_EQ(g.tokens, plain) << model;
        EXPECT_GT(r.eng.spec_state.accepted, 0) << model << ": sampled rows verified drafts";
        EXPECT_EQ(g.triggerless, 0) << "sampling rows never take the trigger-less road";
    }
}

// Rejected windows on the hybrid model restore the recurrent state: after a
// window whose drafts are all wrong, the next row's logits equal those of a
// context that never saw the drafts.
TEST(SpecWindows, RejectedWindowLeavesRecurrentStateAsBefore) {
    engine_rig                   r("hybrid", {}, windows_on);
    engine_rig                   plain("hybrid", {}, {});
    const std::vector<int32_t> & prompt       = prompt_of("hybrid");
    auto                         prompt_batch = [&]() {
        BatchRequest b;
        for (size_t i = 0; i < prompt.size(); ++i) {
            add_greedy_row(b, prompt[i], (int32_t) i, 0, i + 1 == prompt.size());
        }
        b.max_prompt_len = (int32_t) prompt.size();
        return b;
    };
    const BatchResult a = r.step(prompt_batch());
    const BatchResult b = plain.step(prompt_batch());
    ASSERT_EQ(a.token, b.token);
    const int32_t p = (int32_t) prompt.size();
    // The anchor at p with four drafts that are certainly wrong.
    const int32_t              anchor = a.token[0];
    const std::vector<int32_t> wrong  = { 7, 7, 7, 7 };
    BatchRequest               rq;
    add_greedy_row(rq, anchor, p, 0, true);
    r.eng.spec_state = {};
    llama_mtp_set_seq(r.ctx.get(), 0);
    const quellix::verify_report v = r.eng.mtp_verify_window(rq, anchor, p, wrong, 0, 0, 0);
    ASSERT_EQ(v.outcome, quellix::verify_outcome::accepted);
    EXPECT_EQ(v.n_accepted, 0);
    EXPECT_EQ(r.eng.spec_state.relays, 1) << "the relay re-decoded the anchor alone";
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(r.ctx.get()), 0), p);

    // The plain side decodes the anchor; both then decode the bonus token.
    BatchRequest pa;
    add_greedy_row(pa, anchor, p, 0, true);
    const BatchResult pb = plain.step(std::move(pa));
    ASSERT_EQ(pb.token[0], v.bonus);
    for (auto * side : { &r, &plain }) {
        BatchRequest nb;
        add_greedy_row(nb, v.bonus, p + 1, 0, true);
        side->eng.spec.mtp = false;
        ASSERT_FALSE(side->step(std::move(nb)).failed);
    }
    const int32_t nv = n_vocab_of(shared_model("hybrid"));
    const float * la = llama_get_logits_ith(r.ctx.get(), 0);
    const float * lb = llama_get_logits_ith(plain.ctx.get(), 0);
    ASSERT_TRUE(la && lb);
    EXPECT_EQ(std::memcmp(la, lb, sizeof(float) * nv), 0) << "logits differ after the rolled-back window";
}

// The drafter: ready line, refusal of another vocabulary, and the target as
// its own drafter (nearly everything accepted, identical output).
TEST(SpecDraftModel, ReadyLineAndVocabularyRefusal) {
    struct tc {
        const char * model;
        bool         loaded;
        const char * line;
    } cases[] = {
        { "draft", true, "[draft] external drafter ready: " },
        { "draft-othervocab", false, "[draft] VOCAB MISMATCH target=151936 draft=32000" },
    };
    for (const auto & c : cases) {
        ::testing::internal::CaptureStderr();
        engine_rig        r("dense", {}, [&](quellix::gpu_engine & e) {
            windows_on(e);
            e.spec.draft_model = fixtures::model_path(c.model);
        });
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.eng.draft_model.ctx != nullptr, c.loaded) << c.model;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.model << "\n" << log;
    }
    ::testing::internal::CaptureStderr();
    engine_rig        r("dense", {}, [](quellix::gpu_engine & e) { e.spec.draft_model = "/nonexistent/drafter.gguf"; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.eng.draft_model.ctx, nullptr);
    EXPECT_NE(log.find("[draft] FAILED to load '/nonexistent/drafter.gguf'"), std::string::npos) << log;
}

TEST(SpecDraftModel, TargetAsItsOwnDrafterAcceptsNearlyEverything) {
    engine_rig r("dense", {}, [](quellix::gpu_engine & e) {
        e.spec.mtp         = true;
        e.spec.draft_n     = 6;
        e.spec.draft_model = fixtures::model_path("dense");
    });
    ASSERT_NE(r.eng.draft_model.ctx, nullptr);
    const gen_stats g = generate(r, prompt_of("dense"), 120, 1 << 30);
    EXPECT_EQ(g.tokens, plain_tokens("dense", 120));
    const auto & st = r.eng.spec_state;
    ASSERT_GT(st.drafted, 20);
    EXPECT_GE(st.accepted * 10, st.drafted * 9) << st.accepted << "/" << st.drafted;
    EXPECT_FALSE(r.eng.draft_disabled);
    // Without ORVEX_DRAFT_CTX the drafter holds what a slot holds.
    EXPECT_EQ(llama_n_ctx(r.eng.draft_model.ctx), llama_n_ctx_seq(r.ctx.get()));
}

// A drafter context below a prompt's length: the library clamps the batch to
// the size asked for (and rounds the context itself up to 256 cells), so
// catch-up decodes go in pieces of that batch. A sequence longer than the
// context gets one line and no more drafts for that request, finishing with
// the same tokens; the next request drafts again. Cases: a prompt longer than
// the batch, a prompt longer than the context, and a sequence that outgrows
// the context while generating.
TEST(SpecDraftModel, SmallDrafterContextDecodesInPiecesOrPausesTheRequest) {
    const std::vector<int32_t> & fox      = prompt_of("dense");
    const auto                   repeated = [&fox](size_t n) {
        std::vector<int32_t> p;
        while (p.size() < n) {
            p.insert(p.end(), fox.begin(), fox.end());
        }
        return p;
    };
    const std::vector<int32_t> longer_than_batch   = repeated(60);
    const std::vector<int32_t> longer_than_context = repeated(300);
    struct tc {
        const char *                 what;
        int32_t                      draft_ctx;
        const std::vector<int32_t> & prompt;
        int32_t                      n;
        bool                         paused;
    } cases[] = {
        { "a prompt longer than the batch", 16, longer_than_batch, 40, false },
        { "a prompt longer than the context", 16, longer_than_context, 24, true },
        { "outgrown while generating", 32, fox, 300, true },
    };
    for (const tc & c : cases) {
        ::testing::internal::CaptureStderr();
        engine_rig        r("dense", {}, [&](quellix::gpu_engine & e) {
            e.spec.mtp         = true;
            e.spec.draft_n     = 4;
            e.spec.draft_ctx   = c.draft_ctx;
            e.spec.draft_model = fixtures::model_path("draft");
        });
        const gen_stats   g   = generate(r, c.prompt, c.n, 1 << 30);
        const std::string log = ::testing::internal::GetCapturedStderr();
        engine_rig        plain("dense", {}, {});
        EXPECT_EQ(g.tokens, generate(plain, c.prompt, c.n, 1 << 30).tokens) << c.what;
        EXPECT_EQ(r.eng.draft_paused, c.paused) << c.what;
        EXPECT_FALSE(r.eng.draft_disabled) << c.what;
        size_t n = 0;
        for (size_t at = log.find("no drafts for the rest of this request"); at != std::string::npos;
             at        = log.find("no drafts for the rest of this request", at + 1)) {
            n++;
        }
        EXPECT_EQ(n, c.paused ? 1u : 0u) << c.what << "\n" << log;
        if (!c.paused) {
            EXPECT_GT(r.eng.spec_state.windows, 0) << c.what << ": the drafter drafted";
            continue;
        }
        // A short request next (the slot cleared as the scheduler clears it).
        llama_memory_clear(llama_get_memory(r.ctx.get()), true);
        const int64_t              windows_before = r.eng.spec_state.windows;
        const std::vector<int32_t> short_prompt(fox.begin(), fox.begin() + 4);
        const gen_stats            g2 = generate(r, short_prompt, 24, 1 << 30);
        EXPECT_EQ(g2.tokens.size(), 24u) << c.what;
        EXPECT_FALSE(r.eng.draft_paused) << c.what;
        EXPECT_GT(r.eng.spec_state.windows, windows_before) << c.what << ": the drafter drafts again";
    }
}

// The NextN head of the hybrid-mtp fixture: loaded with its block, it drafts
// through its own context, and greedy output stays that of plain decoding.
TEST(SpecMtpHead, DraftsThroughTheHeadWithIdenticalGreedyOutput) {
    llama_model * m = shared_model_with_head("hybrid-mtp");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(llama_model_n_layer_nextn(m), 1);
    const std::vector<int32_t> prompt = tokenize(m, "The quick brown fox jumps over the lazy dog");
    const std::vector<int32_t> plain  = reference_greedy(m, prompt, 100);

    engine_rig                  r(m, {}, [](quellix::gpu_engine & e) {
        e.spec.mtp     = true;
        e.spec.draft_n = 3;
    });
    const quellix::gpu_engine & e = r.eng;
    ASSERT_TRUE(e.mtp_head_present);
    const gen_stats g = generate(r, prompt, 100, 1 << 30);
    EXPECT_EQ(g.tokens, plain);
    EXPECT_GT(e.spec_state.drafted, 0) << "the head drafted";
    EXPECT_GT(e.spec_state.windows, 0);
}

// Replay-SSM mode without a fold: one start-up line says so, and only windows
// that rejected a draft are re-decoded; a fully accepted window keeps its
// verify decode (one decode for the whole window).
TEST(SpecWindows, ReplaySsmWithoutAFoldRelaysOnlyPartialWindows) {
    ::testing::internal::CaptureStderr();
    engine_rig        r("hybrid", {}, [](quellix::gpu_engine & e) {
        windows_on(e);
        e.spec.replayssm = true;
    });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[replayssm] ORVEX_REPLAYSSM: folding recorded recurrent states is not available"),
              std::string::npos)
        << log;
    const gen_stats g = generate(r, prompt_of("hybrid"), 120, 1 << 30);
    EXPECT_EQ(g.tokens, plain_tokens("hybrid", 120));
    const quellix::spec_window_state & st = r.eng.spec_state;
    ASSERT_GT(st.full_windows, 0);
    EXPECT_EQ(st.folds, st.windows);
    EXPECT_EQ(st.relays, st.windows - st.full_windows) << "full windows need no relay";
}

// The recurrent state's size comes from the model: the hybrid fixture's
// recurrent layer, per sequence; nothing for an attention-only model.
TEST(SpecWindows, RecurrentStateSizeFromTheModel) {
    const size_t one = llama_model_rs_size_bytes(shared_model("hybrid"), 1);
    EXPECT_GT(one, 0u);
    EXPECT_EQ(llama_model_rs_size_bytes(shared_model("hybrid"), 4), 4 * one);
    EXPECT_EQ(llama_model_rs_size_bytes(shared_model("dense"), 1), 0u);
    // A sequence's partial state holds that much and a little bookkeeping.
    context_ptr c  = new_context(shared_model("hybrid"), {});
    llama_batch b  = llama_batch_init(1, 0, 1);
    b.token[0]     = 100;
    b.pos[0]       = 0;
    b.n_seq_id[0]  = 1;
    b.seq_id[0][0] = 0;
    b.logits[0]    = 1;
    b.n_tokens     = 1;
    ASSERT_EQ(llama_decode(c.get(), b), 0);
    llama_batch_free(b);
    const size_t blob = llama_state_seq_get_size_ext(c.get(), 0, LLAMA_STATE_SEQ_FLAGS_PARTIAL_ONLY);
    EXPECT_GE(blob, one);
    EXPECT_LT(blob, one + 4096);
}

// A file with a NextN head loads like a real one without the head's tensors
// (they are skipped), and the trunk decodes as with the head loaded.
TEST(SpecMtpHead, FileWithAHeadLoadsPlainly) {
    llama_model * plain = shared_model("hybrid-mtp");
    ASSERT_NE(plain, nullptr);
    llama_model * headed = shared_model_with_head("hybrid-mtp");
    ASSERT_NE(headed, nullptr);
    const std::vector<int32_t> prompt = tokenize(plain, "The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(reference_greedy(plain, prompt, 40), reference_greedy(headed, prompt, 40));
    context_ptr c = new_context(plain, {});
    EXPECT_FALSE(orvex_mtp_head_init(c.get())) << "no head without its tensors";
}

TEST(SpecMtpHead, ModelWithoutAHeadKeepsTheStandIn) {
    llama_model * m = shared_model_with_head("hybrid");
    ASSERT_NE(m, nullptr);
    context_ptr c = new_context(m, {});
    EXPECT_FALSE(orvex_mtp_head_init(c.get()));
    EXPECT_FALSE(orvex_mtp_has_head(c.get()));
    llama_mtp_set_seq(c.get(), 0);
    EXPECT_EQ(llama_mtp_draft(c.get(), 100), -1);
}

// ---- near ties -------------------------------------------------------------
//
// The fixtures above have peaked outputs, so a row that rounds a little
// otherwise than a one-row decode still picks the same token. These small
// random models (the demo model's recipe at n_embd 256) nearly tie between
// their top tokens every few dozen tokens, so a verify row that is not
// computed exactly as a one-row decode forks the output. Two threads and more
// than 256 positions reach the kernels that choose their road by row count
// (attention splits a lone row over 512 or more cells between the threads).

struct near_tie_model {
    uint64_t     seed;
    llama_ftype  ftype;
    const char * label;
    ggml_type    output = GGML_TYPE_COUNT;  // another type for output.weight (a mixed file)
};

// Writes (once per process) a small random model quantised to ftype; the
// model is loaded as the server loads it, with windows or without (weights
// repacked for the CPU where the library repacks them: q4_K here). Each
// test process writes its own files (ctest runs the tests of this binary side
// by side) and removes them when it ends.
struct near_tie_files {
    std::map<std::string, model_ptr> models;
    ~near_tie_files() {
        for (auto & [path, model] : models) {
            model.reset();
            std::remove(path.c_str());
        }
    }
};

std::string near_tie_path(uint64_t seed, const char * label) {
    return std::string(VANTREL_FIXTURES_DIR) + "/small-random-" + std::to_string(::getpid()) + "-" +
           std::to_string(seed) + "-" + label + ".gguf";
}

llama_model * near_tie(const near_tie_model & v) {
    static near_tie_files made;
    const std::string     path = near_tie_path(v.seed, v.label);
    auto                  it   = made.models.find(path);
    if (it != made.models.end()) {
        return it->second.get();
    }
    const std::string f16 = near_tie_path(v.seed, "f16");
    const std::string cmd = std::string("'") + MAKE_FIXTURES_EXE + "' --small-random '" + f16 +
                            "' --threads 2 --seed " + std::to_string(v.seed) + " > /dev/null";
    const int rc = std::system(cmd.c_str());
    if (rc != 0 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
        ADD_FAILURE() << "make-fixtures --small-random failed: " << cmd;
        return nullptr;
    }
    llama_model_quantize_params qp = llama_model_quantize_default_params();
    qp.ftype                       = v.ftype;
    qp.nthread                     = 2;
    if (v.output != GGML_TYPE_COUNT) {
        qp.output_tensor_type = v.output;
    }
    const bool quantised = llama_model_quantize(f16.c_str(), path.c_str(), &qp) == 0;
    std::remove(f16.c_str());
    if (!quantised) {
        ADD_FAILURE() << "quantising to " << v.label << " failed";
        return nullptr;
    }
    return made.models.emplace(path, model_ptr(llama_model_load_from_file(path.c_str(), llama_model_default_params())))
        .first->second.get();
}

const near_tie_model k_near_tie[] = {
    { 11, LLAMA_FTYPE_MOSTLY_Q4_K_M, "q4_k_m" },
    { 23, LLAMA_FTYPE_MOSTLY_Q4_K_M, "q4_k_m" },
    { 37, LLAMA_FTYPE_MOSTLY_Q6_K, "q6_k" },
    { 41, LLAMA_FTYPE_MOSTLY_Q5_K_M, "q5_k_m" },
};

// One slot as the server runs it: two threads, the small-batch pins set.
const ctx_shape k_one_slot{ 1, 1024, 512, 512, 2 };

void one_slot_pins(quellix::gpu_engine & e) {
    e.env = quellix::map_lookup({ { "ORVEX_FA_BI_MAXQ", "16" } });
}

std::vector<int32_t> near_tie_prompt(llama_model * m, int i) {
    static const char * texts[] = { "one two three four", "The list goes on and on", "count: 1 2 3", "hello" };
    return tokenize(m, texts[i % 4]);
}

// Past the 512 cells where a lone row's attention would be split.
TEST(SpecNearTies, WindowsAndDrafterKeepPlainDecodingOutput) {
    constexpr int32_t n = 540;
    const sampling    smp{ 0.9f, 40, 0.95f, 4242 };
    int               i               = 0;
    int64_t           accepted_greedy = 0, accepted_sampled = 0;
    for (const near_tie_model & v : k_near_tie) {
        llama_model * m = near_tie(v);
        ASSERT_NE(m, nullptr) << v.label;
        const std::string          what   = std::to_string(v.seed) + "/" + v.label;
        const std::vector<int32_t> prompt = near_tie_prompt(m, i++);
        for (bool sampled : { false, true }) {
            engine_rig                 plain(m, k_one_slot, one_slot_pins);
            const std::vector<int32_t> want = generate(plain, prompt, n, 1 << 30, sampled ? smp : sampling{}).tokens;
            ASSERT_EQ((int32_t) want.size(), n) << what;
            engine_rig r(m, k_one_slot, [](quellix::gpu_engine & e) {
                one_slot_pins(e);
                windows_on(e);
            });
            EXPECT_EQ(generate(r, prompt, n, 1 << 30, sampled ? smp : sampling{}).tokens, want)
                << what << (sampled ? " sampled" : " greedy");
            (sampled ? accepted_sampled : accepted_greedy) += r.eng.spec_state.accepted;
        }
    }
    EXPECT_GT(accepted_greedy, 0) << "greedy rows verified drafts";
    EXPECT_GT(accepted_sampled, 0) << "sampled rows verified drafts";
    // Drafts from another model of the same vocabulary, greedy.
    llama_model * target = near_tie(k_near_tie[0]);
    near_tie(k_near_tie[1]);
    const std::string          drafter = near_tie_path(k_near_tie[1].seed, k_near_tie[1].label);
    const std::vector<int32_t> prompt  = near_tie_prompt(target, 0);
    engine_rig                 plain(target, k_one_slot, one_slot_pins);
    const std::vector<int32_t> want = generate(plain, prompt, n, 1 << 30).tokens;
    engine_rig                 r(target, k_one_slot, [&](quellix::gpu_engine & e) {
        one_slot_pins(e);
        e.spec.mtp         = true;
        e.spec.draft_n     = 4;
        e.spec.draft_model = drafter;
    });
    ASSERT_NE(r.eng.draft_model.ctx, nullptr);
    EXPECT_EQ(generate(r, prompt, n, 1 << 30).tokens, want) << "drafter";
    EXPECT_GT(r.eng.spec_state.windows, 0) << "the drafter drafted";
}

// The property itself, logit for logit: a context pinned as one slot
// computes every row of a 5-row window verified in pieces of
// orvex_verify_piece_rows rows exactly as one-row decodes do, past the 512
// cells where a lone row's attention would be split between the threads; the
// repacked q4_K weights round otherwise in whole 5-row batches (their 4-row
// kernel), and unpinned one-row decodes differ too.
TEST(SpecNearTies, VerifyRowsRoundAsOneRowDecodes) {
    llama_model * m = near_tie(k_near_tie[0]);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(orvex_repacked_weight_types(m), "q4_K");
    const int32_t piece = orvex_verify_piece_rows(m);
    ASSERT_EQ(piece, 3);
    const int32_t        nv     = n_vocab_of(m);
    const int32_t        n      = 540;
    std::vector<int32_t> tokens = near_tie_prompt(m, 0);
    const int32_t        np     = (int32_t) tokens.size();
    // One hash per row of logits: the rows are compared bit for bit.
    auto decode_rows = [&](llama_context * c, int32_t from, int32_t count, std::vector<size_t> & out,
                           int32_t * argmax = nullptr) {
        llama_batch b = llama_batch_init(count, 0, 1);
        for (int32_t j = 0; j < count; ++j) {
            b.token[j]     = tokens[from + j];
            b.pos[j]       = from + j;
            b.n_seq_id[j]  = 1;
            b.seq_id[j][0] = 0;
            b.logits[j]    = 1;
        }
        b.n_tokens = count;
        ASSERT_EQ(llama_decode(c, b), 0);
        for (int32_t j = 0; j < count; ++j) {
            const float * l = llama_get_logits_ith(c, j);
            out.push_back(std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char *>(l), sizeof(float) * (size_t) nv)));
            if (argmax) {
                *argmax = (int32_t) (std::max_element(l, l + nv) - l);
            }
        }
        llama_batch_free(b);
    };
    // The tokens: greedy one-row decodes of a pinned context (the reference).
    std::vector<size_t> one_row;
    {
        context_ptr c = new_context(m, k_one_slot);
        ASSERT_TRUE(orvex_pin_attention_rows(c.get()));
        int32_t next = -1;
        decode_rows(c.get(), 0, np, one_row, &next);
        while ((int32_t) tokens.size() < np + n) {
            tokens.push_back(next);
            decode_rows(c.get(), (int32_t) tokens.size() - 1, 1, one_row, &next);
        }
    }
    auto differing = [&](int32_t window, int32_t per_decode, bool pinned) {
        context_ptr c = new_context(m, k_one_slot);
        if (pinned) {
            EXPECT_TRUE(orvex_pin_attention_rows(c.get()));
        }
        std::vector<size_t> rows;
        decode_rows(c.get(), 0, np, rows);
        for (int32_t p = np; p < (int32_t) tokens.size(); p += window) {
            const int32_t end = std::min<int32_t>(p + window, (int32_t) tokens.size());
            for (int32_t q = p; q < end; q += per_decode) {
                decode_rows(c.get(), q, std::min(per_decode, end - q), rows);
            }
        }
        EXPECT_EQ(rows.size(), one_row.size());
        int32_t differ = 0;
        for (size_t i = np; i < rows.size() && i < one_row.size(); ++i) {
            differ += rows[i] != one_row[i];
        }
        return differ;
    };
    EXPECT_EQ(differing(5, piece, true), 0) << "rows of 5-row windows verified in pieces";
    EXPECT_GT(differing(5, 5, true), 0) << "whole 5-row batches take the repacked 4-row kernel (the check has teeth)";
    EXPECT_GT(differing(1, 1, false), 0) << "without the pin a lone row's attention is split past 512 cells";
}

// What the start-up line may claim: K-type weights, stored or repacked
// (verified in pieces), are row-invariant; Q8_0 and F16 weights, also only
// the output matrix of a Q4_K_M file, take a tiled product in batches of two
// rows or more, which no switch changes.
TEST(SpecNearTies, StartupLineClaimsOnlyWhatHolds) {
    llama_model * q4 = near_tie(k_near_tie[0]);
    EXPECT_EQ(orvex_multirow_weight_types(q4), "");
    llama_model * q8    = near_tie({ 11, LLAMA_FTYPE_MOSTLY_Q8_0, "q8_0" });
    llama_model * f16   = near_tie({ 11, LLAMA_FTYPE_MOSTLY_F16, "f16-weights" });
    llama_model * mixed = near_tie({ 11, LLAMA_FTYPE_MOSTLY_Q4_K_M, "q4_k_m-f16-output", GGML_TYPE_F16 });
    ASSERT_NE(q8, nullptr);
    ASSERT_NE(f16, nullptr);
    ASSERT_NE(mixed, nullptr);
    EXPECT_EQ(orvex_multirow_weight_types(q8), "q8_0");
    EXPECT_EQ(orvex_repacked_weight_types(mixed), "q4_K");
    struct line_case {
        llama_model * model;
        bool          pins;
        const char *  text;
    };
    const line_case cases[] = {
        { q4, true,
          "[mtp] verify rows computed as one-row decodes compute them (attention whole-row, every weight product "
          "row-invariant, repacked q4_K verified 3 rows per decode): windows keep plain decoding's output" },
        { near_tie(k_near_tie[2]), true, "every weight product row-invariant): windows keep plain decoding's output" },
        { q4, false, "(attention not pinned)" },
        { q8, true, "(multi-row kernels for q8_0)" },
        { f16, true, "(multi-row kernels for f16)" },
        { mixed, true, "(multi-row kernels for f16)" },
        { shared_model("hybrid"), true, "(multi-row kernels for f32; recurrent layers)" },
    };
    for (const line_case & c : cases) {
        ::testing::internal::CaptureStderr();
        engine_rig        r(c.model, k_one_slot, [&](quellix::gpu_engine & e) {
            if (c.pins) {
                one_slot_pins(e);
            }
            windows_on(e);
        });
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.text), std::string::npos) << log;
    }
}

}  // namespace
