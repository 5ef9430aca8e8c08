// The server state with its scheduler thread and the main loop of core-drive,
// on the generated models: same tokens as a plain llama.cpp loop, repeatable
// sampling, many requests over few slots, cancellation, and failed batches.
#include "drive.h"
#include "engine_test_util.h"
#include "server_state.h"

#include <algorithm>

namespace {

using namespace engine_test;
using core_drive::request_outcome;
using core_drive::request_spec;

request_spec greedy(const std::string & prompt, int32_t max_tokens) {
    request_spec r;
    r.prompt      = prompt;
    r.max_tokens  = max_tokens;
    r.temperature = 0.0f;
    return r;
}

const char * const k_prompts[] = {
    "The quick brown fox jumps over",
    "Once upon a time, in a land far away",
    "def merge(a, b):",
    "Numbers: 1, 2, 3,",
    "Hello",
    "A long time ago in a galaxy far, far away there lived",
    "SELECT * FROM",
    "<html><body>",
};

// Each call builds its own context, so no sequence state passes from one run to the next; only the
// model is shared. The second number grows with the slots: two slots give 1024.
std::vector<request_outcome> drive(const std::string & model, int32_t n_slots, const std::vector<request_spec> & reqs,
                                   core_drive::drive_options opts = {}) {
    context_ptr ctx = new_context(shared_model(model), { (uint32_t) n_slots, 512u * n_slots, 512, 512 });
    if (!ctx) {
        // A function that returns a value cannot use a fatal ASSERT, so the failure is recorded
        // and an empty list comes back.
        ADD_FAILURE() << "no context";
        return {};
    }
    opts.timeout_s = 120;
    return core_drive::run_requests(ctx.get(), n_slots, reqs, opts);
}

// Greedy requests give what a plain llama.cpp decode loop gives for the same
// prompt alone, however they are batched together.
void expect_matches_reference(const std::string & model, int32_t n_slots, const std::vector<request_spec> & reqs,
                              const std::vector<request_outcome> & out) {
    // This guards the indexing of out below. A failed ASSERT leaves only this helper; the calling
    // test goes on.
    ASSERT_EQ(out.size(), reqs.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i) + " on " + model);
        EXPECT_TRUE(out[i].done);
        EXPECT_FALSE(out[i].error);
        const auto want =
            reference_greedy(shared_model(model), tokenize(shared_model(model), reqs[i].prompt), reqs[i].max_tokens);
        EXPECT_EQ(out[i].tokens, want);
        EXPECT_EQ(out[i].n_generated, (int32_t) want.size());
    }
}

TEST(CoreDrive, GreedyTwoSlotsMatchesPlainDecodeLoop) {
    const std::vector<request_spec> reqs = { greedy(k_prompts[0], 24), greedy(k_prompts[1], 24),
                                             greedy(k_prompts[2], 16) };
    // Three requests share two slots, so the third has to wait until one of the others ends and
    // then takes over a used slot.
    const auto                      out  = drive("dense", 2, reqs);
    expect_matches_reference("dense", 2, reqs, out);
    for (const auto & o : out) {
        EXPECT_FALSE(o.text.empty());
    }
}

TEST(CoreDrive, HybridModelDecodesThroughTheSamePath) {
    const std::vector<request_spec> reqs = { greedy(k_prompts[0], 16), greedy(k_prompts[3], 16),
                                             greedy(k_prompts[4], 8) };
    expect_matches_reference("hybrid", 2, reqs, drive("hybrid", 2, reqs));
}

