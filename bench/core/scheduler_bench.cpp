// The scheduler must never be the bottleneck:
//  - one pass that builds the batch for 16 decoding slots (and the pass that
//    also takes the previous result, turning 16 tokens into events);
//  - latency from a submitted request to its first batch, with a slot free and
//    the scheduler thread asleep on the work signal.
#include "core_rig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

using namespace core_test;

namespace {

// A rig with n slots all decoding long generations.
std::unique_ptr<core_rig> decoding_rig(int n) {
    auto rig                              = std::make_unique<core_rig>(n);
    rig->sched.settings.prefill_per_batch = 8;
    rig->sched.trace_file                 = nullptr;
    for (int i = 0; i < n; i++) {
        auto q        = make_request(i + 1, tokens_range(16, 100 + i), 1 << 30);
        q.temperature = i % 2 ? 0.8f : 0.0f;
        rig->submit(std::move(q));
    }
    for (int i = 0; i < 8; i++) {
        rig->cycle();
        rig->drain();
    }
    return rig;
}

void BM_BuildBatch16Decoding(benchmark::State & state) {
    auto rig = decoding_rig(16);
    rig->step();  // takes the last result
    rig->drain();
    BatchRequest b;
    rig->take_batch(b);
    rig->sched.in_flight = false;
    for (auto _ : state) {
        rig->sched.build_batch(false);
        rig->take_batch(b);
        rig->sched.in_flight = false;
        benchmark::DoNotOptimize(b.n_tokens);
    }
    state.counters["rows"] = b.n_tokens;
}
BENCHMARK(BM_BuildBatch16Decoding);

// Result intake (16 tokens, 16 events) plus building the next batch, with the
// engine's side (pop the batch, push a scripted result, drain the events).
void BM_Pass16DecodingWithResult(benchmark::State & state) {
    auto rig = decoding_rig(16);
    rig->drain();
    for (auto _ : state) {
        rig->cycle();
        token_event e;
        while (rig->events->pop(e)) {
            benchmark::DoNotOptimize(e.token);
        }
    }
    state.counters["slots_busy"] = rig->sched.count_active_slots();
}
BENCHMARK(BM_Pass16DecodingWithResult);

// Submit to first batch. With `asleep`, the scheduler thread runs as in the
// server and sleeps on the work signal between requests, so the figure holds
// the operating system's wake-up; otherwise a thread runs passes back to back,
// which leaves the scheduler's own part of the path.
void submit_to_assignment(benchmark::State & state, bool asleep) {
    core_rig rig(static_cast<int>(state.range(0)));
    rig.sched.clock_us = [] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    std::atomic<bool> spinning{ true };
    std::thread       spinner;
    if (asleep) {
        rig.sched.start();
    } else {
        spinner = std::thread([&] {
            while (spinning.load(std::memory_order_relaxed)) {
                rig.sched.run_pass(false);
            }
        });
    }
    int32_t             id     = 1;
    const auto          prompt = tokens_range(32);
    std::vector<double> samples_us;
    for (auto _ : state) {
        if (asleep) {
            // Let the scheduler fall asleep on the work signal first.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        queued_request q  = make_request(id, prompt, 1);
        const auto     t0 = std::chrono::steady_clock::now();
        submit_request(*rig.incoming, std::move(q));
        BatchRequest b;
        while (!rig.batches->pop(b)) {
        }
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        samples_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // Finish the request so that the slot is free again.
        BatchResult r;
        r.slot  = { b.slot.back() };
        r.token = { 65 };
        r.n     = 1;
        result_ring_push(*rig.results, std::move(r));
        token_event e;
        bool        done = false;
        while (!done) {
            if (rig.events->pop(e)) {
                done = e.done && e.request_id == id;
            }
        }
        id++;
    }
    if (asleep) {
        rig.sched.stop();
    } else {
        spinning.store(false);
        spinner.join();
    }
    std::sort(samples_us.begin(), samples_us.end());
    if (!samples_us.empty()) {
        auto at = [&](double q) { return samples_us[static_cast<std::size_t>(q * (samples_us.size() - 1))]; };
        state.counters["p50_us"] = at(0.5);
        state.counters["p90_us"] = at(0.9);
        state.counters["p99_us"] = at(0.99);
    }
}

void BM_SubmitToAssignment(benchmark::State & state) {
    submit_to_assignment(state, true);
}
BENCHMARK(BM_SubmitToAssignment)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_SubmitToAssignmentPassesBackToBack(benchmark::State & state) {
    submit_to_assignment(state, false);
}
BENCHMARK(BM_SubmitToAssignmentPassesBackToBack)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

// CPU the scheduler thread uses while no request waits: its waits on the work
// signal last a whole millisecond, so an idle server does not spin.
void BM_IdleSchedulerCpu(benchmark::State & state) {
    core_rig rig(16);
    rig.sched.start();
    for (auto _ : state) {
        timespec c0{}, c1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const double cpu  = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) * 1e-9;
        state.counters["idle_cpu_percent"] = 100.0 * cpu / wall;
    }
    rig.sched.stop();
}
BENCHMARK(BM_IdleSchedulerCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
