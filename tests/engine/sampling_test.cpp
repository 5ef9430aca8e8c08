// Host sampler and the backend-argmax policy.
#include "sampling.h"
#include "spec_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using quellix::sample_host;

// The published MT19937-64 (Matsumoto and Nishimura), written out so the draw
// is checked against the reference rather than against the same library call.
class mt64_reference {
  public:
    // The loop counts with idx_ itself, which leaves it at 312, so the first call to next()
    // refills the block before it reads a word.
    explicit mt64_reference(uint64_t seed) {
        mt_[0] = seed;
        for (idx_ = 1; idx_ < kNN; ++idx_) {
            mt_[idx_] = 6364136223846793005ULL * (mt_[idx_ - 1] ^ (mt_[idx_ - 1] >> 62)) + idx_;
        }
    }
    uint64_t next() {
        static const uint64_t mag01[2] = { 0ULL, 0xB5026F5AA96619E9ULL };
        const uint64_t        UM = 0xFFFFFFFF80000000ULL, LM = 0x7FFFFFFFULL;
        uint64_t              x;
        if (idx_ >= kNN) {
            int i;
            // The refill works in place and must run upwards. The first 156 words take their
            // partner from i + 156, which still holds the previous block; from word 156 on it is i
            // - 156, already rewritten in this pass.
            for (i = 0; i < kNN - kMM; ++i) {
                x      = (mt_[i] & UM) | (mt_[i + 1] & LM);
                mt_[i] = mt_[i + kMM] ^ (x >> 1) ^ mag01[x & 1ULL];
            }
            for (; i < kNN - 1; ++i) {
                x      = (mt_[i] & UM) | (mt_[i + 1] & LM);
                mt_[i] = mt_[i + (kMM - kNN)] ^ (x >> 1) ^ mag01[x & 1ULL];
            }
            x            = (mt_[kNN - 1] & UM) | (mt_[0] & LM);
            mt_[kNN - 1] = mt_[kMM - 1] ^ (x >> 1) ^ mag01[x & 1ULL];
            idx_         = 0;
        }
        x = mt_[idx_++];
        x ^= (x >> 29) & 0x5555555555555555ULL;
        x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
        x ^= (x << 37) & 0xFFF7EEE000000000ULL;
        x ^= (x >> 43);
        return x;
    }

  private:
    static constexpr int kNN = 312, kMM = 156;
    uint64_t             mt_[kNN];
    int                  idx_;
};

// The C++ standard gives this number as the 10000th output of std::mt19937_64 with its default
// seed 5489. Reaching it takes 33 refills, so the refill is checked as well as the seeding.
TEST(MtReference, PublishedCheckValue) {
    mt64_reference r(5489);
    uint64_t       x = 0;
    for (int i = 0; i < 10000; ++i) {
        x = r.next();
    }
    EXPECT_EQ(x, 9981545732273789042ULL);
}

std::set<int32_t> tokens_over_seeds(const std::vector<float> & logits, int32_t top_k, float temp, float top_p,
                                    float min_p, int n_seeds = 400) {
    std::set<int32_t> seen;
    for (int s = 0; s < n_seeds; ++s) {
        seen.insert(
            sample_host(logits.data(), (int32_t) logits.size(), top_k, 1000003ULL * s + 17, temp, top_p, min_p));
    }
    return seen;
}

TEST(SampleHost, GreedyCases) {
    // Tokens 3 and 7 tie for the largest value, so expecting 3 also fixes the tie rule: the lowest
    // index wins.
    std::vector<float> l(10, 0.0f);
    l[7]            = 5.0f;
    l[3]            = 5.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        float   temp;
        int32_t top_k;
    };
    // Zero, tiny, negative and NaN temperatures must give the greedy token whatever the seed, and
    // so must top_k 1 at temperature 0.8.
    for (const row r :
         { row{ 0.0f, 40 }, row{ 1e-7f, 40 }, row{ 1e-7f, 0 }, row{ -1.0f, 5 }, row{ nan, 40 }, row{ 0.8f, 1 } }) {
        for (uint64_t seed : { 0ULL, 1ULL, 0xdeadbeefULL }) {
            EXPECT_EQ(sample_host(l.data(), 10, r.top_k, seed, r.temp, 0.95f, 0.05f), 3)
                << "temp " << r.temp << " top_k " << r.top_k;
        }
    }
    const float one = 2.0f;
    EXPECT_EQ(sample_host(&one, 1, 40, 9, 0.0f, 1.0f, 0.0f), 0);
    EXPECT_EQ(sample_host(&one, 1, 40, 9, 0.8f, 1.0f, 0.0f), 0);
    // With no logits the count has to be tested before the null pointer is read. The result 0
    // looks the same as a real token 0.
    EXPECT_EQ(sample_host(nullptr, 0, 40, 9, 0.8f, 1.0f, 0.0f), 0);
    EXPECT_EQ(sample_host(nullptr, -3, 1, 9, 0.0f, 1.0f, 0.0f), 0);
}

