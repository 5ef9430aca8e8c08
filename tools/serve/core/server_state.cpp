/*
 * Joins the scheduler and the GPU engine by lending both the same batch and result rings, then
 * runs them from start to shutdown. Submitted requests enter the incoming ring, the scheduler
 * feeds batches to the engine, and token events leave through pop_event. init comes first, then
 * set_limits, then start, after which the caller must keep calling poll_gpu.
 */
#include "server_state.h"

#include "llama.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace quellix {

server_state::~server_state() {
    stop();
}

void server_state::init(llama_context * ctx, int32_t n_slots) {
    const llama_vocab * vocab = llama_model_get_vocab(llama_get_model(ctx));
    scheduler.init(n_slots, vocab, &incoming, &batches, &results, &events);
    engine.init(ctx, &batches, &results);
    // The smaller bound wins: an engine capacity of 4096 with a context batch of 2048 gives 2048.
    scheduler.limits.batch_capacity =
        std::min<int32_t>(engine.batch_capacity, static_cast<int32_t>(llama_n_batch(ctx)));
    std::fprintf(stderr, "[quellix] server initialized: %d slots, vocab=%d\n", n_slots, llama_vocab_n_tokens(vocab));
}

void server_state::set_limits(const scheduler_limits & limits) {
    // Kept across the struct assignment, which would otherwise replace the bound from init with
    // the caller's value.
    const int32_t capacity          = scheduler.limits.batch_capacity;
    scheduler.limits                = limits;
    scheduler.limits.batch_capacity = capacity;
    engine.n_ubatch_setting         = limits.n_ubatch;
    engine.prefill_ubatch_setting   = limits.prefill_ubatch;
}

void server_state::start() {
    if (running.load(std::memory_order_acquire)) {
        return;
    }
    running.store(true);
    scheduler.start();
    std::fprintf(stderr, "[quellix] server started (scheduler thread + main-thread GPU)\n");
}

void server_state::stop() {
    if (!running.load(std::memory_order_acquire)) {
        return;
    }
    running.store(false);
    // The scheduler stops first, so that it hands over no batches while the engine releases its
    // objects.
    scheduler.stop();
    engine.stop();
    std::fprintf(stderr, "[quellix] server stopped (requests=%lld, tokens=%lld)\n",
                 static_cast<long long>(scheduler.n_requests), static_cast<long long>(scheduler.n_tokens));
}

bool server_state::submit(queued_request request) {
    return submit_request(incoming, std::move(request));
}

bool server_state::pop_event(token_event & event) {
    return events.pop(event);
}

bool server_state::poll_gpu() {
    return engine.poll_once();
}

void server_state::set_pre_batch_callback(std::function<void()> callback) {
    engine.pre_batch = std::move(callback);
}

std::unique_ptr<server_state> make_server_state() {
    return std::unique_ptr<server_state>(new server_state());
}

void server_state_reset(std::unique_ptr<server_state> & owner, std::unique_ptr<server_state> && next) {
    // Destroys the object held before, which also stops it.
    owner = std::move(next);
}

}  // namespace quellix
