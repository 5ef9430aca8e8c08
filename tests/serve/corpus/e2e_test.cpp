// vantrel-serve started for real with --corpus-dir on folders made here (links
// leaving the folder, a folder link, a sparse 2 GiB file, CR LF text, a
// Latin-1 file, texts without searchable terms) and an external engine that
// is a fake of our own: start-up lines, "/health", the corpus route over
// HTTP, and chat requests arriving augmented at the engine.
#include <gtest/gtest.h>

#include "corpus_fixture.h"
#include "fake_engine.h"
#include "serve_process.h"

#include <cpp-httplib/httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

using namespace corpus_test;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

size_t count_of(const std::string & hay, const std::string & needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The mixed corpus: what is loaded, and what must not be.
void make_mixed_corpus(const temp_dir & dir, const temp_dir & outside) {
    const fs::path & d = dir.path();
    write_file(d, "src/billing.py", "import ledger\ndef total_due(order):\n    return order.amount\n");
    write_file(d, "src/ledger.py", "class InvoiceLedger:\n    pass\n# billing totals live here\n");
    write_file(d, "notes/readme.md", "Billing notes: totals are rounded.\n");
    write_file(d, "experiences/one.md", "billing went fine once");
    write_file(d, "notes/win.txt", "windows billing line\r\nsecond line\r\n\x1a after the end mark");
    write_file(d, "notes/latin1.txt", "caf\xe9 billing in Latin-1\n");
    write_file(d, "cjk/one.txt", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e");  // no searchable term
    write_file(d, "cjk/two.txt", "\xe4\xb8\xad\xe6\x96\x87");              // nor here
    write_file(outside.path(), "secret.txt", "billing private key material");
    write_file(outside.path(), "tree/deep.md", "billing outside tree");
    make_link(d, "key.txt", outside.path() / "secret.txt");
    make_link(d, "tree", outside.path() / "tree");
    make_sparse(d, "huge.log", 1ull << 31);
}

// The counts a load of `dir` gives in process, for the summary line.
std::string expected_summary(const std::string & dir) {
    own_stores s;
    testing::internal::CaptureStderr();
    load_corpus(s.ctx, dir);
    testing::internal::GetCapturedStderr();
    return "[intel] corpus: " + std::to_string(s.index.n_docs) + " files, " + std::to_string(s.index.n_docs) +
           " chunks, " + std::to_string(s.entities.n_entities) + " entities in ";
}

class CorpusServe : public testing::Test {
  protected:
    // Starts the server in front of the fake engine, with `corpus` when given.
    void start(const std::optional<std::string> & corpus, bool access_log = false) {
        port_                         = free_loopback_port();
        std::vector<std::string> args = { "--backend",   "vllm",   "--backend-url",
                                          engine_.url(), "--port", std::to_string(port_) };
        if (corpus) {
            args.push_back("--corpus-dir");
            args.push_back(*corpus);
        }
        const std::optional<std::string> log = access_log ? std::optional<std::string>("1") : std::nullopt;
        ASSERT_TRUE(server_.start(args, { { "ORVEX_SERVE_ACCESS_LOG", log } }));
        ASSERT_TRUE(server_.wait_for_log("[serve] HTTP server listening on")) << server_.log();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(60, 0);
    }

    httplib::Result post(const std::string & path, const std::string & body) {
        return client_->Post(path, body, "application/json");
    }

    httplib::Result chat(const ordered_json & body) { return post("/v1/chat/completions", body.dump()); }

    fakes::fake_engine               engine_;
    serve_process                    server_;
    int                              port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

// The peak resident memory of a process, in KiB (-1 when it cannot be read).
int64_t peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string   line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoll(line.substr(6));
        }
    }
    return -1;
}

// Sends one whole HTTP request on a fresh connection and closes it at once,
// without reading the answer: a client that leaves before it is answered.
void send_and_leave(int port, const std::string & path, const std::string & body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_port        = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::close(fd);
}

