// The engine step on a real model, driven through its rings without the
// scheduler: tokens per slot, refused and failed batches, micro-batch growth,
// backend samplers, the logit dump and the history upkeep.
#include "engine_test_util.h"

#include "ggml.h"

#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace engine_test;
using quellix::BatchRequest;
using quellix::BatchResult;

// Row i gets position pos0 + i, and by default only the last row asks for logits, so the result
// carries the token that follows the whole prompt. Three tokens from pos0 0 take positions 0, 1
// and 2, with logits at 2.
BatchRequest prompt_batch(const std::vector<int32_t> & toks, int32_t seq, int32_t pos0 = 0, bool all_logits = false) {
    BatchRequest b;
    for (size_t i = 0; i < toks.size(); ++i) {
        add_greedy_row(b, toks[i], pos0 + (int32_t) i, seq, all_logits || i + 1 == toks.size());
    }
    b.max_prompt_len = (int32_t) toks.size();
    return b;
}

// Tokenized on the first call and kept for the process, so tests can hold the reference and use
// the size as the next free position.
const std::vector<int32_t> & prompt_a() {
    static const std::vector<int32_t> p = tokenize(shared_model("dense"), "The quick brown fox jumps over");
    return p;
}
const std::vector<int32_t> & prompt_b() {
    static const std::vector<int32_t> p = tokenize(shared_model("dense"), "Once upon a time, in a land far away");
    return p;
}

// With nothing in the ring, poll_once must return false before the pre_batch hook runs or a decode
// is counted.
TEST(EngineStep, EmptyRingTakesNothing) {
    engine_rig r("dense", {});
    int        calls = 0;
    r.eng.pre_batch  = [&] { ++calls; };
    EXPECT_FALSE(r.eng.poll_once());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.eng.decode_calls, 0u);
}

// A one-sequence context samples greedy rows in the library by default. The
// library samples one row per sequence at most, so a batch with several logits
// rows of the sequence is read on the host (the chain is detached for it) and
// the next single-row batch attaches the chain again.
TEST(EngineStep, AllLogitsRowsOfOneSlotYieldTheLastRowsToken) {
    engine_rig r("dense", {});
    int        calls       = 0;
    r.eng.pre_batch        = [&] { ++calls; };
    const auto        want = reference_greedy(shared_model("dense"), prompt_a(), 2);
    const BatchResult res  = r.step(prompt_batch(prompt_a(), 0, 0, true));
    EXPECT_EQ(calls, 1);
    ASSERT_FALSE(res.failed);
    // The result counts slots, not logits rows: the whole prompt asks for logits, yet one token
    // comes back, the one after the last row.
    ASSERT_EQ(res.n, 1);
    EXPECT_EQ(res.slot, std::vector<int32_t>{ 0 });
    EXPECT_EQ(res.token[0], want[0]);
    EXPECT_EQ(r.eng.decode_calls, 1u);
    // The state vector has one entry per sequence of the context. An entry of 0 means the chain is
    // detached, 1 that it is attached.
    ASSERT_EQ(r.eng.backend_sampler_state.size(), 1u);
    EXPECT_EQ(r.eng.backend_sampler_state[0], 0);

    BatchRequest d;
    // The prompt fills positions 0 to size - 1, so the sampled token goes in at position size.
    add_greedy_row(d, res.token[0], (int32_t) prompt_a().size(), 0, true);
    const BatchResult next = r.step(std::move(d));
    ASSERT_FALSE(next.failed);
    EXPECT_EQ(r.eng.backend_sampler_state[0], 1);
    EXPECT_EQ(next.token[0], want[1]);
}

// Slot 3 is put in before slot 1, so a result sorted by slot number would fail here. Each
// reference runs in its own fresh context, which also shows that the two sequences do not see each
// other's token.
TEST(EngineStep, TokensFollowRowOrderOfLogitsRows) {
    engine_rig   r("dense", { 4, 1024, 512, 512 });
    BatchRequest b;
    add_greedy_row(b, prompt_a()[0], 0, 3, true);
    add_greedy_row(b, prompt_b()[0], 0, 1, true);
    const BatchResult res = r.step(std::move(b));
    ASSERT_FALSE(res.failed);
    EXPECT_EQ(res.slot, (std::vector<int32_t>{ 3, 1 }));
    ASSERT_EQ(res.n, 2);
    EXPECT_EQ(res.token[0], reference_greedy(shared_model("dense"), { prompt_a()[0] }, 1)[0]);
    EXPECT_EQ(res.token[1], reference_greedy(shared_model("dense"), { prompt_b()[0] }, 1)[0]);
}