// Cuts that keep or drop candidates, seen over many seeds on near-flat logits.
TEST(SampleHost, CutTable) {
    const std::vector<float> flat4 = { 0.0f, 0.1f, 0.2f, 0.3f };
    // Probabilities 0.5, 0.3, 0.2 at temperature 1 (sorted: 0, 1, 2).
    const std::vector<float> p532 = { std::log(0.5f), std::log(0.3f), std::log(0.2f) };
    const std::vector<float> tie  = { 1.0f, 1.0f, 0.0f, -1.0f };
    struct row {
        const char *               name;
        const std::vector<float> * logits;
        int32_t                    top_k;
        float                      top_p, min_p;
        std::set<int32_t>          expect;
    };
    // With top_p 0.6 the running sum goes 0.5, 0.8: token 1 crosses the limit and is still kept,
    // token 2 is dropped. min_p is measured against the largest probability: at 0.5 the ratios 0.6
    // and 0.4 keep token 1 and drop token 2. In the last row top_p 0.4 already leaves token 0
    // alone.
    const row rows[] = {
        { "top_k 0: no cut", &flat4, 0, 1.0f, 0.0f, { 0, 1, 2, 3 } },
        { "top_k negative: no cut", &flat4, -4, 1.0f, 0.0f, { 0, 1, 2, 3 } },
        { "top_k above n_vocab: no cut", &flat4, 99, 1.0f, 0.0f, { 0, 1, 2, 3 } },
        { "top_k 2 keeps the two largest", &flat4, 2, 1.0f, 0.0f, { 2, 3 } },
        { "top_p 0: no cut", &flat4, 0, 0.0f, 0.0f, { 0, 1, 2, 3 } },
        { "top_p 1: no cut", &flat4, 0, 1.0f, 0.0f, { 0, 1, 2, 3 } },
        { "top_p keeps the crossing candidate", &p532, 0, 0.6f, 0.0f, { 0, 1 } },
        { "min_p 0: no cut", &p532, 0, 1.0f, 0.0f, { 0, 1, 2 } },
        { "min_p above 1: no cut", &p532, 0, 1.0f, 1.5f, { 0, 1, 2 } },
        { "min_p cuts below the ratio", &p532, 0, 1.0f, 0.5f, { 0, 1 } },
        { "min_p 1 keeps the maxima only", &tie, 0, 1.0f, 1.0f, { 0, 1 } },
        { "min_p with a single candidate left", &p532, 0, 0.4f, 1.0f, { 0 } },
    };
    for (const row & r : rows) {
        EXPECT_EQ(tokens_over_seeds(*r.logits, r.top_k, 1.0f, r.top_p, r.min_p), r.expect) << r.name;
    }
}

TEST(SampleHost, TopPCrossingCandidateWhateverTheSeed) {
    // The probabilities are 0.25 and 0.75, so token 1 crosses top_p 0.5 by itself. Without the
    // cut, token 0 would turn up for about 50 of the 200 seeds.
    const std::vector<float> l = { 0.0f, std::log(3.0f) };
    for (uint64_t seed = 0; seed < 200; ++seed) {
        ASSERT_EQ(sample_host(l.data(), 2, 40, seed, 1.0f, 0.5f, 0.0f), 1);
    }
}

