// The Ollama store as pelloq's commands and daemon read it when its files
// are hostile: a manifest that is a pipe, one that is a link to /dev/zero,
// and one far larger than any manifest. Each answers at once with an error;
// the daemon leaves no request waiting and stops on SIGTERM.
#include "child_process.h"
#include "e2e_util.h"

#include <cpp-httplib/httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Builds an Ollama store in the temporary home with one good model beside three whose manifests
// would block or flood a reader. SetUp makes the files before each test starts the program, so one
// store serves both the single commands and the daemon. The command test times each process; the
// daemon test finds the port in the log, sends requests over HTTP and then ends the process with a
// signal.
class OllamaStore : public PelloqRun {
  protected:
    // The base fixture is constructed before this initializer runs, so home can already be used
    // here.
    std::string store = home / ".ollama/models";

    std::string manifest(const std::string & model) const {
        return store + "/manifests/" + k_ollama_registry_host + "/library/" + model + "/latest";
    }

    void SetUp() override {
        // A good model beside the hostile ones, so that a walk is seen going on.
        const std::string digest(64, 'a');
        // The manifest writes the digest with a colon after sha256, while the blob's file name has
        // a dash there.
        write_text(store + "/blobs/sha256-" + digest, "GGUF");
        write_text(
            manifest("good"),
            R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" + digest + "\"}]}");
        make_dirs(fs::path(manifest("pipe")).parent_path());
        // Opening a pipe for reading waits for a writer, and none ever comes, so a plain open of
        // this manifest would hang.
        ASSERT_EQ(mkfifo(manifest("pipe").c_str(), 0600), 0);
        make_dirs(fs::path(manifest("zero")).parent_path());
        // Reads from /dev/zero never reach an end, so reading until end of file would not stop.
        fs::create_symlink("/dev/zero", manifest("zero"));
        write_text(manifest("huge"), "");
        // 64 << 20 is 67108864 bytes, 64 times the 1048576 named in the skip message.
        fs::resize_file(manifest("huge"), 64ull << 20);  // sparse
    }
};

// Generous: each of these answers in well under a second; a hang would take
// the run's whole 60 s.
constexpr auto k_prompt = std::chrono::seconds(20);

}  // namespace

TEST_F(OllamaStore, CommandsAnswerAtOnce) {
    auto timed = [&](const std::vector<std::string> & args) {
        const auto start = std::chrono::steady_clock::now();
        run_result r     = run(args);
        // The time is checked after run returns, so a command that hangs is first ended by run's
        // own limit and then fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, k_prompt) << args[0];
        return r;
    };
    run_result r = timed({ "list" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("good:latest"), std::string::npos) << r.out;
    for (const char * line : { "Skipping Ollama model pipe:latest: its manifest is not a regular file\n",
                               "Skipping Ollama model zero:latest: its manifest is not a regular file\n",
                               "Skipping Ollama model huge:latest: its manifest is larger than 1048576 bytes\n" }) {
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
    for (const char * name : { "pipe", "zero", "huge" }) {
        r = timed({ "show", name });
        EXPECT_EQ(r.status, 2) << name;
        // rfind with position 0 matches at the start of the text only, so further lines may follow
        // this one.
        EXPECT_EQ(r.err.rfind(std::string("Model not found: ") + name + "\n", 0), 0u) << r.err;
        r = timed({ "run", name, "hi" });
        EXPECT_NE(r.status, 0) << name;
        EXPECT_NE(r.status, -1) << name;  // ended by itself
    }
}

TEST_F(OllamaStore, DaemonAnswersAndStops) {
    const std::string err_file = home / "daemon.err";
    const int         err_fd   = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err_fd, 0);
    vantrel_common::child_options opts;
    opts.env_set = { { "HOME", home.path() }, { "PATH", "/usr/bin:/bin" }, { "PELLOQ_TEST_FIXED_DIRS", sys / "data" } };
    opts.env_unset = { "USERPROFILE", "PELLOQ_MODEL_DIR" };
    opts.stderr_fd = err_fd;
    vantrel_common::child_process daemon;
    // Port 0 lets the system pick a free port, so the real number has to be read from the log.
    const bool                    started = daemon.start({ PELLOQ_SANDBOX_EXE, "serve", "--port", "0" }, opts);
    ::close(err_fd);
    ASSERT_TRUE(started) << daemon.error();
    int port = 0;
    // Up to 1000 waits of 10 ms give the daemon about ten seconds to report its port. If it never
    // does, port stays 0 and the assertion below prints the log.
    for (int i = 0; i < 1000 && port == 0; ++i) {
        std::smatch       m;
        const std::string text = read_text(err_file);
        if (std::regex_search(text, m, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)"))) {
            port = std::stoi(m[1]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(port, 0) << read_text(err_file);

    httplib::Client cli("127.0.0.1", port);
    // A request left waiting becomes an empty result after this timeout, which the ASSERT_TRUE
    // checks catch.
    cli.set_read_timeout(k_prompt);
    // Ten rounds of three names and two requests make 60 in all, so that workers held by earlier
    // requests would show in later ones.
    for (int round = 0; round < 10; ++round) {
        for (const char * name : { "pipe", "zero", "huge" }) {
            const std::string n    = name;
            auto              show = cli.Post("/api/show", "{\"name\":\"" + n + "\"}", "application/json");
            ASSERT_TRUE(show) << name;
            EXPECT_EQ(show->status, 404) << name;
            EXPECT_EQ(show->body, "{\"error\":\"model not found: " + n + "\"}");
            auto chat =
                cli.Post("/api/chat", "{\"model\":\"" + n + "\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}",
                         "application/json");
            ASSERT_TRUE(chat) << name;
            EXPECT_EQ(chat->status, 404) << name << " " << chat->body;
        }
    }
    auto tags = cli.Get("/api/tags");
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->status, 200);

    daemon.signal(SIGTERM);
    const auto end = daemon.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(end.has_value()) << "the daemon did not stop on SIGTERM";
    // exited is checked as well because a process killed by the signal would also have ended in
    // time.
    EXPECT_TRUE(end->exited) << end->signal;
}
