// The pelloq program end to end: usage, version and error texts, the
// architecture check of `run`, and info, list, show and rm, each run in a
// temporary HOME. Files with metadata of unusual types are written with the
// gguf writer here; the fixture tool has no switch for them.
#include "e2e_util.h"
#include "gguf_builder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Starts the program with chosen arguments in a temporary home and compares exit status, output
// and error text with what is expected, often to the byte. Tests first lay out model files, links
// or an Ollama store, then run commands and look at the folder again where files may have been
// removed. Large models are small files stretched to the wanted size, and header-only ones stand
// for models that can be described but not loaded. The digest here is shared by tests that need
// one store blob whose content does not have to match its hash.
const std::string k_blob_digest = "sha256:" + std::string(64, 'e');

std::string golden_usage() {
    return read_text(VANTREL_TEST_DATA_DIR "/usage.golden");
}

// Builds the start of a `list` line: three padded columns, each followed by a space, 35 + 1 + 10 +
// 1 + 10 + 1 = 58 characters when the values fit. The last column is left to the caller. The
// widths are minimums, so a longer value shifts the rest instead of being cut to its column.
std::string row(const std::string & name, const std::string & size, const std::string & quant) {
    char buf[256];
    snprintf(buf, sizeof(buf), "%-35s %10s %10s ", name.c_str(), size.c_str(), quant.c_str());
    return buf;
}

class Pelloq : public PelloqRun {
  protected:
    std::string ollama_manifest(const std::string & model, const std::string & tag) const {
        return home /
               (".ollama/models/manifests/" + std::string(k_ollama_registry_host) + "/library/" + model + "/" + tag);
    }
    // Index 6 is the colon after "sha256", so "sha256:ee" becomes "sha256-ee". The digest must
    // therefore start with that prefix.
    std::string ollama_blob(const std::string & digest) const {
        std::string d = digest;
        d[6]          = '-';
        return home / (".ollama/models/blobs/" + d);
    }
    // Writes the manifest alone. A test that wants a complete model has to create the blob too,
    // and one that wants a broken entry leaves it out.
    void ollama_model(const std::string & model, const std::string & tag, const std::string & digest) {
        write_text(ollama_manifest(model, tag),
                   R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":")" + digest + "\"}]}");
    }
};

}  // namespace

TEST_F(Pelloq, UsageAndVersionTexts) {
    const std::string usage = golden_usage();
    ASSERT_FALSE(usage.empty());
    // Asking for help wins over other errors: the last case carries `--mode x`, which the next
    // test sees refused, yet it still prints the usage with status 0. No arguments at all count as
    // asking for help.
    for (const std::vector<std::string> & args : std::vector<std::vector<std::string>>{
             {}, { "help" }, { "-h" }, { "--help" }, { "version", "-h" }, { "run", "m", "--help", "--mode", "x" } }) {
        const run_result r = run(args, PELLOQ_EXE);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
#if defined(__linux__) && defined(__x86_64__)
    const std::string long_version = "pelloq v1.0.0 (linux-x64, built Nov 30 2026)\n";
#else
    // On other platforms the expected text comes from the program itself, so there the loop checks
    // that both spellings agree rather than what they say.
    const std::string long_version = run({ "version" }, PELLOQ_EXE).out;
#endif
    for (const char * word : { "version", "--version" }) {
        const run_result r = run({ word }, PELLOQ_EXE);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, long_version);
    }
    EXPECT_EQ(run({ "-v" }, PELLOQ_EXE).out, "Pelloq v1.0.0\n");
}

TEST_F(Pelloq, OptionErrorsEndBeforeTheCommand) {
    run_result r = run({ "info", "--mode", "x" }, PELLOQ_EXE);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--mode: x"), std::string::npos) << r.err;

    r = run({ "list", "--offload-mode", "eager" }, PELLOQ_EXE);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unknown --offload-mode: eager\n");

    // Numbers out of range, not numbers, or missing: one line naming the
    // option, exit 1, before any command looks at a model (a model that
    // exists and one that does not answer alike).
    make_dirs(models);
    write_text(models + "/here.gguf", "x");
    // The existing and the missing name must give the same kind of error. Were a model looked up
    // first, "nothere" would end in a not-found report instead of the option error.
    const std::vector<std::vector<std::string>> refused = {
        { "run", "here", "hi", "-n", "99999999999" },
        { "run", "nothere", "hi", "-n", "abc" },
        { "here", "hi", "-n" },
        { "serve", "--port", "99999" },
        { "train", "here", "--rank", "0" },
        { "train-full", "here", "--lr", "nan" },
        { "bench", "here", "-c", "-1" },
        { "show", "here", "--epochs", "-5" },
    };
    for (const auto & args : refused) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Counting newlines proves that neither a usage text nor a second error follows the
        // message.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // With a value present the option is the last argument but one: `serve --port 99999`
        // expects "Invalid --port: ". In the case that ends in `-n` that place holds "hi", so the
        // second form, "Missing value for -n", is the one that matches.
        EXPECT_TRUE(r.err.rfind("Invalid " + args[args.size() - 2] + ": ", 0) == 0 ||
                    r.err == "Missing value for " + args.back() + "\n")
            << r.err;
    }
}

