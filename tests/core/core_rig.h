// Test rig for the serving core: the four rings, a scheduler over a scripted
// vocabulary, and a scripted engine that plays the GPU engine's part. The
// engine keeps a model of each sequence's memory and refuses (with a failed
// result) any batch whose positions the memory does not hold, like llama.cpp.
#pragma once

#include "records.h"
#include "scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace core_test {

using namespace quellix;

constexpr int32_t k_vocab       = 1000;
constexpr int32_t k_eog         = 2;
constexpr int32_t k_think_open  = 900;
constexpr int32_t k_think_close = 901;

// Tokens 32..126 are their ASCII character; end of generation and the think
// tags are special; everything else reads "<id>". Out-of-range ids throw, as
// llama.cpp's vocabulary does.
inline token_vocab scripted_vocab(bool single_token_think_tags = true) {
    token_vocab v;
    v.n_tokens = k_vocab;
    v.is_eog   = [](int32_t t) { return t == k_eog; };
    v.piece    = [](int32_t t) -> std::string {
        if (t < 0 || t >= k_vocab) {
            throw std::out_of_range("token id outside the vocabulary");
        }
        if (t == k_eog) {
            return "";
        }
        if (t == k_think_open) {
            return "<think>";
        }
        if (t == k_think_close) {
            return "</think>";
        }
        if (t >= 32 && t < 127) {
            return std::string(1, static_cast<char>(t));
        }
        std::string text("<");
        text += std::to_string(t);
        text += '>';
        return text;
    };
    v.tokenize = [single_token_think_tags](const std::string & text) {
        if (single_token_think_tags && text == "<think>") {
            return std::vector<int32_t>{ k_think_open };
        }
        if (single_token_think_tags && text == "</think>") {
            return std::vector<int32_t>{ k_think_close };
        }
        std::vector<int32_t> out;
        for (unsigned char c : text) {
            out.push_back(c);
        }
        return out;
    };
    return v;
}

// The failed result of a batch: token -1 for each distinct slot of its rows,
// in order of first appearance.
inline BatchResult failed_result(const BatchRequest & b) {
    BatchResult r;
    r.failed = true;
    std::vector<int32_t> seen;
    auto                 add = [&](int32_t s) {
        for (int32_t x : seen) {
            if (x == s) {
                return;
            }
        }
        seen.push_back(s);
        r.slot.push_back(s);
        r.token.push_back(-1);
        r.n++;
    };
    for (int32_t i = 0; i < b.n_tokens; i++) {
        add(b.slot[i]);
    }
    if (b.n_tokens == 0 && b.mm_slot >= 0) {
        add(b.mm_slot);
    }
    return r;
}

struct scripted_engine {
    std::vector<std::vector<int32_t>> mem;  // tokens each sequence holds, by position
    // Token chosen for a slot whose last logits row is at `pos`.
    std::function<int32_t(int32_t slot, int32_t pos)> next_token = [](int32_t slot, int32_t pos) {
        return 10 + (pos * 7 + slot * 13) % 80;  // never end of generation
    };
    std::function<bool(const BatchRequest &)> fail;              // inject a failed batch
    std::vector<int32_t>                      accepted_next;     // put into the next result's accepted list
    int                                       inconsistent = 0;  // batches refused for positions the memory lacks
    int                                       answered     = 0;
    int                                       failed       = 0;

    explicit scripted_engine(int n_seq = 0) : mem(n_seq) {}

