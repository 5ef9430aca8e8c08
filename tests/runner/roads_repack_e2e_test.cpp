// pelloq run's draft-model and layer-skip roads on a K-quant model whose
// weights the library repacks for the CPU (Q4_K_M): greedy text equal to the
// plain road's, and the --debug line that says how the verify rows are
// computed. The models are small random llamas written for the test.
#include "e2e_util.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class RepackedRoads : public PelloqRun {
  protected:
    // A 4-layer small random llama quantised to Q4_K_M (its q4_K weights are
    // repacked when loaded).
    std::string q4_k_m(uint64_t seed) {
        make_dirs(models);
        const std::string f16 = models + "/small-" + std::to_string(seed) + "-f16.gguf";
        const std::string out = models + "/small-" + std::to_string(seed) + "-q4_k_m.gguf";
        make_fixture({ "--small-random", f16, "--layers", "4", "--threads", "2", "--seed", std::to_string(seed) });
        llama_model_quantize_params qp = llama_model_quantize_default_params();
        qp.ftype                       = LLAMA_FTYPE_MOSTLY_Q4_K_M;
        qp.nthread                     = 2;
        EXPECT_EQ(llama_model_quantize(f16.c_str(), out.c_str(), &qp), 0u);
        std::remove(f16.c_str());
        return out;
    }
};

}  // namespace

TEST_F(RepackedRoads, DraftAndLayerSkipGiveThePlainText) {
    llama_backend_init();
    const std::string target  = q4_k_m(5);
    const std::string drafter = q4_k_m(6);
    for (const char * prompt : { "The quick brown fox", "1, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2, 3," }) {
        const std::vector<std::string> base  = { "run", target, prompt, "-n", "120", "--temp", "0", "-t", "1" };
        const run_result               plain = run(base);
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_GT(plain.out.size(), 1u);
        const struct {
            std::vector<std::string> extra;
            const char *             line;
        } roads[] = {
            { { "--draft", drafter, "--draft-n", "6" }, "[draft] verify rows computed as the plain road's" },
            { { "--ds", "2" }, "[self-spec] verify rows computed as the plain road's" },
        };
        for (const auto & road : roads) {
            std::vector<std::string> a = base;
            a.insert(a.end(), road.extra.begin(), road.extra.end());
            a.push_back("--debug");
            const run_result r = run(a);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, plain.out) << road.extra[0] << " on \"" << prompt << "\"";
            EXPECT_NE(r.err.find(road.line), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("(repacked q4_K, 3 rows per decode)"), std::string::npos) << r.err;
        }
    }
    llama_backend_free();
}