TEST_F(Pelloq, UnknownCommand) {
    const run_result r = run({ "nosuchthing", "hello" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unknown command: nosuchthing\n");
    // The usage goes to standard output and the error to standard error, so the two can be
    // compared separately.
    EXPECT_EQ(r.out, golden_usage());
}

TEST_F(Pelloq, CommandsWithoutTheirModel) {
    struct row {
        std::vector<std::string> args;
        std::string              err;
    };
    // Options and their values do not count as the model: `run -n 5` and `pull --quant q8_0` still
    // lack one. The `remove` spelling answers with the usage line of `rm`.
    const std::vector<row> rows = {
        { { "show" }, "Usage: pelloq show <model>\n" },
        { { "rm", "--json" }, "Usage: pelloq rm <model>\n" },
        { { "remove" }, "Usage: pelloq rm <model>\n" },
        { { "rm", "" }, "Usage: pelloq rm <model>\n" },  // an empty name would match every model
        { { "pull", "--quant", "q8_0" }, "Usage: pelloq pull <model>\n" },
        { { "run", "-n", "5" }, "Usage: pelloq run <model> [prompt]\n" },
        { { "bench" }, "Usage: pelloq bench <model>\n" },
    };
    make_dirs(models);
    write_text(models + "/keep.gguf", "x");
    for (const row & r : rows) {
        SCOPED_TRACE(r.args[0]);
        const run_result res = run(r.args);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.out, "");
    }
    // The file must outlive the `rm` cases above, the one with the empty name above all.
    EXPECT_TRUE(fs::exists(models + "/keep.gguf"));
}

TEST_F(Pelloq, RunReportsAnUnsupportedArchitecture) {
    odd_model("odd-llama.gguf", k_llama8_tensors);
    run_result r = run({ "run", "odd-llama", "hi" });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole report is compared, blank lines and indentation included. Its 16 tensors are the
    // eight names of the list in each of the two layers, the same doubling that the loop below
    // computes for its own lists.
    EXPECT_EQ(r.err, "\n"
                     "  Architecture 'notyetknown' is not yet supported by Orvex Engine.\n"
                     "\n"
                     "  Model:     Odd\n"
                     "  Layers:    2\n"
                     "  Embedding: 64\n"
                     "  Heads:     4\n"
                     "  Tensors:   16\n"
                     "\n"
                     "  Tensor patterns match 'llama' (100% similarity).\n"
                     "  Try: pelloq run odd-llama --arch-override llama\n"
                     "\n");

    struct row {
        std::vector<std::string> blk0;
        std::string              match;  // "" = no match lines
    };
    // The rows step down to where a match is no longer reported. Five of the seven names in the
    // first row are 71%, which is still shown; four of seven would be 57%, and that row expects no
    // match lines. The last row shares no name with the others.
    const std::vector<row> rows = {
        { { "attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down" },
          "'qwen2' (100% similarity)" },
        { { "attn_q", "attn_k", "attn_v", "attn_output", "ffn_up" }, "'qwen2' (71% similarity)" },
        { { "attn_q", "attn_k", "attn_v", "attn_output" }, "" },
        { { "ssm_in" }, "" },
    };
    for (const row & rw : rows) {
        SCOPED_TRACE(rw.blk0.size());
        odd_model("case.gguf", rw.blk0);
        // The model is given by path here, and the same file is written anew for each row.
        r = run({ "run", models + "/case.gguf" });
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("  Tensors:   " + std::to_string(2 * rw.blk0.size()) + "\n"), std::string::npos);
        if (rw.match.empty()) {
            EXPECT_EQ(r.err.find("Tensor patterns match"), std::string::npos) << r.err;
            // Without a match there is no architecture to propose, so the suggestion line has to
            // be absent as well.
            EXPECT_EQ(r.err.find("Try:"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find("  Tensor patterns match " + rw.match + ".\n"), std::string::npos) << r.err;
        }
    }
}

TEST_F(Pelloq, ArchitectureCheckOnlyOnRunWithoutOverride) {
    odd_model("odd-llama.gguf", k_llama8_tensors);
    make_fixture(
        { "--header-only", models + "/plain-llama.gguf", "--arch", "llama", "--tensor", "blk.0.attn_q.weight" });
    // This file has no architecture key at all, which must not be reported as an unsupported
    // architecture.
    make_fixture({ "--header-only", models + "/no-arch.gguf", "--tensor", "blk.0.attn_q.weight" });

    // The cases pass the check for different reasons: an override, the bare form, a known
    // architecture and a missing one. Exit 3 shows that the load was reached, where the check
    // would have ended with 2.
    for (const std::vector<std::string> & args :
         std::vector<std::vector<std::string>>{ { "run", "odd-llama", "--arch-override", "x" },
                                                { "odd-llama", "hi" },  // the bare-model form checks nothing
                                                { "run", "plain-llama" },
                                                { "run", "no-arch" } }) {
        SCOPED_TRACE(args[1]);
        const run_result r = run(args);
        // The header-only files reach the model load, which fails.
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err.find("is not yet supported"), std::string::npos) << r.err;
    }
    // A name that resolves to nothing is checked by nobody: the run reports it.
    const run_result r = run({ "run", "not-there" });
    // The status is 2 here as for an unsupported architecture, so it takes the text to tell the
    // two apart.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Model not found: not-there\nTry: pelloq pull not-there\n");
}