ordered_json user_chat(const std::string & text) {
    return ordered_json{ { "model", "m" },
                         { "messages",
                           ordered_json::array({ ordered_json{ { "role", "user" }, { "content", text } } }) } };
}

}  // namespace

TEST_F(CorpusServe, StartUpLinesAndHealth) {
    temp_dir dir;
    temp_dir outside;
    make_mixed_corpus(dir, outside);
    start(dir.str());
    const std::string log = server_.log();
    EXPECT_NE(log.find("[serve] Initializing intelligence layer from: " + dir.str() + "\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "ZERO searchable terms"), 1u) << log;
    EXPECT_NE(log.find(expected_summary(dir.str())), std::string::npos) << log;
    EXPECT_NE(log.find("[intel] corpus: 8 files, 8 chunks, "), std::string::npos) << log;
    EXPECT_NE(log.find("[intel] corpus: skipped " + dir.str() + "/key.txt: it links to a file outside"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[intel] corpus: skipped " + dir.str() + "/huge.log: 2147483648 bytes"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("tree/deep.md"), std::string::npos) << log;

    auto health = client_->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, R"({"status":"ok","backend":"vllm","intelligence":true})");

    // Nothing from outside the folder is served.
    auto res = post("/api/corpus/query", R"({"query":"billing private key material outside tree","k":1000})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const std::string results = ordered_json::parse(res->body)["results"].dump();
    EXPECT_EQ(results.find("private key"), std::string::npos) << results;
    EXPECT_EQ(results.find("outside tree"), std::string::npos) << results;
    // CR LF read as LF, and the text goes on past its 0x1A byte.
    EXPECT_NE(results.find("windows billing line\\nsecond line\\n\\u001a after the end mark\""), std::string::npos)
        << results;
    EXPECT_NE(results.find("caf\xef\xbf\xbd billing"), std::string::npos) << results;
}

TEST_F(CorpusServe, QueryRouteOnTwoFiles) {
    temp_dir dir;
    write_file(dir.path(), "a.txt", "hello world from the first file");
    write_file(dir.path(), "sub/b.md", "another hello, without the second word");
    start(dir.str());

    auto res = post("/api/corpus/query", R"({"query":"hello world","k":5})");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const ordered_json j = ordered_json::parse(res->body);
    ASSERT_EQ(j["count"], 2);
    const int a = j["results"][0]["chunk_id"];
    const int b = j["results"][1]["chunk_id"];
    EXPECT_EQ(a + b, 1);  // ids 0 and 1, in the order of the walk
    EXPECT_EQ(res->body,
              R"({"query":"hello world","count":2,"union":false,"results":[{"chunk_id":)" + std::to_string(a) +
                  R"(,"source":"a.txt","doc":"a.txt","text":"hello world from the first file"},{"chunk_id":)" +
                  std::to_string(b) +
                  R"(,"source":"sub/b.md","doc":"sub/b.md","text":"another hello, without the second word"}]})");

    res = post("/api/corpus/query", R"({"query":"WORLD","span":true,"span_chars":10})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"query":"WORLD","count":1,"union":false,"results":[{"chunk_id":)" + std::to_string(a) +
                             R"(,"source":"a.txt","doc":"a.txt","span_start":0,"span_chars":32,)"
                             R"("span":"hello world from the first file"}]})");

    for (const char * body : { R"({"query":""})", "{}", "this is not json" }) {
        res = post("/api/corpus/query", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body;
        EXPECT_EQ(res->body, R"({"error":"missing 'query'"})");
    }
}

TEST_F(CorpusServe, QueryRouteWithoutCorpus) {
    start(std::nullopt);
    auto res = post("/api/corpus/query", R"({"query":"hello"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, R"x({"error":"no corpus loaded (start with --corpus-dir DIR)"})x");
    auto health = client_->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, R"({"status":"ok","backend":"vllm","intelligence":false})");
}

TEST_F(CorpusServe, ChatArrivesAugmentedAtTheEngine) {
    temp_dir dir;
    temp_dir outside;
    make_mixed_corpus(dir, outside);
    start(dir.str());

    httplib::Result res = chat(user_chat("how is the billing total due computed"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const auto seen = engine_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/chat/completions");
    const ordered_json   sent     = ordered_json::parse(seen[0].body);  // parses: the Latin-1 text was replaced
    const ordered_json & messages = sent["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    const std::string content = messages[0]["content"];
    EXPECT_EQ(content.rfind("[NER Analysis]\n", 0), 0u) << content;
    EXPECT_NE(content.find("// File: src/billing.py\n"), std::string::npos) << content;
    EXPECT_NE(content.find("caf\xef\xbf\xbd billing"), std::string::npos) << content;
    EXPECT_EQ(messages[1]["content"], "how is the billing total due computed");
    ASSERT_TRUE(server_.wait_for_log("[intel] post: finish=stop tokens=", 10s)) << server_.log();
    const std::string log = server_.log();
    EXPECT_NE(log.find("[intel] augment: "), std::string::npos) << log;

    // A streamed request: the post line follows the stream's end.
    ordered_json streamed = user_chat("ledger totals");
    streamed["stream"]    = true;
    res                   = chat(streamed);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("data: [DONE]"), std::string::npos);
    EXPECT_TRUE(server_.wait_for_log("[intel] post: finish=stop tokens=0\n", 10s)) << server_.log();
    const auto all = engine_.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(ordered_json::parse(all[1].body)["messages"][0]["role"], "system");
}

TEST_F(CorpusServe, OneMegabyteWordIsAnswered) {
    temp_dir dir;
    temp_dir outside;
    make_mixed_corpus(dir, outside);
    start(dir.str());

    // One word of 1 MB that the entity patterns take whole (it ends in
    // "Error"): ranking, entity extraction and the request go through.
    const std::string     word = "Billing" + std::string(1 << 20, 'x') + "Error";
    const httplib::Result res  = chat(user_chat(word));
    ASSERT_TRUE(res);
    auto health = client_->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(res->status, 200) << res->body.substr(0, 200);
    const auto seen = engine_.requests();
    ASSERT_EQ(seen.size(), 1u);
    const ordered_json sent = ordered_json::parse(seen[0].body);
    EXPECT_EQ(sent["messages"].back()["content"].get<std::string>().size(), word.size());
}

// A retrieved document of 256 MiB (sparse, the words a chat asks for in its
// last line) costs a chat what its budget can use, not its size: the answer
// comes at once, the server's peak memory does not grow with the document,
// and a client that leaves at once gets nothing sent to the engine.
TEST_F(CorpusServe, LargeRetrievedDocumentCostsItsBudgetNotItsSize) {
    temp_dir       dir;
    const uint64_t size = uint64_t{ 256 } << 20;
    write_file(dir.path(), "src/ledger.py", "class InvoiceLedger:\n    pass\n");
    make_sparse(dir.path(), "big.log", size, "\nquokka ledger marker line near the end\n");
    start(dir.str(), true);
    ASSERT_TRUE(server_.wait_for_log("[intel] corpus: 2 files, 2 chunks, ", 1s)) << server_.log();
    const int64_t peak_before = peak_rss_kib(server_.pid());
    ASSERT_GT(peak_before, 0);

    client_->set_read_timeout(30, 0);
    const httplib::Result res = chat(user_chat("where is the quokka marker"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    auto seen = engine_.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string content = ordered_json::parse(seen[0].body)["messages"][0]["content"];
    EXPECT_NE(content.find("  big.log: (no dependencies detected, include in chain)\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("// File: big.log"), std::string::npos);   // over the code budget: not read
    EXPECT_LT(peak_rss_kib(server_.pid()) - peak_before, 64 * 1024);  // far below one copy of the document

    // The client leaves as soon as its request is sent: the request is
    // answered as abandoned, and the engine never hears of it.
    send_and_leave(port_, "/v1/chat/completions", user_chat("quokka marker again").dump());
    EXPECT_TRUE(server_.wait_for_log("POST /v1/chat/completions -> 499\n", 10s)) << server_.log();
    EXPECT_EQ(engine_.requests().size(), 1u);
}