// Batches llama.cpp would assert on (or that would corrupt a sequence) are
// answered with a failed result and never reach llama_decode.
TEST(EngineStep, RefusedBatchesAreNeverDecoded) {
    // Two sequences make 0 and 1 the valid ids, and the batch size of 64 makes 65 rows the
    // smallest batch that is too large.
    engine_rig r("dense", { 2, 512, 64, 64 });
    // A case holds a function rather than a batch because step consumes what it is given. The
    // slots are those the failed result must list, in order of first appearance.
    struct row {
        const char *                  name;
        std::function<BatchRequest()> make;
        std::vector<int32_t>          slots;
    };
    // Takes (sequence, position) pairs. The token is 100 + position, so even position -1 gives an
    // ordinary token, 99, and the position stays the only thing wrong with the row.
    auto rows_at = [](std::vector<std::pair<int32_t, int32_t>> seq_pos) {
        BatchRequest b;
        for (auto [s, p] : seq_pos) {
            add_greedy_row(b, 100 + p, p, s, true);
        }
        return b;
    };
    const row rows[] = {
        { "more rows than the batch size",
          [] {
              BatchRequest b;
              // Positions run 0 to 64 without a gap and only the last row asks for logits, so the
              // row count alone is the reason to refuse.
              for (int i = 0; i < 65; ++i) {
                  add_greedy_row(b, 100, i, 0, i == 64);
              }
              return b;
          },
          { 0 } },
        { "gap in positions",
          [&] {
              return rows_at({ { 0, 0 }, { 0, 1 }, { 0, 3 } });
          },
          { 0 } },
        { "repeated position",
          [&] {
              // The two rows of sequence 1 are separated by one of sequence 0, so the repeat shows
              // only when positions are tracked per sequence; comparing neighbouring rows would
              // miss it.
              return rows_at({ { 1, 0 }, { 0, 0 }, { 1, 0 } });
          },
          { 1, 0 } },
        { "falling positions",
          [&] {
              return rows_at({ { 0, 5 }, { 0, 4 } });
          },
          { 0 } },
        { "negative position",
          [&] {
              return rows_at({ { 0, -1 } });
          },
          { 0 } },
        { "sequence outside the context",
          [&] {
              // Slot 2 still has to be answered although the context has no such sequence, since
              // whoever sent the row waits for a result.
              return rows_at({ { 0, 0 }, { 2, 0 } });
          },
          { 0, 2 } },
        { "clear of a sequence outside the context",
          [&] {
              // The row itself is valid and only the clear list is out of range. The expected
              // slots come from the rows, so 7 is not listed.
              BatchRequest b = rows_at({ { 0, 0 } });
              b.clear_seqs   = { 7 };
              return b;
          },
          { 0 } },
        { "per-row data shorter than the rows",
          [&] {
              BatchRequest b = rows_at({ { 0, 0 }, { 1, 0 } });
              // Two rows are left with one logits flag, so reading the flag of the second row
              // would run past the end of the vector.
              b.logits.pop_back();
              return b;
          },
          { 0, 1 } },
    };
    for (const row & c : rows) {
        // All cases share one engine, so the counter is read again before each one.
        const uint64_t    before = r.eng.decode_calls;
        const BatchResult res    = r.step(c.make());
        EXPECT_TRUE(res.failed) << c.name;
        EXPECT_EQ(res.slot, c.slots) << c.name;
        EXPECT_EQ(res.token, std::vector<int32_t>(c.slots.size(), -1)) << c.name;
        EXPECT_EQ(res.n, (int32_t) c.slots.size()) << c.name;
        EXPECT_EQ(r.eng.decode_calls, before) << c.name << ": must not be decoded";
    }
    // Interleaved sequences with consecutive positions each are fine.
    const BatchResult ok = r.step(rows_at({ { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 } }));
    EXPECT_FALSE(ok.failed);
    EXPECT_EQ(ok.slot, (std::vector<int32_t>{ 0, 1 }));
    // Even a request without rows gets its one answer: failed, with no slots.
    BatchResult empty = r.step(BatchRequest{});
    EXPECT_TRUE(empty.failed);
    EXPECT_EQ(empty.n, 0);
}

