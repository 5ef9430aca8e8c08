// pelloq run and bench on the generated models: one-shot and interactive
// turns, the timing and JSON lines, exit codes of models that are missing,
// junk, too large or split, the MoE profile files, forced experts and the
// router patch. Every run is the real program on one CPU.
#include "e2e_util.h"
#include "fixture_models.h"
#include "utf8_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The line of a turn that generation stopped at the end of the context:
// context, prompt and output tokens.
const std::regex k_context_full(
    R"(Generation stopped: the context of (\d+) tokens is full \(the prompt took (\d+), the output (\d+)\); -c sets a larger one\.\n)");

const std::regex k_timing(R"(\n(\d+) tokens in \d+\.\d\d s \(\d+\.\d\d tok/s\)\n)");

// The token count of the timing line, which must be all of text; -1 when it is
// not.
int timing_tokens(const std::string & text) {
    std::smatch m;
    return std::regex_match(text, m, k_timing) ? std::stoi(m[1]) : -1;
}

size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) {
        ++n;
    }
    return n;
}

std::string dense() {
    return fixtures::model_path("dense");
}
std::string noeog() {
    return fixtures::model_path("dense-noeog");
}
std::string moe() {
    return fixtures::model_path("moe");
}

// A safetensors file: header text, then data.
void write_safetensors(const std::string & path, const std::string & header, const std::vector<char> & data) {
    std::ofstream  out(path, std::ios::binary);
    const uint64_t n = header.size();
    out.write(reinterpret_cast<const char *>(&n), sizeof(n));
    out << header;
    out.write(data.data(), (std::streamsize) data.size());
}

std::string gate_entry(int layer, const std::string & offsets) {
    return "\"layers." + std::to_string(layer) +
           ".mlp.gate.weight\":{\"dtype\":\"F32\",\"shape\":[4,64],\"data_offsets\":[" + offsets + "]}";
}

// A copy of dense-noeog at path whose header says it was trained for a
// context of n_ctx tokens (the u32 after the key's name and type).
void noeog_trained_for(const std::string & path, uint32_t n_ctx) {
    fs::copy_file(noeog(), path, fs::copy_options::overwrite_existing);
    std::fstream      f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string       head(1 << 20, '\0');
    const std::string key = "qwen2.context_length";
    f.read(head.data(), (std::streamsize) head.size());
    const size_t at = head.find(key);
    ASSERT_NE(at, std::string::npos);
    uint32_t type = 0;
    memcpy(&type, head.data() + at + key.size(), 4);
    ASSERT_EQ(type, 4u);  // GGUF_TYPE_UINT32
    f.clear();
    f.seekp((std::streamoff)(at + key.size() + 4));
    f.write(reinterpret_cast<const char *>(&n_ctx), 4);
}

long size_kb(const std::string & path) {
    return (long) (fs::file_size(path) / 1024);
}

using RunModels = PelloqRun;

}  // namespace

