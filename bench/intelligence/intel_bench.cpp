// Intelligence layer benchmarks on the seeded ~5,000 file / 20 MB corpus:
//  - indexing with entity and dependency extraction (MB/s, one core),
//  - corpus_top_ids with k = 10 (median and 99th percentile per query),
//  - resident memory of the built index against the corpus size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "corpus_gen.h"
#include "intelligence.h"

namespace {

// Generated once, by whichever benchmark calls first, and shared from then on. Benchmarks call it
// ahead of their loops to keep generation out of the timings.
const std::vector<corpus_gen::file> & corpus() {
    static const std::vector<corpus_gen::file> files = corpus_gen::generate(corpus_gen::options{});
    return files;
}

size_t corpus_bytes() {
    size_t n = 0;
    for (const auto & f : corpus())
        n += f.text.size();
    return n;
}

const ner_patterns & patterns() {
    static const ner_patterns p;
    return p;
}

struct layer {
    std::unique_ptr<bm25_index> index = std::make_unique<bm25_index>();
    entity_store                entities;
    dependency_graph            deps;
};

// What loading the corpus does per document.
void load(layer & l) {
    // Ids count up from 0 in corpus order. The same id ties a document's terms to its entities,
    // while imports are registered under the path instead.
    int32_t id = 0;
    for (const auto & f : corpus()) {
        l.index->add_document(id, f.text, f.rel_path);
        index_entities(l.entities, id, extract_entities(patterns(), f.text));
        const auto imports = extract_code_dependencies(patterns(), f.text);
        // Files without imports are never registered in the dependency graph.
        if (!imports.empty())
            register_imports(l.deps, f.rel_path, imports);
        ++id;
    }
}

// The first two fields of statm are total and resident size in pages, hence the multiplication by
// the page size. This works on Linux only.
size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t        pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes held by the index's containers (text, term lists, maps, names), counted
// from their capacities: a cross-check of the resident-size figure.
size_t counted_bytes(const bm25_index & idx) {
    // Hash map entries are counted at an assumed 32 bytes each, so the sum is an estimate and not
    // an exact allocation total.
    size_t n = idx.text_buffer.capacity() + idx.tf_overflow.size() * 32 + idx.term_bits.capacity() * 8;
    n += idx.docs.capacity() * sizeof(bm25_doc) + idx.doc_numbers.capacity() * 4 + idx.text_offsets.capacity() * 8;
    n += idx.fwd_terms.capacity() * sizeof(idx.fwd_terms[0]) + idx.fwd_tfs.capacity() * sizeof(idx.fwd_tfs[0]);
    // The vector objects themselves were counted by the outer capacities above; these loops add
    // the buffers they own.
    for (const auto & v : idx.fwd_terms)
        n += v.capacity() * sizeof(uint64_t);
    for (const auto & v : idx.fwd_tfs)
        n += v.capacity();
    for (const auto & s : idx.names)
        n += sizeof(std::string) + s.capacity();
    n += idx.name_lookup.size() * 32 + idx.name_lookup.bucket_count() * sizeof(void *);
    return n;
}

void BM_IndexCorpus(benchmark::State & state) {
    // Touching both statics here keeps their construction out of the first iteration.
    corpus();
    patterns();
    for (auto _ : state) {
        // A new layer per iteration, so no load meets documents from an earlier one. Freeing it is
        // part of the measured time.
        layer l;
        load(l);
        benchmark::DoNotOptimize(l.index->n_docs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
    state.counters["files"]     = static_cast<double>(corpus().size());
    state.counters["corpus_MB"] = corpus_bytes() / 1e6;
}
BENCHMARK(BM_IndexCorpus)->Unit(benchmark::kMillisecond)->Iterations(3);

// The index alone, the terms only: where indexing time goes.
void BM_IndexTermsOnly(benchmark::State & state) {
    corpus();
    for (auto _ : state) {
        bm25_index idx;
        int32_t    id = 0;
        for (const auto & f : corpus())
            idx.add_document(id++, f.text, f.rel_path);
        benchmark::DoNotOptimize(idx.n_docs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
}
BENCHMARK(BM_IndexTermsOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExtractOnly(benchmark::State & state) {
    corpus();
    patterns();
    // Extraction without storing the results. Beside BM_IndexTermsOnly it shows how the time of
    // BM_IndexCorpus divides, apart from filling the entity store and the graph.
    for (auto _ : state) {
        size_t n = 0;
        for (const auto & f : corpus()) {
            n += extract_entities(patterns(), f.text).size();
            n += extract_code_dependencies(patterns(), f.text).size();
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus_bytes()));
}
BENCHMARK(BM_ExtractOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TopIds(benchmark::State & state) {
    // The statics survive repeated calls of this function by the framework. Without the flag, a
    // second call would add every document again under the same ids.
    static layer l;
    static bool  loaded = false;
    if (!loaded) {
        load(l);
        loaded = true;
    }
    const auto          qs = corpus_gen::queries(corpus_gen::options{}, 500);
    std::vector<double> ms;
    size_t              i = 0, hits = 0;
    for (auto _ : state) {
        // The clock covers the lookup alone; recording the sample and counting hits come after the
        // second reading.
        const auto t0  = std::chrono::steady_clock::now();
        const auto ids = corpus_top_ids(*l.index, qs[i++ % qs.size()], 10, -1);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        hits += ids.size();
    }
    std::sort(ms.begin(), ms.end());
    // With 2000 samples the sorted positions are 1000 for the median and 1980 for the 99th
    // percentile.
    state.counters["p50_ms"]        = ms[ms.size() / 2];
    state.counters["p99_ms"]        = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["ids_per_query"] = static_cast<double>(hits) / ms.size();
}
BENCHMARK(BM_TopIds)->Unit(benchmark::kMillisecond)->Iterations(2000);

void BM_IndexMemory(benchmark::State & state) {
    corpus();
    patterns();
    for (auto _ : state) {
        // Hands freed heap pages back to the system, so memory left over from earlier benchmarks
        // does not count in the baseline and hide growth.
        malloc_trim(0);
        const size_t before = resident_bytes();
        auto         idx    = std::make_unique<bm25_index>();
        int32_t      id     = 0;
        for (const auto & f : corpus())
            idx->add_document(id++, f.text, f.rel_path);
        malloc_trim(0);
        // idx has to stay alive from here to the end of the iteration, because the next
        // measurement subtracts its size and counted_bytes() reads it.
        const size_t index_only = resident_bytes() - before;
        layer        l;
        load(l);
        malloc_trim(0);
        // The layer holds a second complete index besides entities and dependencies, so this is
        // the cost of everything together and not an addition to index_only.
        const size_t full                    = resident_bytes() - before - index_only;
        state.counters["index_rss_MB"]       = index_only / 1e6;
        // A ratio to the text size: 1.0 means the index occupies as much memory as the corpus
        // text.
        state.counters["index_rss_x_corpus"] = static_cast<double>(index_only) / corpus_bytes();
        state.counters["index_counted_MB"]   = counted_bytes(*idx) / 1e6;
        state.counters["layer_rss_x_corpus"] = static_cast<double>(full) / corpus_bytes();
        size_t pairs                         = 0;
        for (const auto & t : idx->fwd_terms)
            pairs += t.size();
        state.counters["doc_term_pairs"] = static_cast<double>(pairs);
    }
}
BENCHMARK(BM_IndexMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// A pasted text as the query (chat augmentation queries with the whole
// user message), against the full corpus.
void BM_LongQuery(benchmark::State & state) {
    static layer l;
    // An empty index doubles as the sign that the static layer has not been loaded yet.
    if (l.index->n_docs == 0)
        load(l);
    std::string q;
    for (const auto & f : corpus()) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that keeps prose and skips code and logs.
        if (f.rel_path.rfind("docs/", 0) != 0)
            continue;
        q += f.text;
        if (q.size() >= static_cast<size_t>(state.range(0)))
            break;
    }
    // The loop stops at or beyond the wanted size, and the cut makes the query exactly that long,
    // even if it ends inside a word.
    q.resize(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(corpus_top_ids(*l.index, q, 50, -1));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * q.size()));
}
BENCHMARK(BM_LongQuery)->Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// One 1 MB text through every step the layer runs on a document or a chat
// text: indexing, entities, imports, and as a query.
void BM_LongText(benchmark::State & state) {
    std::string text;
    // Two extremes of the same size: one word of 1048576 letters, or 524288 repeats of a
    // one-letter call opening.
    if (state.range(0) == 0) {
        text.assign(1 << 20, 'a');
    } else {
        while (text.size() < (1u << 20))
            text += "a(";
    }
    // With a single short document there is little to score, so the query step mostly shows the
    // cost of handling the long text itself.
    static layer small;
    if (small.index->n_docs == 0)
        small.index->add_document(0, "a short note", "n");
    for (auto _ : state) {
        bm25_index idx;
        idx.add_document(0, text, "long");
        benchmark::DoNotOptimize(extract_entities(patterns(), text));
        benchmark::DoNotOptimize(extract_code_dependencies(patterns(), text));
        benchmark::DoNotOptimize(corpus_top_ids(*small.index, text, 10, -1));
    }
    state.SetLabel(state.range(0) == 0 ? "1 MB single word" : "1 MB run of a(");
}
BENCHMARK(BM_LongText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