TEST(CoreDrive, FixedSeedRepeatsRunToRun) {
    std::vector<request_spec> reqs;
    for (int i = 0; i < 3; ++i) {
        request_spec r = greedy(k_prompts[i], 20);
        r.temperature  = 0.8f;
        r.seed         = 1234 + i;
        reqs.push_back(r);
    }
    // The first run makes one request wait, while the second has a slot for each. Equal tokens
    // show that a draw depends on the request's own seed and not on its slot or its neighbours.
    const auto a = drive("dense-noeog", 2, reqs);
    const auto b = drive("dense-noeog", 3, reqs);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_FALSE(a[i].error);
        EXPECT_EQ(a[i].tokens.size(), 20u);
        EXPECT_EQ(a[i].tokens, b[i].tokens) << i;
        EXPECT_EQ(a[i].text, b[i].text) << i;
    }
    // A different seed draws differently (20 draws from near-flat logits).
    reqs[0].seed = 99;
    EXPECT_NE(drive("dense-noeog", 2, reqs)[0].tokens, a[0].tokens);
}

// Eight requests of different lengths on four slots all finish with their own
// text; one cancelled in mid-decode ends without error and frees its slot for
// the requests still waiting.
TEST(CoreDrive, EightRequestsOnFourSlotsWithACancel) {
    std::vector<request_spec> reqs;
    for (int i = 0; i < 8; ++i) {
        // The limits run from 6 to 41 tokens, so slots come free at different times and waiting
        // requests can join while others are still decoding. Request 1 gets its own limit below.
        reqs.push_back(greedy(k_prompts[i], 6 + 5 * i));
    }
    reqs[1].cancel_after          = 3;
    reqs[1].max_tokens            = 200;
    llama_model *             m   = shared_model("dense-noeog");
    context_ptr               ctx = new_context(m, { 4, 2048, 512, 512 });
    core_drive::drive_options opts;
    opts.timeout_s = 120;
    const auto out = core_drive::run_requests(ctx.get(), 4, reqs, opts);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_TRUE(out[1].done);
    EXPECT_TRUE(out[1].cancelled);
    EXPECT_FALSE(out[1].error);
    // Decoding may run on while the cancel takes effect, so the exact count is left open; it only
    // has to stay under the limit of 200.
    EXPECT_LT(out[1].tokens.size(), 200u);
    // The reference is cut to the number of tokens that did arrive, which makes this a prefix
    // check.
    const auto want1 = reference_greedy(m, tokenize(m, reqs[1].prompt), (int32_t) out[1].tokens.size());
    EXPECT_EQ(out[1].tokens, want1) << "the tokens before the cancel are right";
    for (int i = 0; i < 8; ++i) {
        if (i == 1) {
            continue;
        }
        SCOPED_TRACE(i);
        EXPECT_TRUE(out[i].done);
        EXPECT_FALSE(out[i].error);
        EXPECT_TRUE(out[i].truncated);
        EXPECT_EQ(out[i].tokens, reference_greedy(m, tokenize(m, reqs[i].prompt), reqs[i].max_tokens));
        std::string text;
        // llama_token_to_piece returns a negative number when the piece does not fit, and max
        // turns that into no text. It writes no terminating zero, so the length is passed to
        // append. The final false leaves special tokens unrendered.
        for (int32_t t : out[i].tokens) {
            char      buf[256];
            const int n = llama_token_to_piece(llama_model_get_vocab(m), t, buf, sizeof(buf), 0, false);
            text.append(buf, std::max(n, 0));
        }
        EXPECT_EQ(out[i].text, text);
    }
}

// A request whose decode fails ends with an error event; the next request
// served by the same slot gives the plain result.
TEST(CoreDrive, FailedDecodeEndsItsRequestAndTheSlotStartsClean) {
    llama_model * m   = shared_model("dense");
    request_spec  bad = greedy("", 8);
    // Tokenizing text cannot give an id outside the vocabulary, so this request carries ready-made
    // tokens and an empty prompt.
    bad.tokens        = tokenize(m, k_prompts[0]);
    bad.tokens.push_back(n_vocab_of(m) + 5);  // outside the vocabulary: the library rejects the batch
    // The order matters with a single slot: the bad request goes first, and the next one has the
    // same prompt text, so leftovers of the failed batch wrongly reused as a prefix could show up
    // as wrong tokens.
    const std::vector<request_spec> reqs = { bad, greedy(k_prompts[0], 12), greedy(k_prompts[1], 12) };
    const auto                      out  = drive("dense", 1, reqs);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].done);
    EXPECT_TRUE(out[0].error);
    EXPECT_TRUE(out[0].tokens.empty());
    expect_matches_reference("dense", 1, { reqs[1], reqs[2] }, { out[1], out[2] });
}