    BatchResult answer(const BatchRequest & b) {
        answered++;
        auto fail_batch = [&] {
            failed++;
            std::set<int32_t> touched(b.seq_id.begin(), b.seq_id.end());
            for (int32_t s : touched) {
                mem[s].clear();  // the engine empties what a failed batch touched
            }
            return failed_result(b);
        };
        if (fail && fail(b)) {
            return fail_batch();
        }
        for (int32_t s : b.clear_seqs) {
            mem[s].clear();
        }
        if (b.mm_prompt) {
            mem[b.mm_slot].assign(b.token.begin(), b.token.end());
            BatchResult r;
            r.slot.push_back(b.mm_slot);
            r.token.push_back(next_token(b.mm_slot, b.n_tokens - 1));
            r.n = 1;
            return r;
        }
        // Truncate each sequence to its first row; a gap is refused.
        std::vector<int32_t> first(mem.size(), -1);
        for (int32_t i = 0; i < b.n_tokens; i++) {
            int32_t & f = first[b.seq_id[i]];
            f           = f < 0 ? b.pos[i] : std::min(f, b.pos[i]);
        }
        for (std::size_t s = 0; s < mem.size(); s++) {
            if (first[s] < 0) {
                continue;
            }
            if (first[s] > static_cast<int32_t>(mem[s].size())) {
                inconsistent++;
                return fail_batch();
            }
            mem[s].resize(first[s]);
        }
        for (int32_t i = 0; i < b.n_tokens; i++) {
            auto & m = mem[b.seq_id[i]];
            if (b.pos[i] != static_cast<int32_t>(m.size())) {
                inconsistent++;
                return fail_batch();
            }
            m.push_back(b.token[i]);
        }
        BatchResult          r;
        std::vector<int32_t> last_row(mem.size(), -1);
        for (int32_t i = 0; i < b.n_tokens; i++) {
            if (b.logits[i]) {
                last_row[b.slot[i]] = i;
            }
        }
        std::vector<int32_t> rows;
        for (int32_t row : last_row) {
            if (row >= 0) {
                rows.push_back(row);
            }
        }
        std::sort(rows.begin(), rows.end());
        for (int32_t row : rows) {
            r.slot.push_back(b.slot[row]);
            r.token.push_back(next_token(b.slot[row], b.pos[row]));
            r.n++;
        }
        r.accepted = std::move(accepted_next);
        accepted_next.clear();
        if (!r.accepted.empty() && r.n == 1) {
            // A speculative window leaves the sampled token and the accepted
            // drafts in memory; the last accepted token is the next input.
            auto & m = mem[r.slot[0]];
            m.push_back(r.token[0]);
            m.insert(m.end(), r.accepted.begin(), r.accepted.end() - 1);
        }
        return r;
    }
};

struct core_rig {
    std::unique_ptr<incoming_ring> incoming = std::make_unique<incoming_ring>();
    std::unique_ptr<batch_ring>    batches  = std::make_unique<batch_ring>();
    std::unique_ptr<result_ring>   results  = std::make_unique<result_ring>();
    std::unique_ptr<event_ring>    events   = std::make_unique<event_ring>();
    scheduler                      sched;
    scripted_engine                engine;
    int64_t                        now_us = 1000000;

    explicit core_rig(int n_slots, token_vocab vocab = scripted_vocab()) : engine(n_slots) {
        sched.init(n_slots, std::move(vocab), incoming.get(), batches.get(), results.get(), events.get());
        sched.settings       = scheduler_settings{};
        sched.limits         = scheduler_limits{};
        sched.clock_us       = [this] { return now_us; };
        sched.trace_from_env = false;
    }

    void submit(queued_request r) { ASSERT_TRUE(submit_request(*incoming, std::move(r))); }

    void step() { sched.run_pass(false); }

    // Takes the batch in flight, if any.
    bool take_batch(BatchRequest & b) { return batches->pop(b); }

    void answer(BatchResult && r) { ASSERT_TRUE(result_ring_push(*results, std::move(r))); }

    // One scheduler pass, then the scripted engine answers the batch it built.
    // Returns whether there was a batch.
    bool cycle(BatchRequest * seen = nullptr) {
        step();
        BatchRequest b;
        if (!take_batch(b)) {
            return false;
        }
        BatchResult r = engine.answer(b);
        if (seen) {
            *seen = std::move(b);
        }
        answer(std::move(r));
        return true;
    }

    std::vector<token_event> drain() {
        std::vector<token_event> out;
        token_event              e;
        while (events->pop(e)) {
            out.push_back(std::move(e));
        }
        return out;
    }

    // Cycles until no slot is busy and nothing is queued; returns all events.
    std::vector<token_event> run_to_idle(int max_cycles = 10000) {
        std::vector<token_event> out;
        for (int i = 0; i < max_cycles; i++) {
            cycle();
            for (auto & e : drain()) {
                out.push_back(std::move(e));
            }
            if (sched.count_active_slots() == 0 && sched.pending.empty() && incoming->empty() && !sched.in_flight &&
                results->empty()) {
                step();  // takes nothing, builds nothing
                for (auto & e : drain()) {
                    out.push_back(std::move(e));
                }
                break;
            }
        }
        return out;
    }
};

inline std::vector<int32_t> tokens_range(int32_t n, int32_t first = 100) {
    std::vector<int32_t> v(n);
    for (int32_t i = 0; i < n; i++) {
        v[i] = first + (i % 500);
    }
    return v;
}

inline queued_request make_request(int32_t id, std::vector<int32_t> prompt, int32_t max_tokens = 4) {
    queued_request r;
    r.id          = id;
    r.prompt      = std::move(prompt);
    r.max_tokens  = max_tokens;
    r.temperature = 0.0f;
    return r;
}

}  // namespace core_test
