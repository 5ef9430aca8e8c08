// Command line, first environment switches, backend choice, AWQ routing,
// advisory lines and the final start-up refusals.
#include "backend_choice.h"
#include "env_table.h"
#include "options.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// One row of the command-line table. The check callback gets the parse result instead of the row
// listing expected values, because each row looks at different fields. An ASSERT inside it leaves
// only that callback, so the rows after it still run.
struct parse_case {
    const char *                                     name;
    std::vector<std::string>                         args;
    std::map<std::string, std::string>               env;
    std::function<void(const option_parse_result &)> check;
};

// Owns one scratch folder for the length of a test and deletes it with everything inside when it
// goes out of scope. Pass it by reference, as awq_folder does: a copy's destructor would remove
// the folder while the original still uses it.
class temp_dir {
  public:
    temp_dir() {
        // The process id keeps test binaries running side by side apart, and the counter keeps
        // apart several folders within one process. Process ids are reused, so a folder left by a
        // killed run may have the same name; it is removed before the new one is created.
        path_ = fs::temp_directory_path() /
                ("vantrel-startup-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~temp_dir() { fs::remove_all(path_); }
    // Writes the content byte for byte, since binary mode leaves \r\n, NUL and other control bytes
    // as given. The stream is a temporary that closes at the end of its statement, so the data is
    // in the file before the path is returned. An existing file of that name is overwritten.
    std::string file(const std::string & name, const std::string & content) const {
        const auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string path() const { return path_.string(); }

  private:
    static inline int counter_ = 0;
    fs::path          path_;
};

}  // namespace

// Each row is parsed on its own from a word list and a set of environment switches, then judged by
// its callback. The first row pins the defaults that the later rows depart from, so a changed
// default has to be changed here too.
TEST(ServeOptions, ParsesTheCommandLineTable) {
    const std::vector<parse_case> cases = {
        { "defaults",
          {},
          {},
          [](const option_parse_result & r) {
              EXPECT_FALSE(r.opts.model_path);
              EXPECT_EQ(r.opts.host, "127.0.0.1");
              EXPECT_EQ(r.opts.port, 8080);
              EXPECT_EQ(r.opts.n_parallel, 4);
              EXPECT_EQ(r.opts.ctx_per_slot, 2048);
              EXPECT_EQ(r.opts.n_gpu_layers, 99);
              EXPECT_EQ(r.opts.n_ubatch, 512);
              EXPECT_EQ(r.opts.auto_threshold, 2);
              EXPECT_EQ(r.opts.backend_name, "local");
              EXPECT_TRUE(r.opts.backend_defaulted);
              EXPECT_TRUE(r.reasoning.default_thinking);
              EXPECT_TRUE(r.reasoning.answer_room);
              EXPECT_EQ(r.reasoning.reasoning_budget, -1);
              // Only the length of the default message is pinned, so a rewording passes if it
              // keeps 96 bytes.
              EXPECT_EQ(r.reasoning.budget_message.size(), 96u);
              EXPECT_FALSE(r.refusal);
          } },
        { "-m as the last argument is ignored",
          { "-np", "2", "-m" },
          {},
          [](const option_parse_result & r) {
              // The option has no word after it to take, so the path stays unset rather than
              // becoming empty, and the slot count parsed before it is kept.
              EXPECT_FALSE(r.opts.model_path);
              EXPECT_EQ(r.opts.n_parallel, 2);
              EXPECT_TRUE(r.opts.np_given);
          } },
        { "--port as the last argument keeps 8080",
          { "--port" },
          {},
          [](const option_parse_result & r) { EXPECT_EQ(r.opts.port, 8080); } },
        { "values and aliases",
          { "-m", "x.gguf", "--parallel", "3", "-c", "4096", "-t", "6", "--threads-batch", "2", "-ngl", "0", "--host",
            "0.0.0.0", "--port", "9000", "--corpus-dir", "docs" },
          {},
          [](const option_parse_result & r) {
              EXPECT_EQ(*r.opts.model_path, "x.gguf");
              EXPECT_EQ(r.opts.n_parallel, 3);
              EXPECT_EQ(r.opts.ctx_per_slot, 4096);
              EXPECT_TRUE(r.opts.ctx_given);
              EXPECT_EQ(r.opts.n_threads, 6);
              EXPECT_EQ(r.opts.n_threads_batch, 2);
              EXPECT_EQ(r.opts.n_gpu_layers, 0);
              EXPECT_TRUE(r.opts.ngl_given);
              EXPECT_EQ(r.opts.host, "0.0.0.0");
              EXPECT_EQ(r.opts.port, 9000);
              EXPECT_EQ(*r.opts.corpus_dir, "docs");
          } },
        { "ubatch clamps",
          { "--ubatch", "64", "--ubatch-prefill", "-5" },
          {},
          [](const option_parse_result & r) {
              // Out-of-range sizes are pulled to the nearest bound, not refused: 64 rises to 128
              // and -5 rises to 0. The next row shows the upper ends, where 99999 drops to 16384
              // and 9000 to 8192. The two options have different ranges.
              EXPECT_EQ(r.opts.n_ubatch, 128);
              EXPECT_TRUE(r.opts.ubatch_given);
              EXPECT_EQ(r.opts.prefill_ubatch, 0);
          } },
        { "ubatch upper clamps",
          { "-ub", "99999", "--ubatch-prefill", "9000" },
          {},
          [](const option_parse_result & r) {
              EXPECT_EQ(r.opts.n_ubatch, 16384);
              EXPECT_EQ(r.opts.prefill_ubatch, 8192);
          } },
        { "the last -ot counts",
          { "-ot", "a=CPU", "--override-tensor", "b=CPU" },
          {},
          [](const option_parse_result & r) { EXPECT_EQ(*r.opts.override_tensor, "b=CPU"); } },
        { "kv unified toggles, last wins",
          { "-kvu", "--no-kv-unified", "--kv-unified" },
          {},
          [](const option_parse_result & r) { EXPECT_TRUE(r.opts.kv_unified); } },
        { "non-numbers read as 0",
          { "-np", "abc", "--port", "x" },
          {},
          [](const option_parse_result & r) {
              // A bad number gives 0 and not the default of 4 or 8080. The parser does not refuse
              // it; final_checks does later, as 0 lies outside the range it accepts for slots and
              // for the port.
              EXPECT_EQ(r.opts.n_parallel, 0);
              EXPECT_EQ(r.opts.port, 0);
          } },
        { "unknown words are skipped alone",
          { "--help", "-m", "a.gguf", "stray" },
          {},
          [](const option_parse_result & r) { EXPECT_EQ(*r.opts.model_path, "a.gguf"); } },
        { "--auto-threshold: second pass, last wins",
          { "--auto-threshold", "3", "-np", "2", "--auto-threshold", "5" },
          {},
          [](const option_parse_result & r) {
              // The first pass has to step over this option together with its number, or it would
              // lose its place before -np. The second pass then reads both occurrences, 3 and then
              // 5, and keeps the later one.
              EXPECT_EQ(r.opts.auto_threshold, 5);
              EXPECT_EQ(r.opts.n_parallel, 2);
          } },
        { "--backend as another option's value still counts",
          { "--host", "--backend" },
          {},
          [](const option_parse_result & r) {
              // The word is used twice. --host takes it as its value, and the search for --backend
              // still finds it and clears backend_defaulted. No word follows it, so the backend
              // name keeps its default.
              EXPECT_EQ(r.opts.host, "--backend");
              EXPECT_FALSE(r.opts.backend_defaulted);
              EXPECT_EQ(r.opts.backend_name, "local");
          } },
        { "--redis-kv consumes its value",
          { "--redis-kv", "-m" },
          {},
          [](const option_parse_result & r) { EXPECT_FALSE(r.opts.model_path); } },
        { "env: empty ORVEX_DEFAULT_THINKING turns thinking off, empty ORVEX_ANSWER_ROOM changes nothing",
          {},
          { { "ORVEX_DEFAULT_THINKING", "" }, { "ORVEX_ANSWER_ROOM", "" }, { "ORVEX_REASONING_BUDGET", "" } },
          [](const option_parse_result & r) {
              // An empty value does not mean the same for every switch: here it counts as set and
              // switches thinking off, while for the answer room and the budget it acts as if the
              // switch were absent.
              EXPECT_FALSE(r.reasoning.default_thinking);
              EXPECT_TRUE(r.reasoning.answer_room);
              EXPECT_EQ(r.reasoning.reasoning_budget, -1);
          } },
        { "env values, then options override",
          { "--reasoning-budget", "7", "--api-key", "opt-key", "--reasoning-budget-message", "stop", "--decode-mode",
            "fast" },
          { { "ORVEX_DEFAULT_THINKING", "1" },
            { "ORVEX_ANSWER_ROOM", "0" },
            { "ORVEX_REASONING_BUDGET", "100" },
            { "ORVEX_API_KEY", "env-key" },
            { "ORVEX_MMPROJ", "" } },
          [](const option_parse_result & r) {
              EXPECT_TRUE(r.reasoning.default_thinking);
              EXPECT_FALSE(r.reasoning.answer_room);
              // Both sources give a budget, 100 from the environment and 7 from the command line,
              // and the option wins whatever the order of the table. The same holds for the API
              // key below.
              EXPECT_EQ(r.reasoning.reasoning_budget, 7);
              EXPECT_EQ(r.reasoning.budget_message, "stop");
              EXPECT_EQ(r.opts.api_key, "opt-key");
              // The switch is set but empty, which gives a present, empty path. That differs from
              // an unset switch, which leaves the optional without a value, as the next row
              // checks. The ASSERT guards the dereference after it.
              ASSERT_TRUE(r.opts.mmproj_path);
              EXPECT_EQ(*r.opts.mmproj_path, "");
              EXPECT_EQ(*r.decode_mode, "fast");
          } },
        { "env key without options",
          {},
          { { "ORVEX_API_KEY", "env-key" }, { "ORVEX_REASONING_BUDGET", "12" } },
          [](const option_parse_result & r) {
              EXPECT_EQ(r.opts.api_key, "env-key");
              EXPECT_EQ(r.reasoning.reasoning_budget, 12);
              EXPECT_FALSE(r.opts.mmproj_path);
          } },
    };
    for (const parse_case & c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so a switch set by one row cannot reach the next.
        env_table env{ c.env };
        c.check(parse_serve_options(c.args, env.fn()));
    }
}

TEST(ServeOptions, ApiKeyFile) {
    temp_dir   dir;
    // The lookup answers null for every name, so an ORVEX_API_KEY set in the shell that runs the
    // tests cannot supply the key. What ends up in api_key can then come only from the file.
    const auto key_of = [](const std::string & path) {
        return parse_serve_options({ "--api-key-file", path }, [](const char *) -> const char * { return nullptr; });
    };
    // White space around the key (what a client's header loses) and a leading
    // byte-order mark go; the rest of the file is not read.
    const struct {
        // The name labels a failure and is also the file name inside the scratch folder, so it
        // must not contain a slash.
        const char * name;
        std::string  content;
        std::string  key;
    } kept[] = {
        { "crlf", "s3cret\r\nsecond line\n", "s3cret" },
        { "blanks", "s3cret  \r", "s3cret" },
        { "inner", " a b ", "a b" },
        { "tab", "s3cret\t\n", "s3cret" },
        { "tabs and form feeds", "\t\f s3cret \v\t\r\n", "s3cret" },
        { "byte-order mark", "\xEF\xBB\xBFs3cret\n", "s3cret" },
        { "byte-order mark and blanks", "\xEF\xBB\xBF  s3cret\t", "s3cret" },
        { "UTF-8 inside", "cl\xC3\xA9-1\n", "cl\xC3\xA9-1" },
    };
    for (const auto & k : kept) {
        SCOPED_TRACE(k.name);
        const option_parse_result r = key_of(dir.file(k.name, k.content));
        // The message is streamed only when the expectation fails, which is when the refusal holds
        // a value, so the dereference does not touch an empty optional.
        EXPECT_FALSE(r.refusal) << r.refusal->message;
        EXPECT_EQ(r.opts.api_key, k.key);
    }

    // A key holding a control character could never be sent: start-up ends
    // with a message naming the file and the byte (never the key).
    const struct {
        const char * name;
        // The rows with a NUL pass an explicit length, because building a string from a plain
        // literal stops at the first NUL. The first one counts six letters, the NUL and the line
        // feed, which makes 8.
        std::string  content;
        const char * byte;
    } refused[] = {
        { "nul at the end", std::string("s3cret\0\n", 8), "0x00" },
        { "nul inside", std::string("s3\0cret", 7), "0x00" },
        { "tab inside", "s3\tcret\n", "0x09" },
        { "escape", "s3cret\x1b[0m\n", "0x1b" },
        { "delete", "s3cret\x7f", "0x7f" },
    };
    for (const auto & k : refused) {
        SCOPED_TRACE(k.name);
        const std::string         path = dir.file(k.name, k.content);
        const option_parse_result r    = key_of(path);
        ASSERT_TRUE(r.refusal);
        EXPECT_EQ(r.refusal->message, "[serve] --api-key-file " + path + ": the key holds a control character (byte " +
                                          k.byte + "), which no client can send in a header\n");
        // Every key in this table starts with these two characters, so even a shortened key in the
        // message would be caught. The search also covers the path in the message, so file names
        // added to the table must not contain them.
        EXPECT_EQ(r.refusal->message.find("s3"), std::string::npos);
    }

    // An empty file, an empty first line (the operator asked for a key), a
    // folder, a FIFO nobody writes to (at once, without waiting for a writer)
    // and a missing file are refused with the same message.
    const std::string fifo = dir.path() + "/fifo";
    // An ordinary blocking open for reading on a FIFO waits until somebody opens it for writing.
    // No one does here, so the parser has to get past this path without such an open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto t0 = std::chrono::steady_clock::now();
    // The whole list is built before the first check, so all the files exist by then. The last
    // entry holds 70000 bytes without a line end, more than the 65536 in 64 KiB, and must be
    // refused rather than cut to a shorter key.
    for (const std::string & path :
         { dir.file("empty", ""), dir.file("blank-first", "\nkey-on-line-two\n"), dir.file("spaces-only", "   \r\n"),
           dir.file("tabs-only", "\t\t\n"), dir.file("mark-only", "\xEF\xBB\xBF\n"), dir.path() + "/missing",
           dir.path(), fifo, dir.file("no line end in 64 KiB", std::string(70000, 'k')) }) {
        SCOPED_TRACE(path);
        const option_parse_result r = key_of(path);
        ASSERT_TRUE(r.refusal);
        EXPECT_EQ(r.refusal->message, "[serve] --api-key-file: cannot read " + path + "\n");
        // A refused file must not leave part of its content behind as a key.
        EXPECT_EQ(r.opts.api_key, "");
    }
    // The clock covers all the paths together. It catches a parser that waits on the FIFO for some
    // seconds and then gives up, which would still produce the right message.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

// A pipe's writer (as `--api-key-file <(echo KEY)` gives one) is read.
TEST(ServeOptions, ApiKeyFileFromAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The delay lets the parser reach the pipe while it is still empty but has a live writer. It
    // must wait for the data then, unlike with the FIFO above, which has no writer and must be
    // given up at once.
    std::thread               writer([fd = fds[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void) !::write(fd, "piped-key\n", 10);
        ::close(fd);
    });
    // The path names the read end already open in this process. The test keeps its own descriptor
    // open during the call, so the writer still has a reader even if the parser closes its own
    // early.
    const option_parse_result r = parse_serve_options({ "--api-key-file", "/dev/fd/" + std::to_string(fds[0]) },
                                                      [](const char *) -> const char * { return nullptr; });
    // Joined before the read end is closed: a write to a pipe with no reader left would raise
    // SIGPIPE and end the test program. It also comes before the checks, since destroying a thread
    // that was not joined terminates the process.
    writer.join();
    ::close(fds[0]);
    EXPECT_FALSE(r.refusal);
    EXPECT_EQ(r.opts.api_key, "piped-key");
}

// The key from the option and the switch is held to the same rules as the
// file's: trimmed, refused when blank or holding a control character; an
// empty switch is no key, an empty option a refusal.
TEST(ServeOptions, ApiKeyFromOptionOrSwitchIsCheckedAsTheFiles) {
    const struct {
        std::vector<std::string>   args;
        // No value means the switch is not set at all, while an empty string means it is set to
        // nothing. The loop enters only present values in the table, which keeps the two cases
        // apart.
        std::optional<std::string> env;
        std::string                key;
        std::string                refusal;
    } cases[] = {
        { { "--api-key", " k1 \t" }, std::nullopt, "k1", "" },
        { {}, " k2\r\n", "k2", "" },
        { {}, "", "", "" },
        { { "--api-key", "   " }, std::nullopt, "", "[serve] --api-key: the key is blank\n" },
        { {}, " \t", "", "[serve] ORVEX_API_KEY: the key is blank\n" },
        // An empty option value (a script's unset variable) opens nothing and
        // never replaces the switch's key.
        { { "--api-key", "" }, std::nullopt, "", "[serve] --api-key: the key is blank\n" },
        { { "--api-key", "" }, "secret", "", "[serve] --api-key: the key is blank\n" },
        { { "--api-key", "good", "--api-key", "" }, std::nullopt, "", "[serve] --api-key: the key is blank\n" },
        { { "--api-key", "k\x01" },
          std::nullopt,
          "",
          "[serve] --api-key: the key holds a control character (byte 0x01), which no client can send in a header\n" },
        { {},
          "a\tb",
          "",
          "[serve] ORVEX_API_KEY: the key holds a control character (byte 0x09), which no client can send in a "
          "header\n" },
        { { "--api-key", "good" }, "bad\x01", "good", "" },  // the option replaces the switch's key
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.refusal.empty() ? c.key : c.refusal);
        env_table env;
        if (c.env) {
            env.vars["ORVEX_API_KEY"] = *c.env;
        }
        const option_parse_result r = parse_serve_options(c.args, env.fn());
        // An empty refusal text marks a row that must be accepted. Only then is the key compared;
        // a refused row is judged by its exact message alone.
        if (c.refusal.empty()) {
            EXPECT_FALSE(r.refusal) << r.refusal->message;
            EXPECT_EQ(r.opts.api_key, c.key);
        } else {
            ASSERT_TRUE(r.refusal);
            EXPECT_EQ(r.refusal->message, c.refusal);
        }
    }
}

// Arguments the option loop does not recognise are still skipped, each with
// one warning line; what it recognises (also --auto-threshold of the second
// pass) is not named, and a value after an unknown option is never shown.
TEST(ServeOptions, SkippedArgumentsAreNamedOncePerArgument) {
    const struct {
        std::vector<std::string> args;
        // In these rows the word after an unknown option is taken as its value unless it starts
        // with a dash. So 300 is skipped together with --ctx-size in one line, while --help and -v
        // get a line each.
        std::vector<std::string> warnings;
    } cases[] = {
        { { "-m", "x.gguf", "--auto-threshold", "3", "-kvu", "--port", "9000" }, {} },
        { { "--ctx-size", "300", "-m", "x.gguf" },
          { "[serve] WARNING: unknown option --ctx-size and the value after it: skipped\n" } },
        { { "-m", "x.gguf", "--mmprj", "proj.gguf" },
          { "[serve] WARNING: unknown option --mmprj and the value after it: skipped\n" } },
        { { "--apikey", "s3cret-value" },
          { "[serve] WARNING: unknown option --apikey and the value after it: skipped\n" } },
        { { "--help", "-v" },
          { "[serve] WARNING: unknown option --help: skipped\n", "[serve] WARNING: unknown option -v: skipped\n" } },
        { { "model.gguf" }, { "[serve] WARNING: argument 'model.gguf' is not an option: skipped\n" } },
        { { "-m", "x.gguf", "--port" }, { "[serve] WARNING: --port without its value: skipped\n" } },
        { { "--auto-threshold" }, { "[serve] WARNING: --auto-threshold without its value: skipped\n" } },
    };
    for (const auto & c : cases) {
        // Uses the first argument as the label, so every row needs at least one argument.
        SCOPED_TRACE(c.args.front());
        env_table                 none;
        const option_parse_result r = parse_serve_options(c.args, none.fn());
        EXPECT_FALSE(r.refusal);
        // Compares the number, the order and the full text of the lines, so an extra warning fails
        // as well as a missing one.
        EXPECT_EQ(r.warnings, c.warnings);
        // Checks the secrecy rule apart from the exact text, so it still holds if someone rewrites
        // the expected lines in the table.
        for (const std::string & w : r.warnings) {
            EXPECT_EQ(w.find("s3cret"), std::string::npos);
        }
    }
    // Skipping changes nothing else: the options around them still count.
    env_table                 none;
    // The near misses must not be taken for the real options: 300 does not reach the context size,
    // which comes from -c, and p does not become the projector path.
    const option_parse_result r = parse_serve_options({ "--ctx-size", "300", "-c", "512", "--mmprj", "p" }, none.fn());
    EXPECT_EQ(r.opts.ctx_per_slot, 512);
    EXPECT_FALSE(r.opts.mmproj_path);
}

TEST(ServeOptions, UsageTextHasItsThirtyNineLines) {
    const std::string text = usage_text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 39);
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test that does not scan the text. The same idiom is used for message prefixes
    // further down.
    EXPECT_EQ(text.rfind("Usage:\n", 0), 0u);
    EXPECT_NE(text.find("\n\nFlags:\n"), std::string::npos);
    const std::string last = "                        without a GPU; the library default with one)\n";
    // Pins the end of the text, so a line added after the last option is noticed. A text shorter
    // than this line would make the subtraction wrap around, and substr would then throw instead
    // of failing the comparison.
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// Unknown names are not an error: they end up as the local backend, and so does Local, because
// letter case counts. Two engines are refused, and their short names fi and qz get the message
// written with the full name.
TEST(BackendChoice, NamesAndRefusals) {
    struct row {
        const char * name;
        // Compared only for accepted names; in the refused rows it is a filler.
        backend_kind kind;
        const char * refusal_start;  // null: accepted
    };
    const row rows[] = {
        { "local", backend_kind::local, nullptr },
        { "ggml", backend_kind::local, nullptr },
        { "sglang", backend_kind::sglang, nullptr },
        { "vllm", backend_kind::vllm, nullptr },
        { "auto", backend_kind::automatic, nullptr },
        { "whatever", backend_kind::local, nullptr },
        { "Local", backend_kind::local, nullptr },
        { "flashinfer", backend_kind::local, "[serve] --backend flashinfer: this binary was built without FlashInfer" },
        { "fi", backend_kind::local, "[serve] --backend flashinfer:" },
        { "ostrel", backend_kind::local, "[serve] --backend ostrel: this binary was built without Ostrel" },
        { "qz", backend_kind::local, "[serve] --backend ostrel:" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        serve_options o;
        o.backend_name = r.name;
        auto refusal   = choose_backend(o);
        if (r.refusal_start) {
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->message.rfind(r.refusal_start, 0), 0u);
        } else {
            EXPECT_FALSE(refusal);
            EXPECT_EQ(o.backend, r.kind);
        }
    }
}

TEST(BackendChoice, RelayHandOffOnlyForLocalAndAutoWithAModel) {
    serve_options o;
    // Without a model path the hand-off does not apply, even though the backend is still the
    // default one.
    EXPECT_FALSE(relay_hand_off_applies(o));
    o.model_path = "m.gguf";
    EXPECT_TRUE(relay_hand_off_applies(o));  // no --backend
    for (const char * name : { "local", "auto" }) {
        o.backend_name = name;
        EXPECT_TRUE(relay_hand_off_applies(o)) << name;
    }
    // ggml is refused here although choose_backend maps it to the same kind as local. The decision
    // goes by the spelling of the name, so a new alias has to be considered in both places.
    for (const char * name : { "ggml", "sglang", "other" }) {
        o.backend_name = name;
        EXPECT_FALSE(relay_hand_off_applies(o)) << name;
    }
}

namespace {

// An AWQ folder: config.json and `weights_mib` MiB of .safetensors (sparse).
std::string awq_folder(const temp_dir & dir, const std::string & config, uint64_t weights_mib) {
    dir.file("config.json", config);
    if (weights_mib) {
        const std::string p = dir.file("model-00001.safetensors", "");
        fs::resize_file(p, weights_mib * 1048576ull);
    }
    fs::create_directories(fs::path(dir.path()) / "sub.safetensors");  // a folder: not counted
    return dir.path();
}

// Both words are pasted into the JSON without escaping, so callers must pass plain text without
// quotes or backslashes.
std::string awq_config(const std::string & model_type, const std::string & method = "awq") {
    return "{\"model_type\":\"" + model_type + "\",\"quantization_config\":{\"quant_method\":\"" + method + "\"}}";
}

// Keeps all three results of a routing call together: the refusal it returns, the options it
// changes in place and the log text it writes.
struct routed {
    std::optional<startup_refusal> refusal;
    serve_options                  o;
    std::string                    log;
};

// Runs the routing on fresh options with only the folder and an optional URL filled in.
// backend_defaulted keeps its default, which matters because the routing does nothing once a
// backend was named explicitly.
routed route(const std::string & folder, const std::map<std::string, std::string> & vars,
             std::optional<std::string> backend_url = std::nullopt) {
    routed r;
    r.o.model_path  = folder;
    r.o.backend_url = backend_url;
    env_table env{ vars };
    r.refusal = awq_arch_routing(r.o, r.log, env.fn());
    return r;
}

}  // namespace

TEST(AwqRouting, Blocklist) {
    temp_dir   dir;
    // The folder's type is longer than the list entry qwen3_next, so an entry also blocks types
    // that merely contain or extend it. The blocklist message appears although no engine URL is
    // given, so this check comes before the one for a URL.
    const auto folder = awq_folder(dir, awq_config("qwen3_next_moe"), 1);
    const auto r      = route(folder, {});
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->message,
              "[serve] arch-first routing: AWQ arch 'qwen3_next_moe' is externally UNSUPPORTED (blocklist: "
              "qwen3_5,qwen35,qwen3_next,gemma4,deepseek_v4,deepseek4) and the native Marlin path is pending the bf16 "
              "fix. Serve the GGUF equivalent instead (-m model.gguf).\n");

    // Empty pieces block nothing; letter case matters.
    temp_dir   dir2;
    const auto folder2 = awq_folder(dir2, awq_config("Llama"), 1);
    // An empty piece taken as a partial match would block every model, and a match ignoring case
    // would block Llama. Memory and URL are set so that nothing else can refuse: 1 MiB of weights
    // plus 2048 is well under 4096.
    const auto r2      = route(folder2, { { "ORVEX_ROUTE_BLOCKED_ARCHS", ",,llama,," },
                                          { "ORVEX_FORCE_VRAM_MB", "4096" },
                                          { "ORVEX_SGLANG_URL", "http://e:1" } });
    EXPECT_FALSE(r2.refusal);
    EXPECT_EQ(r2.o.backend, backend_kind::sglang);
}

TEST(AwqRouting, FitTestAndEngineChoice) {
    temp_dir   dir;
    const auto folder = awq_folder(dir, awq_config("llama"), 100);

    // The weights need 2048 MiB of free memory on top of their own size, so 100 MiB fits from 2148
    // upwards and 2147 is one too few. Both amounts print as 2.1 GB, so the message alone does not
    // show which side of the limit was hit.
    const auto no_fit = route(folder, { { "ORVEX_FORCE_VRAM_MB", "2147" } });
    ASSERT_TRUE(no_fit.refusal);
    EXPECT_EQ(no_fit.refusal->message.rfind("[serve] arch-first routing: AWQ 'llama' (0.1 GB weights) does not fit "
                                            "2.1 GB free VRAM.",
                                            0),
              0u);

    const auto no_url = route(folder, { { "ORVEX_FORCE_VRAM_MB", "2148" } });
    // The fit is settled first; only a model that fits gets as far as the complaint about the
    // missing URL.
    ASSERT_TRUE(no_url.refusal);
    EXPECT_NE(no_url.refusal->message.find("AWQ 'llama' fits and is externally loadable, but no engine URL"),
              std::string::npos);

    // vLLM preferred but only an SGLang URL: SGLang kind.
    const auto sg = route(folder, { { "ORVEX_FORCE_VRAM_MB", "2148" },
                                    { "ORVEX_ROUTE_AWQ_BACKEND", "vllm" },
                                    { "ORVEX_SGLANG_URL", "http://sg:30000" },
                                    { "ORVEX_VLLM_URL", "" } });
    ASSERT_FALSE(sg.refusal);
    // The kind follows the engine whose URL is used, not the preference. The vLLM URL is set but
    // empty, which counts as having none, so the choice falls through to the other engine.
    EXPECT_EQ(sg.o.backend, backend_kind::sglang);
    EXPECT_EQ(*sg.o.backend_url, "http://sg:30000");
    EXPECT_EQ(sg.log, "[serve] arch-first routing: AWQ/llama, 0.1 GB weights, fits 2.1 GB free \u2192 sglang proxy "
                      "http://sg:30000\n");

    // With --backend-url the preferred kind takes it.
    const auto vl = route(folder,
                          { { "ORVEX_FORCE_VRAM_MB", "2148" },
                            { "ORVEX_ROUTE_AWQ_BACKEND", "vllm" },
                            { "ORVEX_SGLANG_URL", "http://sg:30000" } },
                          "http://vl:8000");
    ASSERT_FALSE(vl.refusal);
    // A URL from the command line beats the one in the environment. It says nothing about which
    // engine answers there, so the preference decides the kind.
    EXPECT_EQ(vl.o.backend, backend_kind::vllm);
    EXPECT_EQ(*vl.o.backend_url, "http://vl:8000");
}

TEST(AwqRouting, FitBoundaryInWholeMiB) {
    temp_dir                                 dir;
    // With 3 MiB of weights the limit is 3 + 2048 = 2051. Such a small size shows that the
    // comparison is made in whole MiB, as any rounding to GB would hide a difference of one.
    const auto                               folder = awq_folder(dir, awq_config("llama"), 3);
    const std::map<std::string, std::string> url{ { "ORVEX_SGLANG_URL", "http://e:1" } };
    // Copies the base switches on each call and changes only the memory figure, so the calls do
    // not affect one another.
    auto                                     with_vram = [&](const char * mb) {
        auto vars                   = url;
        vars["ORVEX_FORCE_VRAM_MB"] = mb;
        return route(folder, vars);
    };
    EXPECT_FALSE(with_vram("2051").refusal);  // W + 2048
    EXPECT_TRUE(with_vram("2050").refusal);   // W + 2047
    EXPECT_TRUE(with_vram("-5").refusal);     // below 1 counts as none
}

TEST(AwqRouting, NoWeightsNeverFit) {
    temp_dir   dir;
    const auto folder = awq_folder(dir, awq_config("llama"), 0);
    // Memory is ample and a URL is present, so the missing weights are the only possible reason
    // for the refusal. The subfolder whose name ends in .safetensors must not count as weights
    // either.
    const auto r      = route(folder, { { "ORVEX_FORCE_VRAM_MB", "999999" }, { "ORVEX_SGLANG_URL", "http://e:1" } });
    ASSERT_TRUE(r.refusal);
    EXPECT_NE(r.refusal->message.find("(0.0 GB weights) does not fit"), std::string::npos);
}

TEST(AwqRouting, LeavesOtherFoldersAndBackendsAlone) {
    // Memory and URL are chosen so that a folder wrongly taken for AWQ would be routed to sglang
    // and fail the checks below, instead of passing for lack of resources.
    const std::map<std::string, std::string> vars{ { "ORVEX_FORCE_VRAM_MB", "9999" },
                                                   { "ORVEX_SGLANG_URL", "http://e:1" } };
    for (const std::string & config :
         { std::string("{not json"), std::string("[1,2]"), awq_config("llama", "gptq"),
           std::string("{\"model_type\":\"llama\",\"quantization_config\":\"awq\"}"),
           std::string("{\"model_type\":7,\"quantization_config\":{\"quant_method\":1}}") }) {
        SCOPED_TRACE(config);
        temp_dir   dir;
        const auto r = route(awq_folder(dir, config, 1), vars);
        EXPECT_FALSE(r.refusal);
        EXPECT_EQ(r.o.backend, backend_kind::local);
        EXPECT_EQ(r.log, "");
    }
    // An explicit --backend local skips the routing.
    temp_dir      dir;
    serve_options o;
    // This type is on the default blocklist, so the routing would refuse it if it ran. No refusal
    // therefore shows that the explicit backend stopped it beforehand.
    o.model_path        = awq_folder(dir, awq_config("qwen3_next"), 1);
    o.backend_defaulted = false;
    std::string log;
    env_table   env{ vars };
    EXPECT_FALSE(awq_arch_routing(o, log, env.fn()));
    // A plain file path is not a folder.
    o.backend_defaulted = true;
    // The flag is back to true, so the path is the only thing that can stop the routing. The file
    // lies next to the blocklisted config.json, so looking into the parent folder of a file would
    // show up as a refusal.
    o.model_path        = dir.file("m.gguf", "x");
    EXPECT_FALSE(awq_arch_routing(o, log, env.fn()));
}

TEST(BackendChoice, DecodeModeWarning) {
    const std::string tail = " not applied: no Ostrel-validated row for this model on this GPU (or another backend was "
                             "chosen); the engine runs its own defaults\n";
    struct row {
        std::map<std::string, std::string> vars;
        std::string                        expected;
    };
    // An empty decode mode and a speed mode of 0 count as off, while 1 and 2 both count as on. The
    // decode mode is reported by its option name with the value, even when it came from the
    // environment, and the speed mode by its switch name alone.
    const row rows[] = {
        { {}, "" },
        { { { "ORVEX_DECODE_MODE", "" }, { "ORVEX_SPEED_MODE", "0" } }, "" },
        { { { "ORVEX_SPEED_MODE", "1" } }, "[serve] WARNING: ORVEX_SPEED_MODE" + tail },
        { { { "ORVEX_DECODE_MODE", "turbo" } }, "[serve] WARNING: --decode-mode turbo" + tail },
        { { { "ORVEX_DECODE_MODE", "turbo" }, { "ORVEX_SPEED_MODE", "2" } },
          "[serve] WARNING: --decode-mode turbo and ORVEX_SPEED_MODE" + tail },
    };
    for (const row & r : rows) {
        env_table env{ r.vars };
        EXPECT_EQ(decode_mode_warning(env.fn()), r.expected);
    }
}

TEST(BackendChoice, AutoFallbackAndAdvisoryProbe) {
    serve_options o;
    o.backend = backend_kind::automatic;
    EXPECT_TRUE(auto_fallback(o));
    EXPECT_EQ(o.backend, backend_kind::local);
    // The call before it wrote local into the options, so the kind has to be set back before each
    // further case.
    o.backend     = backend_kind::automatic;
    // An empty URL is treated like a missing one here, so auto falls back to local. final_checks
    // is more lenient and lets an empty URL pass for a proxy backend.
    o.backend_url = "";
    EXPECT_TRUE(auto_fallback(o));
    o.backend     = backend_kind::automatic;
    o.backend_url = "http://x:1";
    EXPECT_FALSE(auto_fallback(o));
    EXPECT_EQ(o.backend, backend_kind::automatic);

    struct row {
        const char *       name;
        std::string        path;
        int32_t            n_parallel;
        advisory_gguf_info info;
        int32_t            n_expert;
        std::string        line;
    };
    advisory_gguf_info moe;
    moe.opened   = true;
    moe.n_expert = 8;
    // Type 1 must lead to the dense FP16/BF16 line and type 15, below, to the quantized one. The
    // expected lines further down depend on these two numbers.
    advisory_gguf_info f16;
    f16.opened    = true;
    f16.file_type = 1;
    advisory_gguf_info q4k;
    q4k.opened               = true;
    q4k.file_type            = 15;
    const std::string quant  = "[serve] auto: quantized dense \u2192 local (fastest here; FI Q4_K dequant path n/a). "
                               "--backend fi to force FI.\n";
    const std::string single = "[serve] auto: single-slot dense \u2192 local (fastest here; FI Q4_K dequant path n/a). "
                               "--backend fi to force FI.\n";
    const std::string dense  = "[serve] auto: dense FP16/BF16 \u2192 local (this build has no FlashInfer)\n";
    // The expert count settles the first row. Without file information the name decides, so Q4_K_M
    // in it gives the quantized line; a known type overrides a name such as m-q8.gguf. Two rows
    // share the same dense type and differ only in slots: 4 gives the dense line, 1 the
    // single-slot line.
    const row         rows[] = {
                { "moe", "m.gguf", 4, moe, 8,
                  "[serve] auto: MoE (n_expert=8) \u2192 local fused-infer/ALL_GPU (batches; FI-MoE slower)\n" },
                { "name guess", "m-Q4_K_M.gguf", 4, advisory_gguf_info{}, 0, quant },
                { "file type overrides the name", "m-q8.gguf", 4, f16, 0, dense },
                { "quantised type", "m.gguf", 4, q4k, 0, quant },
                { "one slot", "m.gguf", 1, f16, 0, single },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        serve_options p;
        p.model_path = r.path;
        p.n_parallel = r.n_parallel;
        std::string log;
        EXPECT_EQ(advisory_probe(
                      p, false, [&](const std::string &) { return r.info; }, log),
                  r.n_expert);
        EXPECT_EQ(log, r.line);
    }

    // Not run for an explicit backend (unless auto fell back) or with -ot.
    serve_options p;
    p.model_path        = "m.gguf";
    p.backend_defaulted = false;
    // Counts how often the file is opened for the probe. Of the three calls below only the one
    // after a fallback may read it, so the total must be 1: a skipped probe must not touch the
    // file at all.
    int         reads   = 0;
    std::string log;
    const auto  reader = [&](const std::string &) {
        ++reads;
        return moe;
    };
    EXPECT_EQ(advisory_probe(p, false, reader, log), 0);
    // The second argument says that auto fell back to local. It lets the probe run although a
    // backend was named, and the 8 is the expert count from the reader.
    EXPECT_EQ(advisory_probe(p, true, reader, log), 8);
    p.backend_defaulted = true;
    p.override_tensor   = "x=CPU";
    EXPECT_EQ(advisory_probe(p, false, reader, log), 0);
    EXPECT_EQ(reads, 1);
}

TEST(BackendChoice, FinalChecks) {
    // Starts from options that pass, applies one change and returns the refusal text, or an empty
    // string when start-up may go on. Each case therefore shows the effect of its own change only.
    const auto check = [](std::function<void(serve_options &)> set) {
        serve_options o;
        o.model_path = "m.gguf";
        set(o);
        auto r = final_checks(o);
        return r ? r->message : std::string();
    };
    const std::string url_error = "[serve] Error: --backend sglang/vllm/auto requires --backend-url\n";
    EXPECT_EQ(check([](serve_options &) {}), "");
    EXPECT_EQ(check([](serve_options & o) { o.model_path.reset(); }), usage_text);
    EXPECT_EQ(check([](serve_options & o) { o.backend = backend_kind::sglang; }), url_error);
    // Both the URL and the model are missing. The URL message wins, so the check for proxy
    // backends comes before the usage text for a missing model.
    EXPECT_EQ(check([](serve_options & o) {
                  o.backend = backend_kind::vllm;
                  o.model_path.reset();
              }),
              url_error);
    // A pure proxy needs no model; an empty URL passes this check.
    EXPECT_EQ(check([](serve_options & o) {
                  o.backend     = backend_kind::sglang;
                  o.backend_url = "";
                  o.model_path.reset();
              }),
              "");
    // Slot count, context size and port ranges.
    EXPECT_EQ(check([](serve_options & o) { o.n_parallel = 0; }),
              "[serve] -np 0: the number of slots must be at least 1\n");
    EXPECT_EQ(check([](serve_options & o) { o.ctx_per_slot = -3; }),
              "[serve] -c -3: the context per slot must be at least 1 token\n");
    EXPECT_EQ(check([](serve_options & o) { o.port = 0; }), "[serve] --port 0: a port is a number from 1 to 65535\n");
    // One past the top of the 16-bit port range. The refusal must quote the number as given, so it
    // has to be checked before any narrowing to 16 bits, which would turn 65536 into 0.
    EXPECT_EQ(check([](serve_options & o) { o.port = 65536; }),
              "[serve] --port 65536: a port is a number from 1 to 65535\n");
    // The accepted ends of the three ranges at once: the highest port, one slot and one token of
    // context.
    EXPECT_EQ(check([](serve_options & o) {
                  o.port         = 65535;
                  o.n_parallel   = 1;
                  o.ctx_per_slot = 1;
              }),
              "");
}
