// Corpus retrieval in vantrel-serve on the seeded ~5,000 file / 20 MB corpus,
// written once to a temporary folder:
//  - load_corpus from disk (MB/s of file bytes; the start-up cost),
//  - POST "/api/corpus/query" with k = 10 in text mode over loopback
//    (median and 99th percentile per request),
//  - quellix::intelligence_augment of a one-message chat request (median and
//    99th percentile per call, the time its "[intel] augment:" line reports).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "bm25_index.h"
#include "corpus_gen.h"
#include "corpus_route.h"
#include "dependency_graph.h"
#include "intelligence_augment.h"
#include "ner.h"

namespace {

namespace fs = std::filesystem;

// The corpus folder, written on first use and removed at exit.
struct corpus_folder {
    fs::path dir;
    int64_t  bytes = 0;
    corpus_folder() {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and pattern
        // holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "vantrel-bench-corpus-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        std::string err;
        // A result of -1 means nothing can be measured, so the process aborts with the message
        // instead of timing a partial corpus.
        bytes = corpus_gen::write_corpus(dir.string(), corpus_gen::options{}, err);
        if (bytes < 0) {
            std::fprintf(stderr, "corpus: %s\n", err.c_str());
            std::abort();
        }
    }
    ~corpus_folder() {
        // The error_code overload keeps remove_all from throwing, since an exception leaving this
        // destructor would terminate the program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const corpus_folder & folder() {
    static const corpus_folder f;
    return f;
}

// Stores of their own, so that each load starts empty.
struct stores {
    bm25_index       index;
    entity_store     entities;
    ner_patterns     patterns;
    dependency_graph deps;
    intelligence_ctx ctx;
    stores() {
        // ctx points at the sibling members of this very object, so a copied or moved stores would
        // still refer to the old one. loaded() builds its instance on the heap and moves only the
        // pointer, which keeps these addresses valid.
        ctx.bm25     = &index;
        ctx.entities = &entities;
        ctx.patterns = &patterns;
        ctx.deps     = &deps;
    }
};

// Standard error to /dev/null while it lives (the per-call log lines).
class quiet_stderr {
  public:
    quiet_stderr() {
        // Flushing first sends anything already buffered to the real stderr rather than to
        // /dev/null.
        std::fflush(stderr);
        // The duplicate keeps the original target open while descriptor 2 is replaced. The
        // redirection affects the whole process, so output from other threads disappears too.
        saved_         = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    ~quiet_stderr() {
        // Text buffered during the quiet period must leave before descriptor 2 is restored, or it
        // would appear afterwards.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

  private:
    int saved_;
};

const stores & loaded() {
    static const std::unique_ptr<stores> s = [] {
        auto         p = std::make_unique<stores>();
        // Lives until the lambda returns, so only the load is silenced and stderr is back before
        // the first caller continues.
        quiet_stderr q;
        load_corpus(p->ctx, folder().dir.string());
        return p;
    }();
    return *s;
}

const std::vector<std::string> & queries() {
    static const std::vector<std::string> q = corpus_gen::queries(corpus_gen::options{}, 500);
    return q;
}

// Sorts the caller's samples in place and indexes into them: with 500 samples the median is
// ms[250] and the 99th percentile is ms[495].
void report_latencies(benchmark::State & state, std::vector<double> & ms) {
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"]    = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_LoadCorpus(benchmark::State & state) {
    // Writes the corpus before the loop starts; otherwise the first iteration would also time
    // generating it.
    folder();
    for (auto _ : state) {
        // Building and destroying the stores falls inside the timed loop, so the figure covers
        // more than load_corpus itself.
        stores       s;
        quiet_stderr q;
        load_corpus(s.ctx, folder().dir.string());
        benchmark::DoNotOptimize(s.index.n_docs);
    }
    state.SetBytesProcessed(state.iterations() * folder().bytes);
    state.counters["corpus_MB"] = static_cast<double>(folder().bytes) / 1e6;
}
BENCHMARK(BM_LoadCorpus)->Unit(benchmark::kMillisecond)->Iterations(3);

// The route on a real HTTP server on 127.0.0.1, one client, keep-alive.
void BM_QueryRoute(benchmark::State & state) {
    const stores &  s = loaded();
    httplib::Server svr;
    svr.Post("/api/corpus/query", [&s](const httplib::Request & req, httplib::Response & res) {
        answer_corpus_query(&s.ctx, req.body, res);
    });
    // Binding before the listener thread starts makes the port known to the client at once.
    const int   port = svr.bind_to_any_port("127.0.0.1");
    std::thread listener([&svr] { svr.listen_after_bind(); });
    // Blocks until the server is running, so the first request cannot arrive too early.
    svr.wait_until_ready();
    httplib::Client cli("127.0.0.1", port);
    cli.set_keep_alive(true);

    std::vector<double> ms;
    size_t              i     = 0;
    int64_t             bytes = 0;
    for (auto _ : state) {
        const std::string body =
            nlohmann::ordered_json{ { "query", queries()[i++ % queries().size()] }, { "k", 10 } }.dump();
        // Only the Post call lies between the two clock readings. The framework's own time per
        // iteration also includes choosing the query and building the JSON.
        const auto t0  = std::chrono::steady_clock::now();
        auto       res = cli.Post("/api/corpus/query", body, "application/json");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // res is tested before it is dereferenced, because a failed connection yields no response
        // at all.
        if (!res || res->status != 200)
            state.SkipWithError("query failed");
        else
            bytes += static_cast<int64_t>(res->body.size());
    }
    // stop() makes listen_after_bind return, which lets join() finish. Destroying a thread that is
    // still joinable would terminate the program.
    svr.stop();
    listener.join();
    report_latencies(state, ms);
    // kAvgIterations divides the sum by the iteration count, giving the mean answer size.
    state.counters["answer_KB"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QueryRoute)->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_Augment(benchmark::State & state) {
    const stores &   s   = loaded();
    // Copying the context lets n_ctx vary per run without changing the shared one; the copied
    // pointers still lead to the same loaded stores.
    intelligence_ctx ctx = s.ctx;
    ctx.n_ctx            = static_cast<int32_t>(state.range(0));
    std::vector<double> ms;
    size_t              i = 0;
    quiet_stderr        q;
    for (auto _ : state) {
        // A fresh body per iteration, because the call takes it by reference and no iteration
        // should start from what the previous one left behind.
        nlohmann::ordered_json body = {
            { "model", "m" },
            { "messages", nlohmann::ordered_json::array(
                              { { { "role", "user" }, { "content", queries()[i++ % queries().size()] } } }) }
        };
        const auto t0 = std::chrono::steady_clock::now();
        quellix::intelligence_augment(ctx, body);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(body);
    }
    report_latencies(state, ms);
}
BENCHMARK(BM_Augment)->Arg(2048)->Arg(32768)->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