// The draw is the first MT19937-64 output mapped to [0, 1) over the kept
// probabilities, so it can be predicted exactly.
TEST(SampleHost, DrawMatchesReferenceGenerator) {
    // Sorted candidates: 3 (p 1), 2 (0.75), 1 (0.5), 0 (0.25); total 2.5.
    const std::vector<float> l       = { std::log(1.0f), std::log(2.0f), std::log(3.0f), std::log(4.0f) };
    const int32_t            order[] = { 3, 2, 1, 0 };
    const double             p[]     = { 1.0, 0.75, 0.5, 0.25 };
    std::set<int32_t>        seen;
    for (uint64_t seed :
         { 0ULL, 1ULL, 42ULL, 5489ULL, 0x9e3779b97f4a7c15ULL, ~0ULL, 123456789ULL, 77ULL, 1ULL << 40 }) {
        mt64_reference ref(seed);
        // The top 53 bits fit a double exactly, so u stays below 1; converting all 64 bits could
        // round up to 1.
        const double   u    = (double) (ref.next() >> 11) * 0x1.0p-53;
        const double   t    = 2.5 * u;
        double         c    = 0.0;
        int32_t        want = order[3];
        for (int i = 0; i < 4; ++i) {
            c += p[i];
            // For u = 0.5, t is 1.25: the sum 1.0 falls short and 1.75 reaches it, so token 2 is
            // wanted.
            if (t <= c) {
                want = order[i];
                break;
            }
        }
        const int32_t got = sample_host(l.data(), 4, 0, seed, 1.0f, 1.0f, 0.0f);
        EXPECT_EQ(got, want) << "seed " << seed;
        EXPECT_EQ(sample_host(l.data(), 4, 0, seed, 1.0f, 1.0f, 0.0f), got) << "repeatable";
        seen.insert(got);
    }
    EXPECT_GT(seen.size(), 1u) << "changing the seed changes the token";
}

// The partial selection of top-k against the whole row sorted, on rows the
// size of a real vocabulary: same token for every cut and seed.
TEST(SampleHost, TopKSelectionMatchesAFullSort) {
    std::mt19937                    rng(3);
    std::normal_distribution<float> dist(0.0f, 4.0f);
    std::vector<float>              l(151936);
    for (float & x : l) {
        x = dist(rng);
    }
    std::vector<std::pair<float, int32_t>> sorted;
    // Computes the expected token the plain way, from a fully sorted row. It reads sorted by
    // reference, with the temperature already applied, and needs top_k between 1 and the row's
    // length.
    auto reference = [&](int32_t top_k, uint64_t seed, float temp, float top_p, float min_p) {
        std::vector<std::pair<float, int32_t>> c(sorted.begin(), sorted.begin() + top_k);
        std::vector<double>                    p;
        double                                 sum = 0;
        for (auto & x : c) {
            // Subtracting the largest value before exp keeps the results at 1 or below, so they
            // cannot overflow, and makes p[0] exactly 1.
            p.push_back(std::exp((double) (x.first - c[0].first)));
            sum += p.back();
        }
        size_t n = c.size();
        if (top_p > 0 && top_p < 1) {
            double acc = 0;
            for (size_t i = 0; i < n; ++i) {
                acc += p[i] / sum;
                if (acc >= top_p) {
                    n = i + 1;
                    break;
                }
            }
        }
        // Since p[0] is 1, p[i] is already the ratio to the maximum. The loop starts at 1 so the
        // maximum survives, and the descending order lets the first miss end the list.
        if (min_p > 0 && min_p <= 1) {
            for (size_t i = 1; i < n; ++i) {
                if (p[i] < min_p) {
                    n = i;
                    break;
                }
            }
        }
        // The draw covers only what the cuts left, so the total is taken again; the old one would
        // put some draws past the last candidate.
        sum = 0;
        for (size_t i = 0; i < n; ++i) {
            sum += p[i];
        }
        const double t   = sum * ((double) (mt64_reference(seed).next() >> 11) * 0x1.0p-53);
        double       acc = 0;
        for (size_t i = 0; i < n; ++i) {
            acc += p[i];
            if (t <= acc) {
                return c[i].second;
            }
        }
        return c[n - 1].second;
    };
    for (float temp : { 0.7f, 1.5f, 4.0f }) {
        sorted.clear();
        for (int32_t i = 0; i < (int32_t) l.size(); ++i) {
            // Multiplying by the float reciprocal can round differently from dividing by temp, and
            // a last-bit change may move a draw to another token.
            sorted.emplace_back(l[i] * (1.0f / temp), i);
        }
        // Equal values keep their ascending token order, so a tie at the top-k edge goes to the
        // lowest index.
        std::stable_sort(sorted.begin(), sorted.end(), [](auto & a, auto & b) { return a.first > b.first; });
        for (int32_t k : { 2, 40, 100, 5000 }) {
            for (uint64_t seed = 0; seed < 12; ++seed) {
                // The twelve seeds mix the cuts: 0, 3 and 6 have neither, 9 has min_p alone, 1 and
                // 5 have both, and the rest have top_p alone.
                const float top_p = seed % 3 == 0 ? 1.0f : 0.9f;
                const float min_p = seed % 4 == 1 ? 0.05f : 0.0f;
                ASSERT_EQ(sample_host(l.data(), (int32_t) l.size(), k, seed, temp, top_p, min_p),
                          reference(k, seed, temp, top_p, min_p))
                    << "top_k " << k << " temp " << temp << " seed " << seed;
            }
        }
    }
}

