// The waiting side of a request: a PendingResponse per request id in the
// pending_registry, filled by the main thread from token events and waited on
// by the HTTP handler. The registry mutex is never held while a response's
// own mutex is taken, nor the reverse.
#pragma once

#include "records.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quellix {

class scheduler;

struct PendingResponse {
    std::mutex              mutex;            // guards every other field
    std::condition_variable cond;             // notified (all) after each delivered event
    std::string             text;             // every delivered piece, in order
    std::vector<int32_t>    tokens;           // every delivered token other than -1
    int32_t                 n_generated = 0;  // of the last delivered event
    int32_t                 n_cached    = 0;  // last n_cached that was 0 or more
    bool                    done        = false;
    bool                    error       = false;
    bool                    truncated   = false;
    bool                    stream      = false;  // set at registration: pieces also go to chunks
    std::deque<std::string> chunks;               // pieces not yet taken by pending_response_pop
};

struct pending_registry {
    std::mutex                                          mutex;  // guards the map only
    std::map<int32_t, std::shared_ptr<PendingResponse>> map;
};

std::unique_ptr<pending_registry> make_pending_registry();
void pending_registry_reset(std::unique_ptr<pending_registry> & owner, std::unique_ptr<pending_registry> && next);
void pending_registry_delete(std::unique_ptr<pending_registry> & owner);

// Registers a new response under the id (replacing any earlier one). Call it
// before submitting the request, so that no event can arrive before it exists.
std::shared_ptr<PendingResponse> register_pending_response(pending_registry & reg, int32_t request_id, bool stream);

// Removes the entry if present; later events of the request are dropped.
void unregister_pending_response(pending_registry & reg, int32_t request_id);

// Number of registered responses (the watchdog's look at the registry).
std::size_t pending_registry_size(pending_registry & reg);

// Main thread: hands one event to its request's response (dropped when none is
// registered). The final event removes the entry. The piece is moved out.
void deliver_event_to_pending(pending_registry & reg, token_event & event);

// Streaming wait: 1 when a piece was moved into `out`, 0 when the response is
// done and no piece is left, -1 when the deadline passed with neither. The
// prefill time-out applies until something was produced, then the idle one
// (both milliseconds; 0 or less means do not wait).
int32_t pending_response_pop(PendingResponse & resp, std::string & out, int64_t idle_timeout_ms,
                             int64_t prefill_timeout_ms);

// A handler that gives up on a request (time-out, client gone, refused
// submission): cancels it in the scheduler and removes its entry.
void pending_give_up(pending_registry & reg, scheduler & sched, int32_t request_id);

}  // namespace quellix