TEST_F(Pelloq, Show) {
    make_dirs(models);
    make_fixture({ "--header-only", models + "/tiny-moe.gguf", "--arch", "qwen3moe", "--str", "general.name=Tiny MoE",
                   "--u32", "qwen3moe.block_count=2", "--u32", "qwen3moe.embedding_length=64", "--u32",
                   "qwen3moe.attention.head_count=4", "--u32", "qwen3moe.expert_count=8", "--u32",
                   "qwen3moe.expert_used_count=2", "--u32", "qwen3moe.context_length=4096" });
    // The file is stretched after the header is written, so the metadata at its start stays
    // readable. 2500000000 bytes print as 2.5 GB because sizes count in powers of ten.
    fs::resize_file(models + "/tiny-moe.gguf", 2500000000ull);

    // "tiny" is enough as a name because just one model in the folder begins with it.
    run_result r = run({ "show", "tiny" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Name:          Tiny MoE\n"
                     "Architecture:  qwen3moe\n"
                     "Layers:        2\n"
                     "Embedding:     64\n"
                     "Heads:         4\n"
                     "Experts:       8 routed (2 active)\n"
                     "Context:       4096 tokens\n"
                     "Size:          2.5 GB\n"
                     "Location:      " +
                         models + "/tiny-moe.gguf\n");

    // This file lies outside the models folder and is therefore given by path. It has no name key,
    // for which `show` prints a question mark.
    make_fixture({ "--header-only", home / "dense.gguf", "--arch", "llama", "--u32", "llama.block_count=3" });
    r = run({ "show", home / "dense.gguf" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Experts:"), std::string::npos);
    EXPECT_NE(r.out.find("Name:          ?\n"), std::string::npos);

    make_fixture({ "--header-only", home / "unused.gguf", "--arch", "x", "--u32", "x.expert_count=4" });
    // Without a used count the part in brackets is dropped. Having "Context:" in the searched text
    // proves that nothing follows "4 routed" on its line.
    EXPECT_NE(run({ "show", home / "unused.gguf" }).out.find("Experts:       4 routed\nContext:"), std::string::npos);

    // metadata of other types reads as missing (the fixture tool writes no such keys)
    gguf_builder odd;
    // The layer count is an array and the context length a 64-bit number, while the fixtures above
    // store both as 32-bit values. Both must print as 0 and leave the status at 0.
    odd.str("general.architecture", "llama").arr_u32("llama.block_count", { 1, 2 }).u64("llama.context_length", 9);
    ASSERT_TRUE(odd.write(home / "odd.gguf"));
    r = run({ "show", home / "odd.gguf" });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Layers:        0\n"), std::string::npos);
    EXPECT_NE(r.out.find("Context:       0 tokens\n"), std::string::npos);

    r = run({ "show", "nope" });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Model not found: nope\nTry: pelloq pull nope\n");

    // The name resolves but the content is no model, so the status is 1 with a read error, unlike
    // the 2 of a name that is not found.
    make_fixture({ "--junk", models + "/junk.gguf", "--size", "1000" });
    r = run({ "show", "junk" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to read GGUF: " + models + "/junk.gguf\n"), std::string::npos) << r.err;
}

// Text from a file (its metadata, its name) reaches the terminal with its
// control characters escaped: no title change, no cleared screen, no forged
// line, on show, run's reports, the bare-model form's load failure, list
// (an Ollama store entry it skips included) and rm.
TEST_F(Pelloq, TextFromFilesReachesTheTerminalEscaped) {
    const std::string hostile = "\x1b]0;TITLE\x07\x1b[2J\x1b[31m\nFAKE: line\xc2\x9b";
    const std::string shown   = "\\x1b]0;TITLE\\x07\\x1b[2J\\x1b[31m\\nFAKE: line\\u009b";
    make_dirs(models);
    const std::string file = models + "/evil\x1b[2J.gguf";
    gguf_builder      b;
    b.str("general.architecture", "arch" + hostile)
        .str("general.name", "name" + hostile)
        .block_tensors(0, { "attn_q" });
    ASSERT_TRUE(b.write(file, 4096));
    fs::create_symlink("evil\x1b[2J.gguf", models + "/bad\x1b[2J.gguf");  // another name, kept by rm
    ollama_model("evil\x1b[2J", "latest", k_blob_digest);                 // a store entry without its blob
    // Newlines are allowed because normal output has them, so a forged line is caught by searching
    // for its start instead. Control characters from U+0080 to U+009F are the byte 0xc2 followed
    // by 0x80 to 0x9f, hence the look at the next byte, guarded against the end of the text.
    const auto no_controls = [](const std::string & text) {
        for (size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = (unsigned char) text[i];
            if ((c < 0x20 && c != '\n') || c == 0x7f ||
                (c == 0xc2 && i + 1 < text.size() && (unsigned char) text[i + 1] <= 0x9f)) {
                return false;
            }
        }
        return text.find("\nFAKE") == std::string::npos;
    };
    struct row {
        std::vector<std::string> args;
        int                      status;
        std::string              expect;  // on one of the two streams
    };
    // The order matters at the end: the last row removes the name that the rows before it resolve.
    // "evil" as a prefix is enough for `show` and `run`, but `rm` refuses it and lists the full
    // name, whose escape character must be made visible too.
    const std::vector<row> rows = {
        { { "show", "evil" }, 0, "Name:          name" + shown + "\nArchitecture:  arch" + shown + "\n" },
        { { "show", "evil" }, 0, "Location:      " + models + "/evil\\x1b[2J.gguf\n" },
        { { "run", "evil", "hi" }, 2, "  Architecture 'arch" + shown + "' is not yet supported by Orvex Engine.\n" },
        { { "run", "evil", "hi" }, 2, "  Model:     name" + shown + "\n" },
        { { "evil", "hi" }, 3, "Error: failed to load model: " + models + "/evil\\x1b[2J.gguf\n" },
        { { "evil", "hi" }, 3, "  Cause: its architecture 'arch" + shown + "' is not supported by this build\n" },
        { { "list" }, 0, "\nevil\\x1b[2J " },
        { { "list" }, 0, "Skipping Ollama model evil\\x1b[2J:latest: " },
        { { "rm", "evil" }, 1, "Models whose names begin with it:\n  evil\\x1b[2J\n" },
        { { "rm", "evil\x1b[2J" },
          0,
          "Removing " + models +
              "/evil\\x1b[2J.gguf (0.0 GB)... done (the file stays as bad\\x1b[2J.gguf, another "
              "name for it)\n" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.args[0]);
        const run_result res = run(r.args);
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_TRUE(no_controls(res.out)) << res.out;
        EXPECT_TRUE(no_controls(res.err)) << res.err;
        // The streams are joined because reports go to standard error and listings to standard
        // output. Each row names just the piece of text it cares about.
        EXPECT_NE((res.out + res.err).find(r.expect), std::string::npos) << res.out << res.err;
    }
}

TEST_F(Pelloq, ShowOfAnOllamaModel) {
    make_dirs(fs::path(ollama_blob(k_blob_digest)).parent_path());
    make_fixture({ "--header-only", ollama_blob(k_blob_digest), "--arch", "llama" });
    ollama_model("llama3", "latest", k_blob_digest);
    // No tag is given, so the name has to resolve to the "latest" manifest, and the location shown
    // is the blob, not the manifest.
    const run_result r = run({ "show", "llama3" });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Location:      " + ollama_blob(k_blob_digest) + "\n"), std::string::npos) << r.out;
}

TEST_F(Pelloq, ListAndInfo) {
    run_result r = run({ "list" });
    EXPECT_EQ(r.status, 0);
    // Without any models the header is still printed, alone. Its last column has no padding, so it
    // is added outside row().
    EXPECT_EQ(r.out, row("NAME", "SIZE", "QUANT") + "MODIFIED\n");
    r = run({ "info" });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("GPU:            none detected\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Models dir:     " + models + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Local models:   0 (0.0 GB)\n"), std::string::npos);

    make_dirs(models);
    // A negative file type leaves the key out. The size is set last because it has to be exact,
    // whatever the header took.
    auto model = [&](const std::string & file, int file_type, uint64_t size) {
        std::vector<std::string> args = { "--header-only", models + "/" + file, "--arch", "llama" };
        if (file_type >= 0) {
            args.insert(args.end(), { "--u32", "general.file_type=" + std::to_string(file_type) });
        }
        make_fixture(args);
        fs::resize_file(models + "/" + file, size);
    };
    // The first two sizes lie on either side of the change of unit: 1000000000 bytes still print
    // as 1000 MB, one byte more as 1.0 GB. Their file types cover a number that prints as a name,
    // 15 as Q4_K_M, and one that prints as a plain number, 10 as Q10.
    model("exactly-1e9.gguf", 15, 1000000000ull);
    model("one-more.gguf", 10, 1000000001ull);
    model("untyped.gguf", -1, 5000000ull);
    // An empty file with the right ending is listed, while the upper-case ending and the text file
    // are not. That makes four local rows with the three models above.
    write_text(models + "/empty.gguf", "");
    write_text(models + "/upper.GGUF", "x");
    write_text(models + "/notes.txt", "x");

    const std::string blob = ollama_blob(k_blob_digest);
    write_text(blob, "");
    fs::resize_file(blob, 2500000000ull);
    ollama_model("llama3", "8b", k_blob_digest);
    const std::string empty_digest = "sha256:" + std::string(64, 'f');
    write_text(ollama_blob(empty_digest), "");
    ollama_model("zero", "latest", empty_digest);
    // This entry has no blob and must not be listed. The one before it has an empty blob and stays
    // in the list with an unknown size.
    ollama_model("ghost", "latest", "sha256:" + std::string(64, '0'));

    r = run({ "ls" });
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    for (size_t p = 0, q; (q = r.out.find('\n', p)) != std::string::npos; p = q + 1) {
        lines.push_back(r.out.substr(p, q - p));
    }
    // One header, four local files and two store models. An extra or missing row stops the test
    // here, before the single rows are looked at.
    ASSERT_EQ(lines.size(), 1u + 4 + 2) << r.out;
    // the rest of the row after its name, size and quant columns
    auto tail = [&](const std::string & prefix) -> std::string {
        for (const auto & l : lines) {
            if (l.compare(0, prefix.size(), prefix) == 0) {
                return l.substr(prefix.size());
            }
        }
        return "(no row)";
    };
    // MODIFIED as YYYY-MM-DD HH:MM
    auto is_time = [](const std::string & t) {
        const std::string shape = "dddd-dd-dd dd:dd";
        if (t.size() != shape.size()) {
            return false;
        }
        for (size_t i = 0; i < t.size(); ++i) {
            // Where the shape has a 'd' any digit will do; elsewhere the character must be the
            // same. The cast is needed because isdigit is undefined for negative values.
            if (shape[i] == 'd' ? !isdigit((unsigned char) t[i]) : t[i] != shape[i]) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(is_time(tail(row("exactly-1e9", "1000 MB", "Q4_K_M")))) << r.out;
    EXPECT_TRUE(is_time(tail(row("one-more", "1.0 GB", "Q10")))) << r.out;
    EXPECT_TRUE(is_time(tail(row("untyped", "5 MB", "?")))) << r.out;
    EXPECT_TRUE(is_time(tail(row("empty", "0 MB", "?")))) << r.out;
    EXPECT_EQ(tail(row("llama3:8b", "2.5 GB", "")), "(local)") << r.out;
    EXPECT_EQ(tail(row("zero:latest", "?", "")), "(local)") << r.out;

    r = run({ "info" });
    // The local sizes add up to 1000000000 + 1000000001 + 5000000 + 0 = 2005000001 bytes, shown as
    // 2.0 GB. Counting the store's blob of 2500000000 bytes as well would give 4.5 GB.
    EXPECT_NE(r.out.find("Local models:   4 (2.0 GB)\n"), std::string::npos) << r.out;
}

// With HOME and USERPROFILE naming different folders, `list` walks the one
// store that resolution (`show`, `run`) reads, so every listed row resolves
// and no model of that store is left out.
TEST_F(Pelloq, ListAndResolveReadOneOllamaStore) {
    temp_dir profile;
    // Lays out a complete store model under any base folder and returns its blob's path. The digit
    // fills the whole digest, so different digits keep the blobs apart.
    auto     store_model = [&](const std::string & base, const std::string & model, char digit, uint64_t size) {
        const std::string digest = "sha256:" + std::string(64, digit);
        const std::string blob   = base + "/.ollama/models/blobs/sha256-" + std::string(64, digit);
        write_text(blob, "");
        fs::resize_file(blob, size);
        write_text(base + "/.ollama/models/manifests/" + k_ollama_registry_host + "/library/" + model + "/latest",
                       R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":")" + digest + "\"}]})");
        return blob;
    };
    // "both" exists in the two stores with different sizes, so the listed size tells which store
    // was read: 2 MB for HOME, 3 MB for USERPROFILE.
    store_model(home.path(), "both", 'a', 2000000);
    store_model(home.path(), "homeonly", 'b', 2000000);
    const std::string both_blob = store_model(profile.path(), "both", 'c', 3000000);
    store_model(profile.path(), "profileonly", 'd', 4000000);
    const std::map<std::string, std::string> env = {
        { "HOME", home.path() },
        { "USERPROFILE", profile.path() },
        { "PATH", "/usr/bin:/bin" },
        { "PELLOQ_TEST_FIXED_DIRS", sys / "data" },
    };

    // run_program is called directly because this test needs an environment of its own, with both
    // variables set.
    run_result r = run_program(PELLOQ_SANDBOX_EXE, { "list" }, env, home.path());
    EXPECT_EQ(r.status, 0);
    // rows in listing order: the one under USERPROFILE sized, none from HOME's own store
    EXPECT_EQ(r.out.size(), (row("NAME", "SIZE", "QUANT") + "MODIFIED\n").size() +
                                2 * (row("both:latest", "3 MB", "") + "(local)\n").size())
        << r.out;
    EXPECT_NE(r.out.find(row("both:latest", "3 MB", "") + "(local)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(row("profileonly:latest", "4 MB", "") + "(local)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("homeonly"), std::string::npos) << r.out;

    // resolution picks the same blob (which holds no model header)
    r = run_program(PELLOQ_SANDBOX_EXE, { "show", "both" }, env, home.path());
    // Status 1 with the blob's path proves that the name was resolved and the file opened. The
    // model found in HOME alone ends with 2, as not found.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to read GGUF: " + both_blob + "\n"), std::string::npos) << r.err;
    r = run_program(PELLOQ_SANDBOX_EXE, { "show", "homeonly" }, env, home.path());
    EXPECT_EQ(r.status, 2);
}

// Every command that looks a model up refuses a name that only begins
// several models, listing them (exit 1, before anything loads, downloads or
// starts); a name given in full, or a prefix of one model, is taken.
TEST_F(Pelloq, PrefixesOfSeveralModelsAreRefused) {
    make_dirs(models);
    for (const char * f : { "deep.gguf", "dense.gguf", "dense-noeog.gguf" }) {
        make_fixture({ "--header-only", models + "/" + f, "--arch", "llama", "--u32", "llama.block_count=1" });
    }
    // The training commands get a data file that exists, so a missing file cannot be what stops
    // them.
    write_text(home / "data.txt", "some text\n");
    const std::string refusal =
        "Error: 'de' matches more than one model (deep, dense, dense-noeog): name the one to use in full\n";
    for (const std::vector<std::string> & args :
         std::vector<std::vector<std::string>>{ { "show", "de" },
                                                { "run", "de", "hi" },
                                                { "de", "hi" },
                                                { "bench", "de" },
                                                { "serve", "de" },
                                                { "pull", "de" },
                                                { "train", "de", "--data", home / "data.txt" },
                                                { "train-full", "de", "--data", home / "data.txt" },
                                                { "grow", "de", "--add-expert", "--source-expert", "0" } }) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << r.err;
        EXPECT_EQ(r.err, refusal) << args[0];
        EXPECT_EQ(r.out.find("Location"), std::string::npos) << args[0];
    }
    // "dense" also begins dense-noeog, but as a full name it wins. "dense-" and "dee" are
    // incomplete, yet each begins a single model.
    for (const auto & [name, file] : std::vector<std::pair<std::string, std::string>>{
             { "dense", "dense.gguf" }, { "dense-", "dense-noeog.gguf" }, { "dee", "deep.gguf" } }) {
        const run_result r = run({ "show", name });
        EXPECT_EQ(r.status, 0) << name << " " << r.err;
        EXPECT_NE(r.out.find("Location:      " + models + "/" + file + "\n"), std::string::npos) << r.out;
    }
    // Names from files reach the terminal escaped.
    write_text(models + "/de\x1b[2J.gguf", "x");
    const run_result r = run({ "show", "de" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(de\\x1b[2J, deep, dense, dense-noeog)"), std::string::npos) << r.err;
}

// --top-k-active can only lower the experts per token: a count above the
// model's is refused before the model loads, naming the option and the
// model's count; one within it passes on (here to a load that fails, the
// file being a header only).
TEST_F(Pelloq, TopKActiveAboveTheModelsCountIsRefused) {
    make_dirs(models);
    make_fixture({ "--header-only", models + "/moe.gguf", "--arch", "qwen3moe", "--u32", "qwen3moe.block_count=1",
                   "--u32", "qwen3moe.expert_count=4", "--u32", "qwen3moe.expert_used_count=2" });
    make_fixture({ "--header-only", models + "/flat.gguf", "--arch", "llama", "--u32", "llama.block_count=1" });
    // The limit is the used count of 2, not the 4 experts: 3 is refused although the model has
    // that many. 2, 1 and 0 pass and reach the failing load with status 3. The flat model has no
    // counts to compare with, so 4 passes there.
    struct {
        std::string model, k;
        int         status;
    } cases[] = {
        { "moe", "99", 1 }, { "moe", "3", 1 }, { "moe", "2", 3 },
        { "moe", "1", 3 },  { "moe", "0", 3 }, { "flat", "4", 3 },  // no experts: nothing to lower
    };
    for (const auto & c : cases) {
        const run_result r = run({ "run", c.model, "hi", "--top-k-active", c.k });
        EXPECT_EQ(r.status, c.status) << c.model << " " << c.k << " " << r.err;
        const std::string refusal = "Invalid --top-k-active: " + c.k +
                                    " (expected a whole number from 0 to 2: the model routes each token to 2 of its "
                                    "4 experts)\n";
        if (c.status == 1) {
            EXPECT_EQ(r.err, refusal);
        } else {
            // A load failure must not mention the option, or a value within the limit would look
            // like the cause.
            EXPECT_EQ(r.err.find("--top-k-active"), std::string::npos) << r.err;
        }
    }
}

TEST_F(Pelloq, RmRemovesExactlyTheNamedModel) {
    make_dirs(models);
    for (const char * f : { "qwen3.gguf", "qwen3-8b.gguf", "qwen3-14b.gguf" }) {
        write_text(models + "/" + f, "x");
    }
    // All three files begin with "qwen3", but one has exactly that name, so it is removed without
    // a question about the others.
    run_result r = run({ "rm", "qwen3" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Removing " + models + "/qwen3.gguf (0.0 GB)... done\n");
    EXPECT_FALSE(fs::exists(models + "/qwen3.gguf"));

    // Run again (a retry, a second script cleaning up): the name is gone,
    // and nothing that only begins with it goes in its place.
    r = run({ "rm", "qwen3" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The candidates come sorted as text, which puts 14b before 8b.
    EXPECT_EQ(r.err, "Model not found in " + models +
                         ": qwen3\nModels whose names begin with it:\n  qwen3-14b\n  qwen3-8b\n"
                         "Name the one to remove in full.\n");
    EXPECT_TRUE(fs::exists(models + "/qwen3-8b.gguf"));
    EXPECT_TRUE(fs::exists(models + "/qwen3-14b.gguf"));

    // A prefix of one model removes nothing either.
    r = run({ "remove", "qwen3-1" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("begin with it:\n  qwen3-14b\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(models + "/qwen3-14b.gguf"));

    r = run({ "rm", "qwen3-14b" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Removing " + models + "/qwen3-14b.gguf (0.0 GB)... done\n");

    // No file begins with this name, so there is nothing to list and the status is 2. With
    // candidates to name it is 1.
    r = run({ "rm", "mistral" });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Model not found in " + models + ": mistral\n");

    // the Ollama store is never touched
    write_text(ollama_blob(k_blob_digest), "x");
    ollama_model("llama3", "8b", k_blob_digest);
    // `show` and `run` can find store models by name, but `rm` looks in the models folder alone
    // and reports this one as not found.
    EXPECT_EQ(run({ "rm", "llama3:8b" }).status, 2);
    EXPECT_TRUE(fs::exists(ollama_blob(k_blob_digest)));
}

TEST_F(Pelloq, RmOfALinkKeepsItsTarget) {
    make_dirs(models);
    write_text(home / "store/real.gguf", std::string(3000, 'x'));
    fs::create_symlink(home / "store/real.gguf", models + "/linked.gguf");
    // The target of this link is never created, so the name exists while the file behind it does
    // not.
    fs::create_symlink(home / "store/gone.gguf", models + "/dangling.gguf");

    run_result r = run({ "rm", "linked" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Removing " + models + "/linked.gguf (0.0 GB)... done\n");
    // symlink_status looks at the link itself. Plain exists would follow it, and for the dangling
    // link below it would say false even before the removal.
    EXPECT_FALSE(fs::exists(fs::symlink_status(models + "/linked.gguf")));
    EXPECT_TRUE(fs::exists(home / "store/real.gguf"));

    r = run({ "rm", "dangl" });  // only the full name removes
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::is_symlink(models + "/dangling.gguf"));
    r = run({ "rm", "dangling" });
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(models + "/dangling.gguf")));
}

// rm never takes bytes from another name of the folder: a file that links
// lead to moves onto the first of them (the others then lead there), and
// one with a second hard link in the folder stays under that name.
TEST_F(Pelloq, RmKeepsTheFileForOtherNames) {
    make_dirs(models);
    // The links cover an absolute target, a relative one and a link that leads to another link.
    // They must all still read the same text after their common target is removed.
    write_text(models + "/a.gguf", "GGUF a");
    fs::create_symlink(models + "/a.gguf", models + "/to-a.gguf");
    fs::create_symlink("a.gguf", models + "/also-a.gguf");
    fs::create_symlink("also-a.gguf", models + "/chain.gguf");  // a link to a link

    run_result r = run({ "rm", "a" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Removing " + models + "/a.gguf (0.0 GB)... done (the file stays as also-a.gguf, another name for it)\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(models + "/a.gguf")));
    // The first name in sorted order is now the file itself. to-a held the full path of the
    // removed file, so reading it below works only if the link was changed to lead to the new
    // place.
    EXPECT_FALSE(fs::is_symlink(models + "/also-a.gguf"));
    for (const char * name : { "also-a", "to-a", "chain" }) {
        EXPECT_EQ(read_text(models + "/" + name + ".gguf"), "GGUF a") << name;
    }

    // A hard link in the folder keeps the bytes; links follow it.
    fs::create_hard_link(models + "/also-a.gguf", models + "/hard.gguf");
    r = run({ "rm", "also-a" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("done (the file stays as hard.gguf"), std::string::npos) << r.out;
    for (const char * name : { "hard", "to-a", "chain" }) {
        EXPECT_EQ(read_text(models + "/" + name + ".gguf"), "GGUF a") << name;
    }
}

TEST_F(Pelloq, NamesThatLeaveTheModelsFolderAreNotFound) {
    make_dirs(models);
    write_text(models + "/inside.gguf", "x");
    // the sandbox: files outside the models folder that a walk up would reach
    write_text(home / "elsewhere/keep.gguf", "keep");
    write_text(home / ".pelloq/keep.gguf", "keep");
    // The names try to leave the folder by parent steps, by a full path, with a backslash and
    // through a subfolder. "../keep" would reach the keep.gguf one level up if the name were
    // simply joined to the folder and given its ending.
    const std::vector<std::string> names = { "../../elsewhere/keep", "../keep", home / "elsewhere/keep", "..\\keep",
                                             "sub/../../keep",       ".." };
    for (const std::string & name : names) {
        run_result r = run({ "rm", name });
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.out, "") << name;
        // The error repeats the name as it was typed, and the status is that of an unknown model,
        // so files outside the folder are not revealed.
        EXPECT_EQ(r.err, "Model not found in " + models + ": " + name + "\n") << name;
        if (name == "..") {
            continue;  // for show an existing folder, taken as a path
        }
        r = run({ "show", name });
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.err, "Model not found: " + name + "\nTry: pelloq pull " + name + "\n") << name;
    }
    // The contents are compared, not just the presence, so a file that was emptied or replaced
    // would be noticed too.
    EXPECT_EQ(read_text(home / "elsewhere/keep.gguf"), "keep");
    EXPECT_EQ(read_text(home / ".pelloq/keep.gguf"), "keep");
    EXPECT_TRUE(fs::exists(models + "/inside.gguf"));
}

TEST_F(Pelloq, PipesSocketsAndFoldersNamedLikeModelsAreSkipped) {
    make_dirs(models);
    ASSERT_EQ(mkfifo((models + "/x.gguf").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family         = AF_UNIX;
    const std::string spath = models + "/s.gguf";
    // The path field of a socket address is a small fixed array, so a long temporary folder could
    // overflow it. The strict comparison leaves room for the ending zero that the copy below
    // includes.
    ASSERT_LT(spath.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, spath.c_str(), spath.size() + 1);
    // Binding is what creates the socket's entry in the folder.
    ASSERT_EQ(bind(sock, (sockaddr *) &addr, sizeof(addr)), 0);
    make_dirs(models + "/d.gguf");
    // An ordinary empty file has to be listed, which shows that the walk goes on past the special
    // entries.
    write_text(models + "/real.gguf", "");

    // each would block or fail a reader: list, info and show pass them over at once
    run_result r = run({ "list" });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(row("real", "0 MB", "?")), std::string::npos) << r.out;
    // The line break and the space tie the search to a whole name at the start of a row, since
    // single letters occur elsewhere in the text.
    for (const char * skipped : { "\nx ", "\ns ", "\nd " }) {
        EXPECT_EQ(r.out.find(skipped), std::string::npos) << skipped << r.out;
    }
    EXPECT_NE(run({ "info" }).out.find("Local models:   1 (0.0 GB)\n"), std::string::npos);
    for (const std::string name : { "x", "s", "d" }) {
        r = run({ "show", name });
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.err, "Model not found: " + name + "\nTry: pelloq pull " + name + "\n");
    }
    r = run({ "show", models + "/x.gguf" });  // as a path: no model either
    EXPECT_EQ(r.status, 2);

    // rm removes only files and links: never a folder, pipe or socket
    for (const std::string name : { "x", "s", "d" }) {
        r = run({ "rm", name });
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.out, "") << name;
    }
    // The types are checked rather than mere existence, so an entry replaced by an ordinary file
    // would fail as well.
    EXPECT_TRUE(fs::is_directory(models + "/d.gguf"));
    EXPECT_TRUE(fs::is_fifo(models + "/x.gguf"));
    EXPECT_TRUE(fs::is_socket(models + "/s.gguf"));
    close(sock);
}