TEST_F(RunModels, OneShotPrintsTextThenOnlyTheTimingLine) {
    run_result r = run({ "run", noeog(), "hello", "-n", "16", "--temp", "0" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // No library line reaches standard error: only the timing line.
    EXPECT_EQ(timing_tokens(r.err), 16) << r.err;

    // The same seed repeats the same text when sampling.
    const run_result a = run({ "run", noeog(), "hello", "-n", "12", "--seed", "7" });
    const run_result b = run({ "run", noeog(), "hello", "-n", "12", "--seed", "7" });
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);

    // Nothing asked for: nothing generated, the report still printed.
    r = run({ "run", noeog(), "hello", "-n", "0" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(timing_tokens(r.err), 0) << r.err;
    r = run({ "run", noeog(), "hello", "-n", "-5" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(timing_tokens(r.err), 0) << r.err;
}

TEST_F(RunModels, PromptsLongerThanOneBatchAreDecodedInPieces) {
    std::string prompt;
    for (int i = 0; i < 1000; ++i) {
        prompt += "word" + std::to_string(i % 50) + " ";
    }
    const run_result r = run({ "run", noeog(), prompt, "-n", "4", "--temp", "0" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(timing_tokens(r.err), 4) << r.err;

    // A prompt longer than the context asked for fails, and so does the run,
    // saying so before anything is decoded: by its bytes (more than 64 times
    // the longest token piece), or by its tokens.
    const std::regex too_long(
        R"(Error: prompt is (at least )?\d+ tokens, exceeding the context size of 64 \(raise -c, or shorten the prompt\)\n)");
    run_result small = run({ "run", noeog(), prompt, "-n", "4", "-c", "64" });
    EXPECT_EQ(small.status, 1);
    EXPECT_EQ(small.out, "");
    EXPECT_TRUE(std::regex_match(small.err, too_long)) << small.err;
    small = run({ "run", noeog(), prompt.substr(0, 400), "-n", "4", "-c", "64" });
    EXPECT_EQ(small.status, 1);
    EXPECT_TRUE(std::regex_match(small.err, too_long)) << small.err;
    EXPECT_EQ(small.err.find("at least"), std::string::npos) << small.err;
}

// What a count on the command line may allocate is bounded by the model: a
// generation length never sizes the context beyond the model's own, and a
// context beyond it must fit the memory beside the model.
TEST_F(RunModels, CountsNeverSizeTheContextBeyondTheModel) {
    const std::string small = home / "small-ctx.gguf";
    noeog_trained_for(small, 64);
    // Model, a context of 64 and the program itself; a context sized by the
    // count would take gigabytes.
    const long bound_kb = size_kb(small) + 160 * 1024;

    run_result r = run({ "run", small, "hi", "-n", "9999999", "--temp", "0", "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    std::smatch          m;
    ASSERT_TRUE(std::regex_match(r.err, m, k_context_full)) << r.err;
    EXPECT_EQ(m[1].str(), "64");
    EXPECT_EQ(std::stoi(m[2].str()) + j["eval_count"].get<int>(), 64);
    EXPECT_LT(r.peak_rss_kb, bound_kb);

    r = run({ "run", small, "hi", "-c", "2147483647" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: -c 2147483647: a context of 2147483647 tokens needs about ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" GB of memory available (the model was trained for 64 tokens)\n"), std::string::npos);
    EXPECT_LT(r.peak_rss_kb, bound_kb);

    // Beyond the trained context, where it fits: taken.
    r = run({ "run", small, "hi", "-c", "300", "-n", "100", "--temp", "0", "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["eval_count"], 100);
}

// A chat line is read up to what the context could hold: a longer one is
// refused by its bytes, naming the context size, without being kept whole or
// tokenized, and the chat goes on.
TEST_F(RunModels, ChatLinesLongerThanTheContextAreRefused) {
    const std::string huge(50u << 20, 'a');
    const run_result  r = run_input({ "run", noeog(), "-n", "3", "--temp", "0" }, huge + "\nhi\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // 50 MiB over a longest token piece of 128 bytes.
    EXPECT_NE(r.err.find("Error: prompt is at least 409600 tokens, exceeding the context size of 4096 (raise -c, or "
                         "shorten the prompt)\n"),
              std::string::npos)
        << r.err.substr(0, 500);
    // The next line gets its answer.
    EXPECT_EQ(count_of(r.out, ">>> "), 3u) << r.out.substr(0, 500);
    EXPECT_GT(r.out.size(), 3 * 4 + 2u);
    EXPECT_LT(r.peak_rss_kb, size_kb(noeog()) + 200 * 1024);

    // Within the bytes but not the tokens: refused once tokenized.
    std::string words;
    for (int i = 0; i < 200; ++i) {
        words += "word ";
    }
    const run_result t = run_input({ "run", noeog(), "-n", "3", "-c", "64" }, words + "\n");
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(
        std::regex_search(t.err, std::regex(R"(Error: prompt is \d+ tokens, exceeding the context size of 64 )")))
        << t.err;
}

TEST_F(RunModels, NoThinkAndTheTemplateChangeThePrompt) {
    const run_result plain   = run({ "run", noeog(), "hello", "-n", "6", "--temp", "0" });
    const run_result nothink = run({ "run", noeog(), "hello", "-n", "6", "--temp", "0", "--no-think" });
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(nothink.status, 0);
    EXPECT_EQ(timing_tokens(nothink.err), 6) << nothink.err;
    EXPECT_NE(plain.out, nothink.out);
}

TEST_F(RunModels, InteractiveTurnsStartAfresh) {
    const run_result r =
        run_input({ "run", noeog(), "-n", "4", "--temp", "0" }, std::string("hi\n\n/bye \nhi\n/bye\nlost\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Model loaded. Type your message (or /bye to quit).\n\n");
    // Three turns ("/bye " is a prompt), one reread after the empty line, and
    // the prompt that read "/bye": ">>> T1\n>>> >>> T2\n>>> T3\n>>> ".
    std::vector<std::string> pieces;
    for (size_t p = 0;;) {
        const size_t q = r.out.find(">>> ", p);
        pieces.push_back(r.out.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos) {
            break;
        }
        p = q + 4;
    }
    ASSERT_EQ(pieces.size(), 6u) << r.out;
    EXPECT_EQ(pieces[0], "");
    EXPECT_EQ(pieces[2], "");
    EXPECT_EQ(pieces[5], "");
    EXPECT_GT(pieces[1].size(), 1u);
    EXPECT_EQ(pieces[1].back(), '\n');
    EXPECT_EQ(pieces[4], pieces[1]) << r.out;

    // Each turn starts with an empty memory: eight turns of about 30 tokens
    // each fit a context of 64, one after the other.
    std::string eight;
    for (int i = 0; i < 8; ++i) {
        eight += "hi\n";
    }
    const run_result many = run_input({ "run", noeog(), "-n", "20", "--temp", "0", "-c", "64" }, eight);
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(many.err, "Model loaded. Type your message (or /bye to quit).\n\n");
    EXPECT_EQ(count_of(many.out, pieces[1].substr(0, pieces[1].size() - 1)), 8u) << many.out;

    // End of input ends the chat normally.
    const run_result eof = run_input({ "run", noeog(), "-n", "2" }, std::string("hi\n"));
    EXPECT_EQ(eof.status, 0);
    EXPECT_EQ(count_of(eof.out, ">>> "), 2u);
}

TEST_F(RunModels, JsonLine) {
    run_result r = run({ "run", noeog(), "hello", "-n", "5", "--temp", "0", "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(count_of(r.out, "\n"), 1u) << r.out;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_TRUE(j["content"].is_string());
    EXPECT_FALSE(j.contains("thinking"));
    EXPECT_FALSE(j.contains("tokens"));
    EXPECT_EQ(j["eval_count"], 5);
    EXPECT_TRUE(j["eval_duration_ms"].is_number());
    EXPECT_TRUE(j["tokens_per_sec"].is_number());

    r = run({ "run", noeog(), "hello", "-n", "5", "--temp", "0", "--json", "--log-prob" });
    ASSERT_EQ(r.status, 0) << r.err;
    j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["tokens"].size(), 5u);
    std::string joined;
    for (const auto & t : j["tokens"]) {
        EXPECT_TRUE(t["id"].is_number_integer());
        EXPECT_GT(t["prob"].get<double>(), 0.0);
        EXPECT_LE(t["prob"].get<double>(), 1.0);
        joined += t["text"].get<std::string>();
    }
    // The content is the tokens' text without its leading blanks.
    EXPECT_EQ(joined.substr(joined.find_first_not_of(" \n")), j["content"].get<std::string>());
}

TEST_F(RunModels, ExitCodesOfModelsThatCannotRun) {
    make_dirs(models);
    make_fixture({ "--junk", models + "/small.gguf", "--size", "500" });
    make_fixture({ "--junk", models + "/junk.gguf", "--size", "2048", "--gguf-magic" });
    make_fixture({ "--header-only", models + "/huge.gguf", "--arch", "llama", "--tensor",
                   "blk.0.attn_q.weight:1000000x1000000" });
    struct row {
        std::string name;
        int         status;
        std::string text;
    };
    const std::vector<row> rows = {
        { "nothere", 2, "Model not found: nothere\nTry: pelloq pull nothere\n" },
        { "small", 3, "Error: model file too small or corrupted (500 bytes): " + models + "/small.gguf\n" },
        { "junk", 3,
          "Error: failed to load model: " + models +
              "/junk.gguf\n"
              "  Cause: it is not a loadable GGUF file: its header is damaged or cut short\n" },
        { "huge", 4,
          "Error: not enough memory to run this model.\n"
          "Try a smaller model or a lower quantization (e.g. Q2_K, IQ2_XS).\n" },
    };
    for (const row & rw : rows) {
        SCOPED_TRACE(rw.name);
        const run_result r = run({ "run", rw.name, "hi", "-n", "2" });
        EXPECT_EQ(r.status, rw.status);
        EXPECT_EQ(r.out, "");
        // The library's own error lines may come first; ours end the output.
        ASSERT_GE(r.err.size(), rw.text.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - rw.text.size()), rw.text) << r.err;
    }
}

TEST_F(RunModels, SplitModelsLoadAndAMissingShardIsReported) {
    const std::string prefix = home / "split";
    const run_result  s      = run_program(GGUF_SPLIT_EXE, { "--split-max-tensors", "12", dense(), prefix },
                                           { { "PATH", "/usr/bin:/bin" } }, home.path());
    ASSERT_EQ(s.status, 0) << s.err;
    std::vector<std::string> shards;
    for (const auto & e : fs::directory_iterator(home.path())) {
        if (e.path().filename().string().rfind("split-", 0) == 0) {
            shards.push_back(e.path().string());
        }
    }
    std::sort(shards.begin(), shards.end());
    ASSERT_GE(shards.size(), 2u);

    const run_result whole = run({ "run", dense(), "hello", "-n", "6", "--temp", "0" });
    run_result       r     = run({ "run", shards[0], "hello", "-n", "6", "--temp", "0", "--debug" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, whole.out);
    EXPECT_NE(r.err.find("[pelloq] Split GGUF detected: " + std::to_string(shards.size()) + " shards\n"),
              std::string::npos);

    fs::remove(shards[1]);
    r = run({ "run", shards[0], "hello", "-n", "2" });
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Error: model file not found: " + shards[1] + "\n"), std::string::npos) << r.err;
}

TEST_F(RunModels, BenchPrintsItsHeaderAndTheTiming) {
    run_result r = run({ "bench", noeog(), "-n", "100", "--temp", "0.9" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Benchmarking: " + noeog() + "\nTokens:       500\n\n", 0), 0u) << r.out;
    EXPECT_EQ(timing_tokens(r.err), 500) << r.err;

    // Greedy whatever the options say: two benches give the same text.
    const run_result again = run({ "bench", noeog(), "-n", "300", "--temp", "1.5", "--seed", "-1" });
    EXPECT_EQ(timing_tokens(again.err), 300) << again.err;
    EXPECT_EQ(again.out.substr(again.out.find("\n\n") + 2, 200), r.out.substr(r.out.find("\n\n") + 2, 200));

    r = run({ "bench", "nothere" });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Model not found: nothere\n");
}

TEST_F(RunModels, MoeFrequencyAndRoutingProfiles) {
    const std::string freq = home / "freq_profile.json";
    const std::string rout = home / "routing.bin";
    run_result r = run({ "run", moe(), "hello", "-n", "6", "--temp", "0", "--profile-freq", freq, "--profile-layers",
                         rout, "--or", "1:3", "--or", "7:1", "--debug" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[override] layer 1: 1 experts overridden\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[override] layer 7: FAILED (invalid layer or expert count)\n"), std::string::npos);
    EXPECT_NE(r.err.find("[PROFILE] Writing expert routing to " + rout + "\n"), std::string::npos);
    std::smatch timing;
    ASSERT_TRUE(std::regex_search(r.err, timing, k_timing)) << r.err;
    EXPECT_EQ(timing[1].str(), "6");
    EXPECT_NE(r.err.find("[MOE] 6 tokens routed over 2 expert layers"), std::string::npos) << r.err;

    // The frequency profile: the exact layout, experts by falling frequency,
    // and forced expert 3 in every token of layer 1.
    const std::string text = read_text(freq);
    const std::regex  layout(R"(\{\n  "model": "[^"]+moe\.gguf",\n  "tp": 6,\n  "ly": \[\n)"
                              R"(    \{"l": 0, "te": \[[0-9, ]+\], "fr": \[[0-9., ]+\]\},\n)"
                              R"(    \{"l": 1, "te": \[3(, [0-9]+)*\], "fr": \[1\.0000(, [0-9.]+)*\]\}\n  \]\n\}\n)");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    // Two experts per token: the frequencies of a layer add up to 2.
    std::smatch       m;
    const std::string l0 = text.substr(text.find("\"l\": 0"));
    ASSERT_TRUE(std::regex_search(l0, m, std::regex(R"("fr": \[([0-9., ]+)\])")));
    double            sum = 0;
    std::stringstream ss(m[1].str());
    for (std::string v; std::getline(ss, v, ',');) {
        sum += std::stod(v);
    }
    EXPECT_NEAR(sum, 2.0, 0.001);

    // The routing profile: header {routers, 6}, one record of six ids per
    // router per token; layer 1's records hold expert 3.
    std::string bin = read_text(rout);
    ASSERT_EQ(bin.size(), 8u + 6 * 2 * 24) << bin.size();
    int32_t head[2];
    memcpy(head, bin.data(), 8);
    EXPECT_EQ(head[0], 2);
    EXPECT_EQ(head[1], 6);
    for (int t = 0; t < 6; ++t) {
        int32_t rec[6];
        memcpy(rec, bin.data() + 8 + (t * 2 + 1) * 24, 24);
        EXPECT_TRUE(rec[0] == 3 || rec[1] == 3) << t;
        EXPECT_EQ(rec[2], 0);
    }

    // A second run appends records without a new header.
    r = run({ "run", moe(), "hello", "-n", "3", "--temp", "0", "--profile-layers", rout, "--debug" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[PROFILE] Appending expert routing to " + rout + "\n"), std::string::npos);
    bin = read_text(rout);
    EXPECT_EQ(bin.size(), 8u + 9 * 2 * 24);
}

TEST_F(RunModels, RouterPatch) {
    const std::string patch = home / "router.safetensors";
    std::vector<char> zeros(2048, 0);
    write_safetensors(patch, "{" + gate_entry(0, "0, 1024") + "," + gate_entry(1, "1024, 2048") + "}", zeros);
    run_result r =
        run({ "run", moe(), "hello", "-n", "2", "--temp", "0", "--weight-patch", patch, "--log-entropy", "--debug" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[router-patch] layer 0: transposed [4,64] → [64,4]\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[router-patch] patched 2/2 layers\n"), std::string::npos);
    // A zero router spreads every token evenly over the experts.
    EXPECT_NE(r.err.find("avg=1.386 nats (100.0% of max=1.39) layers=2"), std::string::npos) << r.err;

    // Offsets that are negative or inverted, and data the file does not hold,
    // are skipped: nothing is written into the router.
    write_safetensors(patch, "{" + gate_entry(0, "-1024, 0") + "," + gate_entry(1, "2048, 1024") + "}", zeros);
    r = run({ "run", moe(), "hello", "-n", "2", "--weight-patch", patch, "--debug" });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[router-patch] layer 0: bad data offsets"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[router-patch] patched 0/2 layers\n"), std::string::npos);
    write_safetensors(patch, "{" + gate_entry(0, "0, 1024") + "}", std::vector<char>(100, 0));
    r = run({ "run", moe(), "hello", "-n", "2", "--weight-patch", patch, "--debug", "--log-entropy" });
    EXPECT_NE(r.err.find("[router-patch] layer 0: short read of 1024 bytes\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("(100.0% of max"), std::string::npos);

    // A header length of one MiB is refused; a missing file only loses the patch.
    write_safetensors(patch, std::string(1 << 20, ' '), {});
    r = run({ "run", moe(), "hello", "-n", "2", "--weight-patch", patch, "--debug" });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[router-patch] ERROR: invalid safetensors header size 1048576\n"), std::string::npos);
    r = run({ "run", moe(), "hello", "-n", "2", "--weight-patch", home / "none.safetensors", "--debug" });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[router-patch] ERROR: cannot open "), std::string::npos);
}

TEST_F(RunModels, CpuMoeRunsKeepTheWarmUpToken) {
    // The CPU-MoE profile warms up on the first token: it is printed and
    // counted like every other, so the text equals the plain run's.
    for (const std::string & model : { noeog(), moe() }) {
        SCOPED_TRACE(model);
        const run_result plain = run({ "run", model, "hello", "-n", "8", "--temp", "0" });
        const run_result cpu   = run({ "run", model, "hello", "-n", "8", "--temp", "0", "--cpu-offload", "--debug" });
        ASSERT_EQ(cpu.status, 0) << cpu.err;
        EXPECT_EQ(cpu.out, plain.out);
        EXPECT_NE(cpu.err.find("[CLI] --cpu-moe: overriding portfolio plan to CPU_MOE\n"), std::string::npos);
        EXPECT_NE(cpu.err.find("[PLAN] cpu-moe: experts pinned to CPU\n"), std::string::npos);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(cpu.err, m, k_timing)) << cpu.err;
        std::smatch p;
        ASSERT_TRUE(std::regex_search(plain.err, p, k_timing)) << plain.err;
        EXPECT_EQ(m[1].str(), p[1].str());
    }
}

TEST_F(RunModels, DraftModelRoadGivesThePlainText) {
    const run_result plain = run({ "run", noeog(), "hello", "-n", "10", "--temp", "0" });
    const run_result draft =
        run({ "run", noeog(), "hello", "-n", "10", "--temp", "0", "--draft", fixtures::model_path("draft") });
    ASSERT_EQ(draft.status, 0) << draft.err;
    EXPECT_EQ(draft.out, plain.out);
    EXPECT_EQ(timing_tokens(draft.err), 10) << draft.err;
}

// A token's piece can end inside a character (sampling all but uniformly over
// the vocabulary picks such pieces): what never completes comes out as
// U+FFFD, the rest whole, so every JSON line parses and plain output is valid
// UTF-8; each token's record holds what it completed.
TEST_F(RunModels, OutputIsValidUtf8WhereTokensSplitCharacters) {
    // Valid UTF-8 is what the repair leaves as it is.
    const auto valid_utf8 = [](const std::string & s) { return utf8_repaired(s) == s; };
    int        held_back  = 0;
    for (const char * seed : { "1", "2", "3" }) {
        SCOPED_TRACE(seed);
        const std::vector<std::string> args = { "run",    noeog(), "hello",   "-n", "50",      "--seed", seed,
                                                "--temp", "1000",  "--top-k", "0",  "--top-p", "1" };
        std::vector<std::string>       json = args;
        json.insert(json.end(), { "--json", "--log-prob" });
        const run_result r = run(json);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(valid_utf8(r.out));
        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
        std::string joined;
        for (const auto & t : j["tokens"]) {
            held_back += t["text"] == "";
            joined += t["text"].get<std::string>();
        }
        EXPECT_EQ(j["tokens"].size(), 50u);
        EXPECT_NE(joined.find(j["content"].get<std::string>()), std::string::npos);

        const run_result plain = run(args);
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_TRUE(valid_utf8(plain.out));
        EXPECT_NE(plain.out.find(j["content"].get<std::string>()), std::string::npos);
    }
    EXPECT_GT(held_back, 0) << "no run split a character: the test shows nothing";
}

// -c sets the run's context, whatever the plan proposes: a prompt that cannot
// fit it is refused, and generation that reaches its end stops there and
// says so.
TEST_F(RunModels, TheContextAskedForHoldsAndItsEndStopsTheRun) {
    run_result r = run({ "run", fixtures::model_path("deep"), "hi", "-c", "8", "-n", "200", "--json" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(Error: prompt is \d+ tokens, exceeding the context size of 8 )"
                                                   R"(\(raise -c, or shorten the prompt\)\n)")))
        << r.err;

    r = run({ "run", noeog(), "hi", "-c", "32", "-n", "200", "--temp", "0", "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, k_context_full)) << r.err;
    EXPECT_EQ(m[1].str(), "32");
    const int generated = nlohmann::json::parse(r.out)["eval_count"];
    EXPECT_EQ(std::stoi(m[2].str()) + generated, 32);
    EXPECT_EQ(std::stoi(m[3].str()), generated);

    // Plain output: the text, then the line, then the timing.
    r = run({ "run", noeog(), "hi", "-c", "32", "-n", "200", "--temp", "0" });
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t line = r.err.find("Generation stopped: the context of 32 tokens is full");
    ASSERT_NE(line, std::string::npos) << r.err;
    EXPECT_EQ(timing_tokens(r.err.substr(r.err.find('\n', line) + 1)), generated) << r.err;

    // A chat stops every turn at the end, and goes on.
    r = run_input({ "run", noeog(), "-c", "32", "-n", "200", "--temp", "0" }, std::string("hi\nhi\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.err, "Generation stopped: the context of 32 tokens is full"), 2u) << r.err;

    // Larger than the model was trained for, and fitting the memory: taken
    // (nothing stops before -n).
    r = run({ "run", noeog(), "hi", "-c", "100000", "-n", "20", "--temp", "0", "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(nlohmann::json::parse(r.out)["eval_count"], 20);
}