// A decode the library rejects is answered once as failed; every sequence of
// the batch is emptied, so the next request in those slots starts clean.
TEST(EngineStep, FailedDecodeClearsTheSequencesOfTheBatch) {
    llama_model * m = shared_model("dense");
    engine_rig    r("dense", { 2, 1024, 512, 512 });
    ASSERT_FALSE(r.step(prompt_batch(prompt_a(), 0)).failed);
    ASSERT_FALSE(r.step(prompt_batch(prompt_b(), 1)).failed);
    const int32_t na = (int32_t) prompt_a().size(), nb = (int32_t) prompt_b().size();
    // Both cases below build on this: the cache ends at na - 1, so na is the next valid position
    // and na + 5 leaves a gap. With na = 6 the cache holds 0 to 5, and a row at 11 would skip 6 to
    // 10.
    ASSERT_EQ(r.pos_max(0), na - 1);

    struct row {
        const char * name;
        int32_t      tok0, pos0;  // row of sequence 0 (sequence 1 continues normally)
    };
    for (const row c : { row{ "position gap behind the cache", 100, na + 5 },
                         row{ "token outside the vocabulary", n_vocab_of(m) + 10, na } }) {
        // The row of sequence 1 is valid and comes first; it must fail along with the bad row of
        // sequence 0, because the library decodes the batch as a whole.
        BatchRequest b;
        add_greedy_row(b, 200, nb, 1, true);
        add_greedy_row(b, c.tok0, c.pos0, 0, true);
        const uint64_t    before = r.eng.decode_calls;
        const BatchResult res    = r.step(std::move(b));
        EXPECT_TRUE(res.failed) << c.name;
        EXPECT_EQ(res.slot, (std::vector<int32_t>{ 1, 0 })) << c.name;
        EXPECT_EQ(res.token, (std::vector<int32_t>{ -1, -1 })) << c.name;
        EXPECT_EQ(r.eng.decode_calls, before + 1) << c.name << ": decoded once, not retried";
        // The library reports -1 for a sequence with no cells. Sequence 1 loses its cached prompt
        // too, though its own row was fine.
        EXPECT_EQ(r.pos_max(0), -1) << c.name;
        EXPECT_EQ(r.pos_max(1), -1) << c.name;

        // Both slots start again from position 0 and give the plain result.
        const BatchResult again = r.step(prompt_batch(prompt_a(), 0));
        ASSERT_FALSE(again.failed);
        EXPECT_EQ(again.token[0], reference_greedy(m, prompt_a(), 1)[0]);
        // Refills sequence 1 so that the next case again finds both prompts cached; its positions
        // na and nb depend on that.
        ASSERT_FALSE(r.step(prompt_batch(prompt_b(), 1)).failed);
    }
}

// The error result is built from the request alone, without an engine. Slot 2 appears twice but is
// listed once, at its first place, and a row that asks for no logits still counts for its slot.
TEST(EngineStep, ErrorResultListsEachSlotOnce) {
    BatchRequest b;
    add_greedy_row(b, 1, 0, 2, false);
    add_greedy_row(b, 1, 0, 0, true);
    add_greedy_row(b, 2, 1, 2, true);
    const BatchResult r = quellix::make_error_result(b);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.n, 2);
    EXPECT_EQ(r.slot, (std::vector<int32_t>{ 2, 0 }));
    EXPECT_EQ(r.token, (std::vector<int32_t>{ -1, -1 }));
    EXPECT_EQ(quellix::make_error_result(BatchRequest{}).n, 0);
}

TEST(EngineStep, MicroBatchOnlyGrows) {
    engine_rig r("dense", { 1, 2048, 2048, 512 });
    // Makes a repeatable prompt of n token ids between 100 and 1099; i = 150 gives 100 + 1050 %
    // 1000 = 150.
    auto       big = [](int32_t n) {
        std::vector<int32_t> t(n);
        for (int32_t i = 0; i < n; ++i) {
            t[i] = 100 + (i * 7) % 1000;
        }
        return t;
    };
    // 1500 rows exceed the starting micro-batch of 512 but fit the batch size of 2048, so the
    // engine has to ask for a larger micro-batch.
    ASSERT_FALSE(r.step(prompt_batch(big(1500), 0)).failed);
    EXPECT_EQ(orvex_requested_n_ubatch(r.ctx.get()), 1500u);
    BatchRequest second = prompt_batch(big(700), 0);
    // Sequence 0 still holds positions 0 to 1499 and has to be emptied before a prompt can start
    // at 0 again. The 700 rows need less than the 1500 already requested, so the request must stay
    // as it is.
    second.clear_seqs   = { 0 };
    ASSERT_FALSE(r.step(std::move(second)).failed);
    EXPECT_EQ(orvex_requested_n_ubatch(r.ctx.get()), 1500u);
}

