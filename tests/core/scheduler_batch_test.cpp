// Batch building: decode rows, even prefill pieces, row values, max_accept,
// alternation, the multimodal batch, checkpoints and the row budget.
#include "core_rig.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

using namespace core_test;
using testing::HasSubstr;
using testing::Not;

namespace {

// Pieces of one slot's prompt, batch by batch, until the prompt is placed.
std::vector<int32_t> prompt_pieces(core_rig & rig, int32_t slot_id, std::vector<int32_t> * decode_rows = nullptr) {
    // Rows of slot_id count as the prompt piece and all others as decode rows, so this suits tests
    // in which only that slot has a prompt to place.
    std::vector<int32_t> pieces;
    // The loop condition asks the slot for its prompt before the first cycle. Without this
    // assignment the slot would still be empty and the result would have no pieces.
    rig.sched.assign_requests();
    for (int guard = 0; guard < 100 && rig.sched.slots[slot_id].prompt_pending(); guard++) {
        BatchRequest b;
        if (!rig.cycle(&b)) {
            break;
        }
        int32_t piece   = 0;
        int32_t decodes = 0;
        for (int32_t i = 0; i < b.n_tokens; i++) {
            if (b.slot[i] == slot_id) {
                piece++;
            } else {
                decodes++;
            }
        }
        pieces.push_back(piece);
        if (decode_rows) {
            decode_rows->push_back(decodes);
        }
    }
    return pieces;
}

// Brings `n` slots into decode state with long generations.
void start_decoders(core_rig & rig, int n) {
    for (int i = 0; i < n; i++) {
        // The ids start at 100 to stay clear of the small ones the tests use, and the limit of
        // 1000 tokens keeps these slots decoding for the whole test.
        rig.submit(make_request(100 + i, tokens_range(4, 10 + i), 1000));
    }
    // All n slots have to decode at the same time. With one slot prefilling per batch, the prompts
    // go in one after another, so this takes several cycles.
    for (int guard = 0; guard < 50; guard++) {
        int decoding = 0;
        for (const auto & s : rig.sched.slots) {
            decoding += s.state == SLOT_DECODE;
        }
        if (decoding == n) {
            return;
        }
        rig.cycle();
    }
    // FAIL returns from this helper only; the calling test goes on with the failure recorded.
    FAIL() << "decoders did not start";
}

// The two decode rows take 2 of the 512 rows and leave 510 for the prompt. Fixed pieces fill that
// space: 510 three times, then 470. Even pieces need the same four batches, 2000 / 510 rounded up,
// but split the prompt into 500 each, which avoids a short last piece.
TEST(Batch, EvenPiecesBesideDecodeRows) {
    for (const bool even : { true, false }) {
        core_rig rig(3);
        rig.sched.settings.even_chunks = even;
        start_decoders(rig, 2);
        rig.submit(make_request(1, tokens_range(2000), 5));
        std::vector<int32_t>       decodes;
        const auto                 pieces = prompt_pieces(rig, 2, &decodes);
        const std::vector<int32_t> expected =
            even ? std::vector<int32_t>{ 500, 500, 500, 500 } : std::vector<int32_t>{ 510, 510, 510, 470 };
        EXPECT_EQ(pieces, expected) << "even=" << even;
        for (int32_t d : decodes) {
            EXPECT_EQ(d, 2);
        }
    }
}

TEST(Batch, PieceSizes) {
    struct row {
        int32_t              prompt;
        int32_t              piece;
        int32_t              budget;
        bool                 even;
        std::vector<int32_t> expected;
    };
    // The piece is bounded by the micro-batch as well as by the budget: with 512 and 4096, a
    // prompt of 1000 still takes two batches. An uneven split puts the larger pieces first: 1025
    // tokens need three, and become 342, 342 and 341 instead of 512, 512 and 1.
    const row rows[] = {
        { 1000, 512, 4096, true, { 500, 500 } },
        { 1000, 512, 4096, false, { 512, 488 } },
        { 1025, 512, 512, true, { 342, 342, 341 } },
        { 512, 512, 512, true, { 512 } },
        { 100, 512, 512, true, { 100 } },
    };
    for (const row & r : rows) {
        core_rig rig(1);
        rig.sched.settings.even_chunks = r.even;
        rig.sched.limits.n_ubatch      = r.piece;
        rig.sched.limits.n_batch       = r.budget;
        rig.submit(make_request(1, tokens_range(r.prompt), 1));
        EXPECT_EQ(prompt_pieces(rig, 0), r.expected) << r.prompt << " even=" << r.even;
    }
}

// Position 699 is the last of the 700, and its logits give the first generated token. No other
// prompt row needs any, also not the last row of the first batch.
TEST(Batch, OnlyThePromptsLastRowAsksForLogits) {
    core_rig rig(1);
    rig.submit(make_request(1, tokens_range(700), 1));
    std::vector<BatchRequest> seen;
    BatchRequest              b;
    rig.sched.assign_requests();
    while (rig.sched.slots[0].state == SLOT_PREFILL && rig.cycle(&b)) {
        seen.push_back(std::move(b));
    }
    ASSERT_EQ(seen.size(), 2u);
    for (std::size_t k = 0; k < seen.size(); k++) {
        for (int32_t i = 0; i < seen[k].n_tokens; i++) {
            const bool last = seen[k].pos[i] == 699;
            EXPECT_EQ(static_cast<bool>(seen[k].logits[i]), last);
            // The bound on accepted tokens concerns decode rows; prompt rows carry INT32_MAX,
            // which sets no limit.
            EXPECT_EQ(seen[k].max_accept[i], INT32_MAX);
        }
        EXPECT_EQ(seen[k].max_prompt_len, 700);
    }
    EXPECT_EQ(seen[0].prompt.size(), 700u);  // the whole prompt for the prefetch
    EXPECT_TRUE(seen[1].prompt.empty());
}

// Temperature 0 and top_k 1 both mean greedy choice. Either one makes the scheduler write the same
// plain row: top_k 1, temperature 0, top_p 1, min_p 0 and both seeds 0, whatever else the request
// asked for.
TEST(Batch, RowSamplingValues) {
    core_rig rig(3);
    // Lets the three prompts go into one batch, so that all slots have generated the same number
    // of tokens later on.
    rig.sched.settings.prefill_per_batch = 8;
    auto greedy                          = make_request(1, tokens_range(4), 50);
    greedy.temperature                   = 0.0f;
    greedy.top_k                         = 40;
    auto top1                            = make_request(2, tokens_range(4), 50);
    top1.temperature                     = 0.8f;
    top1.top_k                           = 1;
    auto sampling                        = make_request(3, tokens_range(4), 50);
    sampling.temperature                 = 0.8f;
    sampling.top_k                       = 30;
    sampling.top_p                       = 0.9f;
    sampling.min_p                       = 0.05f;
    sampling.seed                        = 1234;
    rig.submit(greedy);
    rig.submit(top1);
    rig.submit(sampling);
    for (int i = 0; i < 5; i++) {
        rig.cycle();  // prefill, then four decode steps
    }
    BatchRequest b;
    // The prefill and four decode batches have been answered. This step takes in the last of those
    // answers, the fifth token, and builds the batch that feeds that token back.
    rig.step();
    ASSERT_TRUE(rig.take_batch(b));
    ASSERT_EQ(b.n_tokens, 3);
    for (int r = 0; r < 2; r++) {
        EXPECT_EQ(b.top_k[r], 1);
        EXPECT_FLOAT_EQ(b.temperature[r], 0.0f);
        EXPECT_FLOAT_EQ(b.top_p[r], 1.0f);
        EXPECT_FLOAT_EQ(b.min_p[r], 0.0f);
        EXPECT_EQ(b.token_seed[r], 0u);
        EXPECT_EQ(b.request_seed[r], 0u);
    }
    EXPECT_EQ(b.n_generated[2], 5);
    EXPECT_EQ(b.top_k[2], 30);
    EXPECT_FLOAT_EQ(b.temperature[2], 0.8f);
    EXPECT_FLOAT_EQ(b.top_p[2], 0.9f);
    EXPECT_FLOAT_EQ(b.min_p[2], 0.05f);
    EXPECT_EQ(b.request_seed[2], 1234u);
    // Five tokens exist, so the row asks for token number 5 counted from 0, and its seed uses the
    // factor 5 + 1 = 6.
    EXPECT_EQ(b.token_seed[2], 1234u ^ (6ULL * 0x9e3779b97f4a7c15ULL));
    // The prompt holds positions 0 to 3 and the first four generated tokens 4 to 7, so the fifth
    // goes to 8.
    EXPECT_EQ(b.pos[2], 4 + 4);
    EXPECT_EQ(b.token[2], rig.sched.slots[2].last_token);
}

TEST(Batch, MaxAcceptBounds) {
    struct row {
        const char * name;
        int32_t      max_tokens, n_generated, n_past, ctx;
        int32_t      budget, think_tokens;
        bool         in_think, forced;
        int32_t      expected;
    };
    // The bound is the smallest of three rests and is at least 1. Tokens left: 200 - 10 = 190.
    // Context left: 2048 - 2040 - 1 = 7, and a full context would give 0, which is raised to 1.
    // Thinking budget left: 5 - 2 = 3, with a used-up one again raised to 1. A context of 0 and a
    // budget of -1 set no limit. A waiting forced token pins the bound at 1, because the next
    // token is already decided.
    const row rows[] = {
        { "one token left", 200, 199, 10, 0, -1, 0, false, false, 1 },
        { "context nearly full", 200, 10, 2040, 2048, -1, 0, false, false, 7 },
        { "context full", 200, 10, 2047, 2048, -1, 0, false, false, 1 },
        { "tokens left", 200, 10, 20, 0, -1, 0, false, false, 190 },
        { "forced closing tokens", 200, 10, 20, 0, 5, 0, false, true, 1 },
        { "thinking budget left", 200, 10, 20, 0, 5, 2, true, false, 3 },
        { "thinking budget used", 200, 10, 20, 0, 5, 5, true, false, 1 },
    };
    for (const row & r : rows) {
        core_rig rig(1);
        rig.sched.limits.ctx_per_slot = r.ctx;
        slot & s                      = rig.sched.slots[0];
        s.state                       = SLOT_DECODE;
        s.request_id                  = 1;
        s.max_tokens                  = r.max_tokens;
        s.n_generated                 = r.n_generated;
        s.n_past                      = r.n_past;
        s.reasoning_budget            = r.budget;
        s.think_tokens                = r.think_tokens;
        s.in_think                    = r.in_think;
        if (r.forced) {
            s.forced.push_back(k_think_close);
        }
        // The slot's fields were set by hand, so the batch is built directly: a full step could
        // assign requests or take in results first and change them.
        rig.sched.build_batch(false);
        BatchRequest b;
        ASSERT_TRUE(rig.take_batch(b)) << r.name;
        EXPECT_EQ(b.max_accept[0], r.expected) << r.name;
    }
}

// A prompt of 300 tokens counts as short and gets its prefill-only batch at once, while the
// running slot waits for one batch. After that both slots decode together.
TEST(Batch, AlternationGivesAShortPromptAPrefillOnlyBatch) {
    core_rig rig(2);
    rig.sched.settings.prefill_alone = true;
    start_decoders(rig, 1);
    rig.submit(make_request(1, tokens_range(300), 5));
    BatchRequest b;
    ASSERT_TRUE(rig.cycle(&b));
    EXPECT_EQ(b.n_tokens, 300);  // the whole prompt, no decode row
    EXPECT_EQ(rig.sched.batch_mode, 2);
    ASSERT_TRUE(rig.cycle(&b));
    ASSERT_EQ(b.n_tokens, 2);  // both decode rows
    EXPECT_EQ(b.slot[0], 0);
    EXPECT_EQ(b.slot[1], 1);
}

// The clock moves only when the test moves it, so the time charged to each kind of batch is exact
// and does not depend on the machine.
TEST(Batch, AlternationSharesTimeWithTheInjectedClock) {
    core_rig rig(2);
    rig.sched.settings.prefill_alone = true;
    rig.sched.settings.decode_share  = 0.5;
    // At most 1024 rows in a batch cut the 5000 tokens into several pieces, so part of the prompt
    // is still waiting when the second prefill turn comes.
    rig.sched.limits.n_batch         = 1024;
    rig.sched.limits.n_ubatch        = 1024;
    start_decoders(rig, 1);
    rig.submit(make_request(1, tokens_range(5000), 5));  // long: not a short prompt

    // Drive batch by batch; each batch "takes" a given time in the engine.
    std::vector<int32_t> kinds;  // 1 decode-only, 2 prefill-only
    auto                 run_batch = [&](int64_t engine_ms) {
        BatchRequest b;
        rig.step();
        ASSERT_TRUE(rig.take_batch(b));
        kinds.push_back(rig.sched.batch_mode);
        // The time has to pass between taking the batch and answering it, so that it is charged to
        // that batch and its kind.
        rig.now_us += engine_ms * 1000;
        rig.answer(rig.engine.answer(b));
    };
    run_batch(10);  // decode-only: no prefill time measured yet
    run_batch(80);  // prefill-only, takes 80 ms
    for (int i = 0; i < 9; i++) {
        run_batch(10);  // decode-only batches of 10 ms
    }
    // decode, prefill(80ms), then decode-only until 80 ms of decode time were
    // charged (8 batches of 10 ms), then prefill again.
    const std::vector<int32_t> expected = { 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 2 };
    EXPECT_EQ(kinds, expected);
}

// A batch with a multimodal prompt holds rows of that slot only. The decoding slot gets no row in
// it, although it would have one beside a text prompt.
TEST(Batch, MultimodalPrefillGoesAlone) {
    core_rig rig(2);
    start_decoders(rig, 1);
    auto r                = make_request(1, { 100, 0, 0, 0, 101 }, 3);
    r.mm_prompt           = std::make_shared<mm_prompt>();
    r.mm_prompt->n_tokens = 5;
    // As many positions as tokens, so row i sits at position i in the check below.
    r.mm_prompt->n_pos    = 5;
    r.mm_prompt->n_images = 1;
    rig.submit(r);
    // Removes what start_decoders left behind, so that the later count of events starts from
    // nothing.
    rig.drain();
    BatchRequest b;
    // The answer to this batch is taken in only by the next step. The drain right after it
    // therefore yields just the other slot's token, and the multimodal request's first token shows
    // up after the extra step.
    ASSERT_TRUE(rig.cycle(&b));
    rig.drain();  // the decoding slot's token
    rig.step();
    EXPECT_EQ(b.mm_slot, 1);
    EXPECT_TRUE(b.mm_prompt);
    EXPECT_EQ(b.n_tokens, 5);
    for (int32_t i = 0; i < b.n_tokens; i++) {
        EXPECT_EQ(b.slot[i], 1);
        EXPECT_EQ(b.pos[i], i);
    }
    EXPECT_EQ(b.max_prompt_len, 5);
    auto events = rig.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].request_id, 1);
    EXPECT_EQ(events[0].n_cached, 0);
    rig.run_to_idle();
    // A multimodal prompt leaves no cache behind.
    EXPECT_TRUE(rig.sched.slots[1].cached_tokens.empty());
    EXPECT_FALSE(rig.sched.slots[1].mm_prompt);
}