TEST(ServerState, IncomingRingRefusesThe256thRequestBeforeStart) {
    auto s = quellix::make_server_state();
    // The server has not been started, so nothing takes requests out and the ring fills up: 255
    // fit, and the next submit reports false.
    for (int i = 0; i < 255; ++i) {
        quellix::queued_request r;
        r.id = i;
        ASSERT_TRUE(s->submit(std::move(r))) << i;
    }
    quellix::queued_request r;
    r.id = 255;
    EXPECT_FALSE(s->submit(std::move(r)));
}

TEST(ServerState, LifecycleMessagesAndCallbacks) {
    // The context is declared outside the inner block so that it outlives the server that was
    // given a pointer to it.
    context_ptr ctx = new_context(shared_model("dense"), { 2, 1024, 512, 512 });
    {
        auto s = quellix::make_server_state();
        testing::internal::CaptureStderr();
        s->stop();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "stop before start prints nothing";

        testing::internal::CaptureStderr();
        s->init(ctx.get(), 2);
        s->start();
        s->start();
        const std::string started = testing::internal::GetCapturedStderr();
        EXPECT_NE(started.find("[quellix] server initialized: 2 slots, vocab=" +
                               std::to_string(n_vocab_of(shared_model("dense"))) + "\n"),
                  std::string::npos);
        const std::string line = "[quellix] server started (scheduler thread + main-thread GPU)\n";
        // Both searches also agree when the line is absent, since each then returns npos; the next
        // check rules that out.
        EXPECT_EQ(started.find(line), started.rfind(line)) << "started once";
        EXPECT_NE(started.find(line), std::string::npos);

        int first = 0, second = 0;
        s->set_pre_batch_callback([&] { ++first; });
        s->set_pre_batch_callback([&] { ++second; });
        EXPECT_FALSE(s->poll_gpu()) << "nothing to do yet";
        EXPECT_EQ(first + second, 0);

        quellix::queued_request q;
        q.id          = 7;
        q.prompt      = tokenize(shared_model("dense"), k_prompts[0]);
        q.max_tokens  = 2;
        q.temperature = 0;
        ASSERT_TRUE(s->submit(std::move(q)));
        int  events = 0;
        bool done   = false;
        // The spin limit turns a server that makes no progress into a failed check on done instead
        // of an endless loop.
        for (int spins = 0; !done && spins < 200000; ++spins) {
            // The generation is read before polling. Work that arrives between the poll and the
            // wait then changes the number, so the wait can notice it; read afterwards, that
            // wake-up could be missed.
            const uint64_t       gen = quellix::work_signal.generation.load();
            const bool           did = s->poll_gpu();
            quellix::token_event ev;
            while (s->pop_event(ev)) {
                ++events;
                EXPECT_EQ(ev.request_id, 7);
                done = done || ev.done;
            }
            if (!did) {
                quellix::wait_for_work(gen, 50);
            }
        }
        EXPECT_TRUE(done);
        // With max_tokens 2 there is one event per token, so done comes with the second token and
        // not in an event of its own.
        EXPECT_EQ(events, 2);
        EXPECT_EQ(first, 0) << "the second callback replaced the first";
        // Two tokens need at least two batches: the prompt yields the first token, and decoding
        // that one yields the second.
        EXPECT_GE(second, 2);

        s->set_pre_batch_callback({});
        testing::internal::CaptureStderr();
        s.reset();  // destroying a running server stops it once
        const std::string stopped = testing::internal::GetCapturedStderr();
        EXPECT_NE(stopped.find("[quellix] server stopped (requests=1, tokens=2)\n"), std::string::npos) << stopped;
    }
}

}  // namespace