TEST(SampleHost, ArgmaxTakesTheLowestIndexAndSkipsNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        std::vector<float> v;
        int32_t            want;
    };
    // A NaN loses every comparison: at index 1 it is passed over, but at index 0 nothing beats it
    // and the result is 0.
    const row rows[] = {
        { { 1.0f, 3.0f, 2.0f, 3.0f }, 1 },
        { { 1.0f, nan, 2.0f, 2.0f }, 2 },
        { { nan, 5.0f, 6.0f }, 0 },
        { { -1e30f, -1e30f }, 0 },
        { { 4.0f }, 0 },
        { {}, 0 },
    };
    for (const row & r : rows) {
        EXPECT_EQ(quellix::argmax_lowest(r.v.data(), (int32_t) r.v.size()), r.want);
    }
}

TEST(SampleHost, ExtremeLogitsStayInRange) {
    const float                           inf   = std::numeric_limits<float>::infinity();
    // Subtracting equal infinities gives NaN, so shifting by the largest logit breaks down in the
    // first two cases. The test asks only for a valid index, not for a particular token.
    const std::vector<std::vector<float>> cases = {
        { -inf, -inf, -inf },
        { inf, 0.0f, 1.0f },
        { std::nanf(""), 1.0f, 2.0f },
        { -inf, 3.0f, -inf },
    };
    for (const auto & l : cases) {
        for (uint64_t seed = 0; seed < 20; ++seed) {
            const int32_t t = sample_host(l.data(), 3, 0, seed, 0.7f, 0.9f, 0.05f);
            EXPECT_GE(t, 0);
            EXPECT_LT(t, 3);
        }
    }
}

TEST(BackendArgmax, PolicyTable) {
    struct row {
        std::map<std::string, std::string> env;
        uint32_t                           n_seq;
        int32_t                            ubatch, prefill;
        bool                               on;
        std::string                        message;
    };
    const std::string seq_msg =
        "[serve] backend argmax OFF by default with 2 sequences (ORVEX_BACKEND_ARGMAX=1 forces it)\n";
    const std::string ub_msg =
        "[serve] backend argmax OFF by default: prefill micro-batch can reach 2048, and its reserve would add a 2048 "
        "x n_vocab f32 tensor (ORVEX_BACKEND_ARGMAX=1 forces it)\n";
    // ORVEX_BACKEND_ARGMAX set to 1 wins even with 4 sequences and sizes of 4096. Without it,
    // ORVEX_MTP turns the feature off for "1" but not for "yes". The larger of ubatch and prefill
    // counts: 512 with 2048 gives the 2048 message. Only the refusals by default print one.
    const row rows[] = {
        { { { "ORVEX_BACKEND_ARGMAX", "0" } }, 1, 256, 0, false, "" },
        { { { "ORVEX_BACKEND_ARGMAX", "1" } }, 4, 4096, 4096, true, "" },
        { { { "ORVEX_BACKEND_ARGMAX", "x" }, { "ORVEX_MTP", "0" } }, 1, 256, 0, false, "" },
        { { { "ORVEX_MTP", "1" } }, 1, 256, 0, false, "" },
        { { { "ORVEX_MTP", "yes" } }, 1, 256, 0, true, "" },
        { {}, 2, 256, 0, false, seq_msg },
        { {}, 1, 512, 0, true, "" },
        { {}, 1, 512, 2048, false, ub_msg },
        { {}, 1, 2048, 0, false, ub_msg },
    };
    for (const row & r : rows) {
        // A silent decision must clear the message, which the starting value "stale" brings out.
        std::string msg = "stale";
        EXPECT_EQ(quellix::backend_argmax_decide(r.n_seq, r.ubatch, r.prefill, &msg, quellix::map_lookup(r.env)), r.on);
        EXPECT_EQ(msg, r.message);
    }
}

}  // namespace