TEST(EngineStep, BackendGreedyChainFollowsTheRowKind) {
    engine_rig        r("dense", { 4, 1024, 512, 512 }, {}, { { "ORVEX_BACKEND_ARGMAX", "1" } });
    const BatchResult g = r.step(prompt_batch(prompt_a(), 2));
    ASSERT_FALSE(g.failed);
    // An assertion, not an expectation, because the lines below index entry 2.
    ASSERT_GE(r.eng.backend_sampler_state.size(), 3u);
    EXPECT_EQ(r.eng.backend_sampler_state[2], 1);
    EXPECT_NE(r.eng.backend_samplers[2], nullptr);
    // -1 marks a sequence that has had no row yet, as distinct from 0, which is left after a chain
    // was taken off.
    EXPECT_EQ(r.eng.backend_sampler_state[0], -1);
    EXPECT_EQ(g.token[0], reference_greedy(shared_model("dense"), prompt_a(), 1)[0]);

    BatchRequest d;
    // A sampled row (top-k 40, temperature 0.8, top-p 0.95) cannot be served by a greedy chain, so
    // the chain attached for slot 2 by the prompt must be removed.
    quellix::batch_request_add(d, g.token[0], (int32_t) prompt_a().size(), 2, 2, true, 40, 77, 0.8f, 0.95f, 0.0f, 5, 1,
                               100);
    const BatchResult s = r.step(std::move(d));
    ASSERT_FALSE(s.failed);
    EXPECT_EQ(r.eng.backend_sampler_state[2], 0);
    EXPECT_EQ(r.eng.backend_samplers[2], nullptr);
}

TEST(EngineStep, BackendArgmaxOffAttachesNothing) {
    engine_rig        r("dense", {}, {}, { { "ORVEX_BACKEND_ARGMAX", "0" } });
    const BatchResult g = r.step(prompt_batch(prompt_a(), 0));
    ASSERT_FALSE(g.failed);
    // Both -1 and 0 are accepted here; what counts is that no sequence is marked attached or holds
    // a sampler. The token must still match the reference, now chosen on the host.
    for (size_t s = 0; s < r.eng.backend_sampler_state.size(); ++s) {
        EXPECT_NE(r.eng.backend_sampler_state[s], 1);
        EXPECT_EQ(r.eng.backend_samplers[s], nullptr);
    }
    EXPECT_EQ(g.token[0], reference_greedy(shared_model("dense"), prompt_a(), 1)[0]);
}

// The process id keeps test processes that run at the same time apart; within one process, callers
// must pass different names.
std::string temp_path(const char * name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()))).string();
}

// A 10-token prompt prefilled in one batch, then three single-row decodes:
// marker and vocabulary size, then four records of token and half-precision row.
TEST(EngineStep, LogitDumpLayout) {
    const std::string path = temp_path("logit-dump");
    std::remove(path.c_str());
    std::vector<int32_t> tokens;
    {
        // The inner scope destroys the engine before the file is read, so the check sees the
        // finished dump.
        engine_rig           r("dense", {}, [&](quellix::gpu_engine & e) { e.spec.logit_dump = path; });
        std::vector<int32_t> prompt(prompt_b().begin(), prompt_b().end());
        // Cuts or pads the prompt to exactly 10 tokens, which is what lets the decodes below use
        // positions 10, 11 and 12.
        prompt.resize(10, 300);
        BatchResult res = r.step(prompt_batch(prompt, 0));
        ASSERT_EQ(res.n, 1);
        tokens.push_back(res.token[0]);
        for (int32_t k = 0; k < 3; ++k) {
            BatchRequest d;
            add_greedy_row(d, tokens.back(), 10 + k, 0, true);
            res = r.step(std::move(d));
            ASSERT_EQ(res.n, 1);
            tokens.push_back(res.token[0]);
        }
    }
    const int32_t              nv   = n_vocab_of(shared_model("dense"));
    const std::vector<uint8_t> data = read_file(path);
    // A record is a 4-byte token and 2 bytes per vocabulary entry. With a vocabulary of 1000 that
    // is 2004 bytes, and the file is 8 + 4 * 2004 = 8024 bytes.
    const size_t               rec  = 4 + 2 * (size_t) nv;
    ASSERT_EQ(data.size(), 8 + 4 * rec);
    int32_t head[2];
    std::memcpy(head, data.data(), 8);
    EXPECT_EQ(head[0], -1);
    EXPECT_EQ(head[1], nv);
    for (int k = 0; k < 4; ++k) {
        const uint8_t * p = data.data() + 8 + k * rec;
        int32_t         tok;
        std::memcpy(&tok, p, 4);
        EXPECT_EQ(tok, tokens[k]);
        // The greedy token is the largest value of its dumped row.
        std::vector<ggml_fp16_t> row(nv);
        std::memcpy(row.data(), p + 4, 2 * (size_t) nv);
        float best = -1e30f;
        for (int32_t t = 0; t < nv; ++t) {
            best = std::max(best, ggml_fp16_to_fp32(row[t]));
        }
        // Compares values rather than indices: rounding to half precision can make close logits
        // equal, and then another index could share the maximum.
        EXPECT_EQ(ggml_fp16_to_fp32(row[tok]), best);
    }
    std::remove(path.c_str());
}

