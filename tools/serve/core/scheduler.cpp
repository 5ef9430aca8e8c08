// The scheduler thread, its pass, cancellations, settings, the event hand-over
// and the token trace.
#include "scheduler.h"

#include "work_signal.h"

#include "diag_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>

namespace quellix {

scheduler_settings read_scheduler_settings(const env_rules::lookup_fn & env) {
    scheduler_settings s;
    // Out-of-range values move to the nearest end: 0 becomes 1 and 20 becomes 8.
    s.prefill_per_batch = std::clamp(env_rules::int_or("ORVEX_PREFILL_PER_BATCH", 1, env), 1, 8);
    // ORVEX_PREFILL_ALONE decides whenever it is set, even when set to 0; ORVEX_DRE counts only in
    // its absence.
    if (env_rules::is_set("ORVEX_PREFILL_ALONE", env)) {
        s.prefill_alone = env_rules::is_non_zero("ORVEX_PREFILL_ALONE", env);
    } else {
        s.prefill_alone = env_rules::is_non_zero("ORVEX_DRE", env);
    }
    s.decode_share           = std::clamp(env_rules::double_or("ORVEX_DECODE_SHARE", 0.5, env), 0.0, 0.95);
    s.prefill_piece_decoding = env_rules::int_or("ORVEX_PREFILL_PIECE_DECODING", 1024, env);
    s.prefill_short          = env_rules::int_or("ORVEX_PREFILL_SHORT", 1024, env);
    s.even_chunks            = env_rules::is_unset_or_non_zero("ORVEX_SERVE_EVEN_CHUNKS", env);
    const char * align       = env("ORVEX_HYBRID_PREFIX_ALIGN");
    // Only the exact string "0" turns this off; an unset variable or any other text leaves it on.
    s.hybrid_align           = !(align != nullptr && std::strcmp(align, "0") == 0);
    return s;
}

const scheduler_settings & scheduler_settings_once() {
    // Read on the first call and kept for the life of the process, so later changes to the
    // environment have no effect.
    static const scheduler_settings s = read_scheduler_settings();
    return s;
}

FILE * token_trace_file() {
    // The result is kept even when it is null, so a failed open is not tried again.
    static FILE * f = []() -> FILE * {
        const char * path = std::getenv("ORVEX_TOKEN_TRACE");
        if (path == nullptr || *path == '\0') {
            return nullptr;
        }
        return vantrel_common::open_diag_file("ORVEX_TOKEN_TRACE", path, vantrel_common::diag_file_mode::append);
    }();
    return f;
}

// Writes one line per call: tag T, request 7, number 3 and tokens 5 and 9 give "T 7 3 2 5 9",
// where the 2 is the count. The flush puts each line in the file at once.
void token_trace_write(FILE * f, const char * tag, int32_t request_id, int32_t number, const int32_t * tokens,
                       int32_t count) {
    if (f == nullptr) {
        return;
    }
    std::fprintf(f, "%s %d %d %d", tag, request_id, number, count);
    for (int32_t i = 0; i < count; i++) {
        std::fprintf(f, " %d", tokens[i]);
    }
    std::fputc('\n', f);
    std::fflush(f);
}

scheduler::scheduler() {
    clock_us = [] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    // A std::random_device cannot be copied; holding it by shared_ptr keeps the lambda copyable.
    auto device = std::make_shared<std::random_device>();
    random32    = [device] { return static_cast<uint32_t>((*device)()); };
    settings    = scheduler_settings_once();
}

scheduler::~scheduler() {
    // The thread runs on this object's members, so it has to be joined before they are destroyed.
    stop();
}

void scheduler::init(int n_slots, const llama_vocab * v, incoming_ring * in, batch_ring * b, result_ring * r,
                     event_ring * e) {
    init(n_slots, make_token_vocab(v), in, b, r, e);
}

void scheduler::init(int n_slots, token_vocab v, incoming_ring * in, batch_ring * b, result_ring * r, event_ring * e) {
    slots.resize(static_cast<std::size_t>(std::max(n_slots, 0)));
    for (std::size_t i = 0; i < slots.size(); i++) {
        slots[i].id = static_cast<int32_t>(i);
    }
    inflight_request.assign(slots.size(), -1);
    vocab = std::move(v);
    if (!vocab.is_eog) {
        vocab.is_eog = [](int32_t) { return false; };
    }
    if (!vocab.piece) {
        vocab.piece = [](int32_t) { return std::string(); };
    }
    incoming          = in;
    batches           = b;
    results           = r;
    events            = e;
    think_open_token  = -1;
    think_close_token = -1;
    if (vocab.tokenize) {
        const auto open  = vocab.tokenize("<think>");
        const auto close = vocab.tokenize("</think>");
        // Both markers must be exactly one token each. If either splits into several, both ids
        // stay -1, so the pair is known together or not at all.
        if (open.size() == 1 && close.size() == 1) {
            think_open_token  = open[0];
            think_close_token = close[0];
        }
    }
}

void scheduler::start() {
    if (running.load()) {
        return;
    }
    if (trace_file == nullptr && trace_from_env) {
        token_trace_file();  // opened (or refused, with its line) before the first request
    }
    // Set before the thread exists; otherwise thread_main could read false and leave its loop at
    // once.
    running.store(true);
    thread = std::thread([this] { thread_main(); });
}

void scheduler::stop() {
    // The loop tests the flag between passes, so the join waits for the current pass to finish. A
    // second call, or one without a start, finds nothing to join.
    running.store(false);
    if (thread.joinable()) {
        thread.join();
    }
}

void scheduler::cancel(int32_t request_id) {
    // Only records the id under the lock; the slots are touched later, by process_cancellations in
    // a scheduler pass.
    std::lock_guard<std::mutex> lock(mutex);
    cancel_ids.push_back(request_id);
}

int scheduler::count_active_slots() const {
    int n = 0;
    for (const auto & s : slots) {
        if (s.state.load() != SLOT_IDLE) {
            n++;
        }
    }
    return n;
}

void scheduler::thread_main() {
    std::fprintf(stderr, "[quellix] scheduler thread started (%d slots)\n", static_cast<int>(slots.size()));
    while (running.load(std::memory_order_acquire)) {
        run_pass(true);
    }
    std::fprintf(stderr, "[quellix] scheduler thread stopped (%lld requests, %lld tokens)\n",
                 static_cast<long long>(n_requests), static_cast<long long>(n_tokens));
}

void scheduler::run_pass(bool allow_wait) {
    // Read before any queue is looked at. Work pushed after that moment changes the generation, so
    // the wait below can notice it instead of sleeping on a stale view.
    pass_generation = work_signal.generation.load(std::memory_order_acquire);
    flush_event_overflow();
    process_cancellations();
    process_results();
    assign_requests();
    // While a batch is in flight no further one is built; the pass can only wait for news.
    if (in_flight) {
        if (allow_wait) {
            wait_for_work(pass_generation, 100);
        }
    } else {
        build_batch(allow_wait);
    }
}

void scheduler::process_cancellations() {
    std::vector<int32_t> ids;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The swap keeps the lock short, so handlers calling cancel do not wait while slots are
        // searched and events emitted.
        ids.swap(cancel_ids);
    }
    if (ids.empty()) {
        return;
    }
    // A handler submits before it cancels: a request that is still in the
    // incoming ring is taken in first, so that its cancellation is not lost.
    take_incoming();
    for (const int32_t id : ids) {
        auto it = std::find_if(slots.begin(), slots.end(),
                               [id](const slot & s) { return s.state != SLOT_IDLE && s.request_id == id; });
        if (it != slots.end()) {
            slot & s = *it;
            std::fprintf(stderr, "[quellix] slot %d: client gone \xe2\x80\x94 cancelling request %d after %d tokens\n",
                         s.id, s.request_id, s.n_generated);
            // Filled before slot_reset, while the slot still has its request id and count. The
            // token stays -1 and error stays false, so the request simply ends.
            token_event ev;
            ev.slot        = s.id;
            ev.request_id  = s.request_id;
            ev.done        = true;
            ev.n_generated = s.n_generated;
            emit_event(std::move(ev));
            slot_reset(s);
            continue;
        }
        // A request still queued has no slot to reset, and it is dropped without an event. An id
        // found in neither place is ignored, as when the request finished first.
        auto p = std::find_if(pending.begin(), pending.end(), [id](const queued_request & r) { return r.id == id; });
        if (p != pending.end()) {
            std::fprintf(stderr, "[quellix] cancelling queued request %d (client gone)\n", id);
            pending.erase(p);
        }
    }
}

void scheduler::emit_event(token_event && ev) {
    // Once something waits in the overflow, new events must queue behind it, or a later piece
    // would overtake an earlier one. A refused push leaves ev untouched, so it can still be moved
    // below.
    if (event_overflow.empty() && event_ring_push(*events, std::move(ev))) {
        return;
    }
    event_overflow.push_back(std::move(ev));
}

bool scheduler::flush_event_overflow() {
    while (!event_overflow.empty()) {
        if (!event_ring_push(*events, std::move(event_overflow.front()))) {
            return false;
        }
        // Removed only after the ring took it. When the ring is full the event stays at the front,
        // and the next pass resumes there.
        event_overflow.pop_front();
    }
    return true;
}

void scheduler::trace(const char * tag, int32_t request_id, int32_t number, const int32_t * tokens, int32_t count) {
    // A file set on the scheduler takes precedence over the one from the environment; with
    // neither, token_trace_write gets null and returns.
    FILE * f = trace_file;
    if (f == nullptr && trace_from_env) {
        f = token_trace_file();
    }
    token_trace_write(f, tag, request_id, number, tokens, count);
}

}  // namespace quellix