// A clear travels to the engine inside a batch. With no rows to send it must stay queued: if it
// were dropped, old cells would remain in the slot's sequence. in_flight stays false too, since no
// answer is on its way.
TEST(Batch, NothingToDoPushesNothingAndKeepsTheClears) {
    core_rig rig(1);
    rig.sched.pending_clears.push_back(0);
    rig.step();
    BatchRequest b;
    EXPECT_FALSE(rig.take_batch(b));
    EXPECT_EQ(rig.sched.pending_clears, (std::vector<int32_t>{ 0 }));
    EXPECT_FALSE(rig.sched.in_flight);
}

// The eog at 2600 puts the checkpoint at 2601, and alignment moves it down to the piece boundary
// at 2500. Without alignment the prompt would need an extra cut there and so one more batch.
TEST(Batch, HybridPieceStopsAtTheCheckpointOnce) {
    core_rig rig(1);
    rig.sched.hybrid_prefix          = true;
    rig.sched.prefix_affinity        = true;
    rig.sched.slots[0].hybrid_prefix = true;
    rig.sched.limits.n_ubatch        = 500;
    rig.sched.limits.n_batch         = 500;
    auto prompt                      = tokens_range(3000);
    prompt[2600]                     = k_eog;  // checkpoint 2601 before alignment, 2500 after
    rig.submit(make_request(1, prompt, 1));
    std::vector<BatchRequest> seen;
    BatchRequest              b;
    rig.sched.assign_requests();
    while (rig.sched.slots[0].state == SLOT_PREFILL && rig.cycle(&b)) {
        seen.push_back(std::move(b));
    }
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t k = 0; k < seen.size(); k++) {
        EXPECT_EQ(seen[k].n_tokens, 500);
        // Batch 4 holds positions 2000 to 2499 and so ends exactly at the checkpoint. The snapshot
        // is asked for with that batch and no other; one taken after a later batch would already
        // contain tokens beyond 2500.
        EXPECT_EQ(seen[k].snapshot_slots, k == 4 ? std::vector<int32_t>{ 0 } : std::vector<int32_t>{}) << k;
    }
    rig.run_to_idle();
    EXPECT_EQ(rig.sched.slots[0].cached_checkpoint_pos, 2500);

    // The same prompt again resumes from the checkpoint and restores it.
    rig.submit(make_request(2, prompt, 1));
    // All 3000 tokens match, but the slot can resume only where a snapshot exists, so the last 500
    // are decoded again.
    ASSERT_TRUE(rig.cycle(&b));
    EXPECT_EQ(b.restore_slots, (std::vector<int32_t>{ 0 }));
    EXPECT_EQ(b.pos[0], 2500);
}

