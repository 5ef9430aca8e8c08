#include "sampling.h"

#include "gpu_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

namespace quellix {

namespace {

struct sample_scratch {
    std::vector<std::pair<float, int32_t>> cand;  // (scaled logit, token id)
    std::vector<double>                    prob;  // parallel to the kept candidates
};

sample_scratch & thread_scratch() {
    thread_local sample_scratch s;
    return s;
}

bool by_logit_desc(const std::pair<float, int32_t> & a, const std::pair<float, int32_t> & b) {
    return a.first > b.first;
}

// The k largest scaled logits, in no particular order. A bounded min-heap
// over one pass: almost every logit is below the k-th largest seen so far and
// costs one multiply and one compare, where filling all n_vocab candidates and
// selecting among them moved megabytes per row. A NaN never enters (a NaN
// among the first k is held as -infinity, so the heap stays ordered).
void select_top_k(const float * logits, int32_t n_vocab, int32_t k, float inv,
                  std::vector<std::pair<float, int32_t>> & out) {
    out.clear();
    for (int32_t i = 0; i < k; ++i) {
        const float s = logits[i] * inv;
        out.emplace_back(std::isnan(s) ? -INFINITY : s, i);
    }
    // With by_logit_desc the heap's front is its smallest value.
    std::make_heap(out.begin(), out.end(), by_logit_desc);
    float floor = out.front().first;
    for (int32_t i = k; i < n_vocab; ++i) {
        const float s = logits[i] * inv;
        if (s > floor) {
            std::pop_heap(out.begin(), out.end(), by_logit_desc);
            out.back() = { s, i };
            std::push_heap(out.begin(), out.end(), by_logit_desc);
            floor = out.front().first;
        }
    }
}

}  // namespace

int32_t argmax_lowest(const float * values, int32_t n) {
    if (n < 2) {
        return 0;
    }
    // Two passes that the compiler can vectorise: the largest value (a NaN is
    // never larger, as in a plain scan), then the first index holding it. A
    // row whose first value is NaN never finds a larger one: index 0.
    float best_v = values[0];
    for (int32_t i = 1; i < n; ++i) {
        best_v = values[i] > best_v ? values[i] : best_v;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (values[i] == best_v) {
            return i;
        }
    }
    return 0;
}

int32_t sample_host(const float * logits, int32_t n_vocab, int32_t top_k, uint64_t seed, float temperature, float top_p,
                    float min_p) {
    if (n_vocab < 1) {
        return 0;
    }
    // `!(t >= 1e-6)` also catches NaN.
    if (!(temperature >= 1e-6f) || top_k == 1) {
        return argmax_lowest(logits, n_vocab);
    }

    sample_scratch & s    = thread_scratch();
    auto &           cand = s.cand;
    auto &           prob = s.prob;
    cand.clear();
    prob.clear();

    const float   inv = 1.0f / temperature;
    const int32_t k   = top_k > 0 ? std::min(top_k, n_vocab) : n_vocab;
    if (k < n_vocab) {
        select_top_k(logits, n_vocab, k, inv, cand);
    } else {
        for (int32_t i = 0; i < n_vocab; ++i) {
            cand.emplace_back(logits[i] * inv, i);
        }
    }
    std::sort(cand.begin(), cand.end(), by_logit_desc);

    const float m   = cand[0].first;
    double      sum = 0.0;
    for (const auto & c : cand) {
        const double p = std::exp(static_cast<double>(c.first - m));
        prob.push_back(p);
        sum += p;
    }

    size_t n_keep = cand.size();
    if (top_p > 0.0f && top_p < 1.0f) {
        double c = 0.0;
        for (size_t i = 0; i < n_keep; ++i) {
            c += prob[i] / sum;
            if (c >= top_p) {
                if (i + 1 < n_keep) {
                    n_keep = i + 1;
                    sum    = 0.0;
                    for (size_t j = 0; j < n_keep; ++j) {
                        sum += prob[j];
                    }
                }
                break;
            }
        }
    }

    if (min_p > 0.0f && min_p <= 1.0f && n_keep >= 2) {
        for (size_t i = 1; i < n_keep; ++i) {
            if (prob[i] < min_p) {
                n_keep = i;
                sum    = 0.0;
                for (size_t j = 0; j < n_keep; ++j) {
                    sum += prob[j];
                }
                break;
            }
        }
    }

    std::mt19937_64 gen(seed);
    const uint64_t  x         = gen();
    const double    u         = static_cast<double>(x >> 11) * 0x1.0p-53;
    const double    threshold = sum * u;
    double          c         = 0.0;
    for (size_t i = 0; i < n_keep; ++i) {
        c += prob[i];
        if (threshold <= c) {
            return cand[i].second;
        }
    }
    return cand[n_keep - 1].second;
}

bool backend_argmax_decide(uint32_t n_seq_max, int32_t n_ubatch, int32_t prefill_ubatch, std::string * message,
                           const env_rules::lookup_fn & env) {
    if (message) {
        message->clear();
    }
    if (env_rules::is_set("ORVEX_BACKEND_ARGMAX", env)) {
        return env_rules::is_non_zero("ORVEX_BACKEND_ARGMAX", env);
    }
    if (env_rules::is_non_zero("ORVEX_MTP", env)) {
        return false;
    }
    char buf[256];
    if (n_seq_max >= 2) {
        if (message) {
            std::snprintf(
                buf, sizeof(buf),
                "[serve] backend argmax OFF by default with %u sequences (ORVEX_BACKEND_ARGMAX=1 forces it)\n",
                n_seq_max);
            *message = buf;
        }
        return false;
    }
    const int32_t m = std::max(n_ubatch, prefill_ubatch);
    if (m <= 512) {
        return true;
    }
    if (message) {
        std::snprintf(buf, sizeof(buf),
                      "[serve] backend argmax OFF by default: prefill micro-batch can reach %d, and its reserve would "
                      "add a %d x n_vocab f32 tensor (ORVEX_BACKEND_ARGMAX=1 forces it)\n",
                      m, m);
        *message = buf;
    }
    return false;
}

bool gpu_engine::backend_argmax_enabled() {
    if (argmax_policy_ < 0) {
        std::string msg;
        bool        on =
            backend_argmax_decide(ctx ? llama_n_seq_max(ctx) : 1, n_ubatch_setting, prefill_ubatch_setting, &msg, env);
        // A row sampled in the library leaves no logits on the host (the
        // library does not copy them), so the logit dump and the margin lines
        // would read a stale row.
        if (on && (!spec.logit_dump.empty() || sw.log_margin)) {
            on  = false;
            msg = "[serve] backend argmax OFF: ORVEX_LOGIT_DUMP / ORVEX_LOG_MARGIN need the logits on the host\n";
        }
        if (!msg.empty()) {
            std::fputs(msg.c_str(), stderr);
        }
        argmax_policy_ = on ? 1 : 0;
    }
    return argmax_policy_ == 1;
}

void gpu_engine::install_backend_samplers(const BatchRequest & rq) {
    if (!ctx || rq.n_tokens <= 0 || !backend_argmax_enabled()) {
        return;
    }
    // The library samples at most one row per sequence with an attached chain
    // (the context's default of one output per sequence) and fails the whole
    // decode otherwise: a sequence with several logits rows in this batch is
    // detached for it and read from the host logits.
    seq_logit_rows_.assign(n_seq_max_, 0);
    for (int32_t i = 0; i < rq.n_tokens; ++i) {
        const int32_t s = rq.seq_id[i];
        if (rq.logits[i] && s >= 0 && static_cast<uint32_t>(s) < n_seq_max_) {
            seq_logit_rows_[s]++;
        }
    }
    for (int32_t i = 0; i < rq.n_tokens; ++i) {
        const int32_t s = rq.seq_id[i];
        if (!rq.logits[i] || s < 0) {
            continue;
        }
        if (backend_sampler_state.size() <= static_cast<size_t>(s)) {
            backend_sampler_state.resize(s + 1, -1);
            backend_samplers.resize(s + 1, nullptr);
        }
        int8_t &         state       = backend_sampler_state[s];
        llama_sampler *& chain       = backend_samplers[s];
        const bool       several     = static_cast<uint32_t>(s) < n_seq_max_ && seq_logit_rows_[s] > 1;
        const bool       has_temp    = several || static_cast<size_t>(i) < rq.temperature.size();
        bool             want_greedy = true;
        if (has_temp) {
            const float t = several ? 1.0f : rq.temperature[i];
            want_greedy   = !(t > 0.0f);  // 0 or less, or NaN
            if (state == (want_greedy ? 1 : 0)) {
                continue;
            }
            if (!want_greedy) {
                if (llama_set_sampler(ctx, s, nullptr)) {
                    llama_sampler_free(chain);
                    chain = nullptr;
                }
                state = 0;
                continue;
            }
        } else if (state == 1) {
            continue;
        }
        if (!chain) {
            chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
            if (!chain) {
                continue;
            }
            llama_sampler_chain_add(chain, llama_sampler_init_greedy());
        }
        state = llama_set_sampler(ctx, s, chain) ? 1 : 0;
    }
}

}  // namespace quellix
