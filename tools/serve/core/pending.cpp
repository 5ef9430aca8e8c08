/*
 * Passes generated text from the thread that delivers token events to the handler threads waiting
 * for it, matched by request id. A handler registers a response, submits its request, then pops
 * pieces until the result is 0 or it gives up, while deliver_event_to_pending fills the same
 * object from the other side. Both sides hold the response through a shared_ptr, so removing the
 * map entry does not destroy one that a handler still uses.
 */
#include "pending.h"

#include "scheduler.h"

#include <chrono>

namespace quellix {

std::unique_ptr<pending_registry> make_pending_registry() {
    return std::make_unique<pending_registry>();
}

void pending_registry_reset(std::unique_ptr<pending_registry> & owner, std::unique_ptr<pending_registry> && next) {
    owner = std::move(next);
}

void pending_registry_delete(std::unique_ptr<pending_registry> & owner) {
    owner.reset();
}

std::shared_ptr<PendingResponse> register_pending_response(pending_registry & reg, int32_t request_id, bool stream) {
    auto resp    = std::make_shared<PendingResponse>();
    resp->stream = stream;
    std::shared_ptr<PendingResponse> replaced;  // released after the unlock
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        // A new id creates an empty entry here, so replaced stays null; a reused id hands its
        // older response to replaced.
        auto &                      entry = reg.map[request_id];
        replaced                          = std::move(entry);
        entry                             = resp;
    }
    return resp;
}

void unregister_pending_response(pending_registry & reg, int32_t request_id) {
    // Declared outside the locked block, so that a response whose last reference this is gets
    // destroyed after the unlock.
    std::shared_ptr<PendingResponse> removed;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto                        it = reg.map.find(request_id);
        if (it == reg.map.end()) {
            return;
        }
        removed = std::move(it->second);
        reg.map.erase(it);
    }
}

std::size_t pending_registry_size(pending_registry & reg) {
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.map.size();
}

void deliver_event_to_pending(pending_registry & reg, token_event & event) {
    std::shared_ptr<PendingResponse> resp;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto                        it = reg.map.find(event.request_id);
        if (it == reg.map.end()) {
            return;
        }
        // This copy keeps the response alive once the entry is erased, here or by a handler that
        // unregisters meanwhile.
        resp = it->second;
        if (event.done) {
            reg.map.erase(it);
        }
    }
    {
        std::lock_guard<std::mutex> lock(resp->mutex);
        resp->text += event.piece;
        if (event.token != -1) {
            resp->tokens.push_back(event.token);
        }
        resp->n_generated = event.n_generated;
        if (event.n_cached >= 0) {
            resp->n_cached = event.n_cached;
        }
        // The piece is already in text, so it can be moved away. An empty piece is queued too, and
        // a pop then returns 1 with an empty string.
        if (resp->stream) {
            resp->chunks.push_back(std::move(event.piece));
        }
        if (event.error) {
            resp->error = true;
        }
        if (event.truncated) {
            resp->truncated = true;
        }
        if (event.done) {
            resp->done = true;
        }
    }
    // Notified after the unlock: a waiter woken under the lock would only
    // block on it again, and costs the delivering thread two switches.
    resp->cond.notify_all();
}

static std::chrono::steady_clock::time_point deadline_after_ms(int64_t ms) {
    using clock    = std::chrono::steady_clock;
    const auto now = clock::now();
    if (ms <= 0) {
        return now;
    }
    // Adding a huge time-out to now would overflow, so it is compared with the room left first:
    // INT64_MAX gives time_point::max(), 5000 gives now plus five seconds.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
    return ms >= room.count() ? clock::time_point::max() : now + std::chrono::milliseconds(ms);
}

int32_t pending_response_pop(PendingResponse & resp, std::string & out, int64_t idle_timeout_ms,
                             int64_t prefill_timeout_ms) {
    std::unique_lock<std::mutex> lock(resp.mutex);
    // An empty queue alone does not mean prefill, since earlier pieces may have been popped;
    // n_generated tells the two apart.
    const bool                   started  = resp.n_generated != 0 || !resp.chunks.empty();
    const auto                   deadline = deadline_after_ms(started ? idle_timeout_ms : prefill_timeout_ms);
    const bool ready = resp.cond.wait_until(lock, deadline, [&resp] { return !resp.chunks.empty() || resp.done; });
    if (!ready) {
        return -1;
    }
    // Queued pieces go out before the end is reported: with two pieces left and done set, three
    // calls return 1, 1 and 0.
    if (!resp.chunks.empty()) {
        out = std::move(resp.chunks.front());
        resp.chunks.pop_front();
        return 1;
    }
    return 0;
}

void pending_give_up(pending_registry & reg, scheduler & sched, int32_t request_id) {
    // This only queues the id. The closing event that the scheduler may emit later finds no entry
    // and is dropped.
    sched.cancel(request_id);
    unregister_pending_response(reg, request_id);
}

}  // namespace quellix