// The row budget never exceeds what the engine can take in one batch.
TEST(Batch, RowsStayWithinTheEngineCapacity) {
    struct row {
        int32_t n_batch, capacity, decoders, prompt;
        int32_t max_rows;
    };
    const row rows[] = {
        { 512, 8, 6, 100, 8 },          // decode rows and a piece beyond the capacity
        { 4096, 2048, 0, 5000, 2048 },  // a prefill micro-batch beyond the capacity
        { 0, 256, 2, 1000, 256 },       // budget 512 by default, capacity lower
    };
    for (const row & r : rows) {
        // One slot more than there are decoders, so that the long prompt finds a free one.
        core_rig rig(r.decoders + 1);
        rig.sched.limits.n_batch        = r.n_batch;
        // The micro-batch is at least 512 here, above the capacity in the first and third rows and
        // equal to n_batch in the second, so it is the capacity that has to hold the batch down.
        rig.sched.limits.n_ubatch       = std::max(r.n_batch, 512);
        rig.sched.limits.batch_capacity = r.capacity;
        if (r.decoders > 0) {
            start_decoders(rig, r.decoders);
        }
        if (r.prompt > 0) {
            rig.submit(make_request(1, tokens_range(r.prompt), 2));
        }
        int32_t largest = 0;
        for (int i = 0; i < 10; i++) {
            BatchRequest b;
            if (!rig.cycle(&b)) {
                break;
            }
            EXPECT_LE(b.n_tokens, r.max_rows);
            largest = std::max(largest, b.n_tokens);
        }
        // The check inside the loop would also pass with tiny batches. Reaching the limit exactly
        // shows that the budget is lowered to the capacity and no further.
        EXPECT_EQ(largest, r.max_rows);
        EXPECT_EQ(rig.engine.inconsistent, 0);
    }
}