TEST(EngineStep, LogitDumpSkipsBatchesOfSeveralSlots) {
    const std::string path = temp_path("logit-dump2");
    std::remove(path.c_str());
    {
        engine_rig   r("dense", { 2, 1024, 512, 512 }, [&](quellix::gpu_engine & e) { e.spec.logit_dump = path; });
        BatchRequest b;
        add_greedy_row(b, prompt_a()[0], 0, 0, true);
        add_greedy_row(b, prompt_b()[0], 0, 1, true);
        EXPECT_EQ(r.step(std::move(b)).n, 2);
    }
    // read_file gives an empty vector for a missing file as well as for an empty one, so either
    // outcome passes.
    EXPECT_TRUE(read_file(path).empty());
    std::remove(path.c_str());
}

TEST(EngineStep, NgramHistoryRestartsAtPositionZero) {
    engine_rig r("dense", {}, [](quellix::gpu_engine & e) { e.spec.ngram_draft = 1; });
    ASSERT_FALSE(r.step(prompt_batch({ 11, 12, 13 }, 0)).failed);
    BatchRequest d;
    add_greedy_row(d, 14, 3, 0, true);
    ASSERT_FALSE(r.step(std::move(d)).failed);
    // The history holds the tokens fed to the sequence, not the sampled ones: 14 is there because
    // the row carried it, whatever the prompt step returned.
    EXPECT_EQ(r.eng.ngram_histories.at(0), (std::vector<int32_t>{ 11, 12, 13, 14 }));
    BatchRequest again = prompt_batch({ 21, 22 }, 0);
    again.clear_seqs   = { 0 };
    ASSERT_FALSE(r.step(std::move(again)).failed);
    EXPECT_EQ(r.eng.ngram_histories.at(0), (std::vector<int32_t>{ 21, 22 }));
}

// With windows on and the continuation armed for exactly this row, the
// shortcut runs the window; one that accepts nothing falls back to the decode.
TEST(EngineStep, TriggerlessShortcutFallsBackToThePlainDecode) {
    engine_rig        r("dense", {}, [](quellix::gpu_engine & e) { e.spec.mtp = true; });
    const BatchResult first = r.step(prompt_batch(prompt_a(), 0));
    ASSERT_FALSE(first.failed);
    const int32_t pos      = (int32_t) prompt_a().size();
    // Armed by hand with the same token and position as the row pushed next; a mismatch in either
    // would not be the row the continuation stands for.
    r.eng.mtp_continuation = { true, 0, 0, first.token[0], pos };
    BatchRequest d;
    add_greedy_row(d, first.token[0], pos, 0, true);
    const uint64_t    before = r.eng.decode_calls;
    const BatchResult res    = r.step(std::move(d));
    ASSERT_FALSE(res.failed);
    // Just one decode is counted for the request, so falling back neither skips the row nor
    // decodes it twice.
    EXPECT_EQ(r.eng.decode_calls, before + 1);
    EXPECT_TRUE(res.accepted.empty());
    // Index 1, because the first reference token is the one fed in as this row.
    EXPECT_EQ(res.token[0], reference_greedy(shared_model("dense"), prompt_a(), 2)[1]);
    // The window after the decode found no drafts and armed the next row.
    EXPECT_TRUE(r.eng.mtp_continuation.armed);
    // The new continuation names the token just returned and the position after the row, which is
    // what the caller would send next.
    EXPECT_EQ(r.eng.mtp_continuation.token, res.token[0]);
    EXPECT_EQ(r.eng.mtp_continuation.pos, pos + 1);
}

}  // namespace