// Both prompts are waiting before the first batch is built, so its row count tells how many slots
// were let in: 100 for one, 200 for two.
TEST(Batch, OneSlotPrefillsPerBatchByDefault) {
    for (const int32_t per_batch : { 1, 2 }) {
        core_rig rig(2);
        rig.sched.settings.prefill_per_batch = per_batch;
        rig.submit(make_request(1, tokens_range(100), 1));
        rig.submit(make_request(2, tokens_range(100), 1));
        BatchRequest b;
        ASSERT_TRUE(rig.cycle(&b));
        EXPECT_EQ(b.n_tokens, 100 * per_batch);
    }
}

// Five batches are run and three traced: the prompt at positions 0 to 9, then single tokens at 10
// and 11; the fourth, at 12, must be missing. The trace lists the first eight positions and then
// "...". The prompt's batch shows one clear because the slot starts afresh.
TEST(Batch, FirstThreeBatchesAreTraced) {
    core_rig rig(1);
    testing::internal::CaptureStderr();
    rig.submit(make_request(1, tokens_range(10), 5));
    for (int i = 0; i < 5; i++) {
        rig.cycle();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log,
                HasSubstr("[sched] batch: 10 tok, positions=[0@s0,1@s0,2@s0,3@s0,4@s0,5@s0,6@s0,7@s0...], clears=1\n"));
    EXPECT_THAT(log, HasSubstr("[sched] batch: 1 tok, positions=[10@s0], clears=0\n"));
    EXPECT_THAT(log, HasSubstr("[sched] batch: 1 tok, positions=[11@s0], clears=0\n"));
    EXPECT_THAT(log, Not(HasSubstr("positions=[12@s0]")));
}

}  // namespace

namespace {

TEST(Settings, SwitchesWithDefaultsClampsAndPrecedence) {
    struct row {
        const char *                       name;
        std::map<std::string, std::string> env;
        int32_t                            per_batch;
        bool                               alone;
        double                             share;
        bool                               even;
        bool                               align;
    };
    // The switches are read in different ways. The count per batch is capped at 8, and text that
    // is no number gives the default. The decode share is kept between 0 and 0.95; a share of 1
    // would leave prefill no time. Even pieces are read as a number, so "no" counts as 0 and turns
    // them off. Alignment is compared as text: only "0" turns it off, and "00" does not.
    // ORVEX_PREFILL_ALONE, when set, overrides what ORVEX_DRE implies.
    const row rows[] = {
        { "defaults", {}, 1, false, 0.5, true, true },
        { "per batch above 8", { { "ORVEX_PREFILL_PER_BATCH", "20" } }, 8, false, 0.5, true, true },
        { "per batch not a number", { { "ORVEX_PREFILL_PER_BATCH", "x" } }, 1, false, 0.5, true, true },
        { "alternation from ORVEX_DRE", { { "ORVEX_DRE", "1" } }, 1, true, 0.5, true, true },
        { "ORVEX_PREFILL_ALONE wins",
          { { "ORVEX_DRE", "1" }, { "ORVEX_PREFILL_ALONE", "0" } },
          1,
          false,
          0.5,
          true,
          true },
        { "share clamped high", { { "ORVEX_DECODE_SHARE", "1.5" } }, 1, false, 0.95, true, true },
        { "share clamped low", { { "ORVEX_DECODE_SHARE", "-2" } }, 1, false, 0.0, true, true },
        { "even pieces off", { { "ORVEX_SERVE_EVEN_CHUNKS", "0" } }, 1, false, 0.5, false, true },
        { "even pieces, not a number", { { "ORVEX_SERVE_EVEN_CHUNKS", "no" } }, 1, false, 0.5, false, true },
        { "alignment off only for 0", { { "ORVEX_HYBRID_PREFIX_ALIGN", "0" } }, 1, false, 0.5, true, false },
        { "alignment 00 stays on", { { "ORVEX_HYBRID_PREFIX_ALIGN", "00" } }, 1, false, 0.5, true, true },
    };
    for (const row & r : rows) {
        // Returns null for a key the row leaves out, which is how a default is chosen. The
        // pointers lead into the row's own map, which outlives the call.
        const auto env = [&r](const char * key) -> const char * {
            auto it = r.env.find(key);
            return it == r.env.end() ? nullptr : it->second.c_str();
        };
        const scheduler_settings s = read_scheduler_settings(env);
        EXPECT_EQ(s.prefill_per_batch, r.per_batch) << r.name;
        EXPECT_EQ(s.prefill_alone, r.alone) << r.name;
        EXPECT_DOUBLE_EQ(s.decode_share, r.share) << r.name;
        EXPECT_EQ(s.even_chunks, r.even) << r.name;
        EXPECT_EQ(s.hybrid_align, r.align) << r.name;
        // No row changes these two limits, so they are checked against the same value each time.
        EXPECT_EQ(s.prefill_short, 1024) << r.name;
        EXPECT_EQ(s.prefill_piece_decoding, 1024) << r.name;
    }
}

}  // namespace
