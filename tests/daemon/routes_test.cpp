// The daemon's listing and model-management routes, its Host check and the
// request-name rules, over a temporary models folder.
#include "daemon_rig.h"
#include "request_name.h"

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using json   = nlohmann::json;

namespace {

json parse(const httplib::Result & r) {
    EXPECT_TRUE(r);
    if (!r) {
        return json();
    }
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    json j = json::parse(r->body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r->body;
    return j;
}

std::set<std::string> names_of(const json & list) {
    std::set<std::string> out;
    for (const auto & m : list["models"]) {
        EXPECT_EQ(m["name"], m["model"]);
        out.insert(m["name"].get<std::string>());
    }
    return out;
}

}  // namespace

using DaemonRoutes = DaemonRig;

TEST_F(DaemonRoutes, HealthAndEmptyListsWithoutModelsFolder) {
    auto h = get("/health");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->body, "{\"status\":\"ok\"}");
    for (const char * path : { "/api/tags", "/api/ps" }) {
        auto r = get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->body, "{\"models\":[]}") << path;
    }
    auto openai = get("/v1/models");
    ASSERT_TRUE(openai);
    EXPECT_EQ(openai->body, "{\"object\":\"list\",\"data\":[]}");
}

TEST_F(DaemonRoutes, ListHoldsGgufFilesAndLinksOnly) {
    add_model("b.gguf", 100);
    add_model("a.gguf", 7);
    add_model("c.GGUF");
    add_model("e.gguf.part");
    add_model(".gguf");
    add_model("q\"uo\\te.gguf");
    make_dirs(models + "/d.gguf");
    fs::create_symlink(home / "nowhere.gguf", models + "/f.gguf");

    // Names no route accepts are not listed: the empty one (".gguf"), one
    // with a backslash, hidden ones, one with "..".
    add_model(".hid.gguf");
    add_model("a..b.gguf");
    add_model("qu\"ote.gguf");
    const json tags = parse(get("/api/tags"));
    EXPECT_EQ(names_of(tags), (std::set<std::string>{ "a", "b", "f", "qu\"ote" }));
    for (const auto & m : tags["models"]) {
        EXPECT_EQ(m["digest"], "sha256:local");
        EXPECT_EQ(m["details"]["format"], "gguf");
        const std::string name = m["name"];
        if (name == "f") {
            EXPECT_EQ(m["size"], 0);
            EXPECT_EQ(m["modified_at"], "1970-01-01T00:00:00.000000000Z");
        } else if (name == "b") {
            EXPECT_EQ(m["size"], 100);
            EXPECT_EQ(m["modified_at"].get<std::string>().size(), 30u);
        }
    }
    // The OpenAI list names the same models.
    const json            openai = parse(get("/v1/models"));
    std::set<std::string> ids;
    EXPECT_EQ(openai["object"], "list");
    for (const auto & m : openai["data"]) {
        ids.insert(m["id"].get<std::string>());
        EXPECT_EQ(m["object"], "model");
        EXPECT_EQ(m["owned_by"], "pelloq");
        EXPECT_EQ(m["created"] > 0, m["id"] != "f") << m;  // the dangling link has no time
    }
    EXPECT_EQ(ids, names_of(tags));
}

// Entries that cannot be followed (a link to itself, two links to each
// other) are passed over by every route that lists or resolves, while the
// other models list and serve as before.
TEST_F(DaemonRoutes, LinkLoopsArePassedOver) {
    add_gguf("good.gguf");
    fs::create_symlink("loop.gguf", models + "/loop.gguf");
    fs::create_symlink("pong.gguf", models + "/ping.gguf");
    fs::create_symlink("ping.gguf", models + "/pong.gguf");

    EXPECT_EQ(names_of(parse(get("/api/tags"))), std::set<std::string>{ "good" });
    const json openai = parse(get("/v1/models"));
    ASSERT_EQ(openai["data"].size(), 1u);
    EXPECT_EQ(openai["data"][0]["id"], "good");
    for (const char * name : { "loop", "lo", "ping", "" }) {
        auto r = post("/api/show", std::string("{\"name\":\"") + name + "\"}");
        ASSERT_TRUE(r);
        const bool found = std::string(name).empty();  // the empty name picks good.gguf
        EXPECT_EQ(r->status, found ? 200 : 404) << name << " " << r->body;
        parse(r);
    }
    auto chat = post("/api/chat", "{\"model\":\"loop\",\"messages\":[]}");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 404);
    EXPECT_EQ(post("/api/pull", "{\"name\":\"good\"}")->status, 200);
}

TEST_F(DaemonRoutes, HostHeaderMustNameTheDaemon) {
    const std::string p = std::to_string(port);
    struct {
        std::string host;
        int         status;
    } cases[] = {
        { "127.0.0.1:" + p, 200 },
        { "localhost:" + p, 200 },
        { "LocalHost:" + p, 200 },
        { "evil.example:" + p, 403 },
        { "127.0.0.1:1", 403 },
        { "localhost", 403 },
        { "127.0.0.1.evil.example:" + p, 403 },
    };
    for (const auto & c : cases) {
        httplib::Client cli("127.0.0.1", port);
        auto            r = cli.Get("/api/tags", httplib::Headers{ { "Host", c.host } });
        ASSERT_TRUE(r) << c.host;
        EXPECT_EQ(r->status, c.status) << c.host;
        if (c.status == 403) {
            EXPECT_EQ(r->body, "{\"error\":\"request host not allowed\"}");
        }
    }
}

// Web pages of other sites may not drive the daemon through the user's
// browser: a present Origin must be this machine. Clients that send none
// (curl, the SDKs) pass.
TEST_F(DaemonRoutes, OriginMustBeThisMachine) {
    add_model("m.gguf");
    struct {
        const char * origin;  // nullptr: none sent
        int          status;
    } cases[] = {
        { nullptr, 200 },
        { "http://localhost", 200 },
        { "http://localhost:3000", 200 },
        { "https://127.0.0.1:8443", 200 },
        { "http://[::1]:5173", 200 },
        { "HTTP://LOCALHOST:1", 200 },
        { "http://evil.example", 403 },
        { "https://evil.example:443", 403 },
        { "null", 403 },
        { "", 403 },
        { "http://localhost.evil.example", 403 },
        { "http://127.0.0.1.evil.example", 403 },
        { "http://127.0.0.1:80/path", 403 },
        { "http://127.0.0.1:", 403 },
        { "file://", 403 },
    };
    for (const auto & c : cases) {
        httplib::Client  cli("127.0.0.1", port);
        httplib::Headers h;
        if (c.origin) {
            h.emplace("Origin", c.origin);
        }
        const std::string dest = std::string("copy") + std::to_string(&c - cases);
        auto r = cli.Post("/api/copy", h, "{\"source\":\"m\",\"destination\":\"" + dest + "\"}", "application/json");
        ASSERT_TRUE(r);
        const std::string what = c.origin ? c.origin : "(none)";
        EXPECT_EQ(r->status, c.status) << what;
        EXPECT_EQ(fs::exists(models + "/" + dest + ".gguf"), c.status == 200) << what;
        if (c.status == 403) {
            EXPECT_EQ(r->body, "{\"error\":\"cross-origin request not allowed\"}");
        }
    }
}

TEST_F(DaemonRoutes, TwoHostHeadersAndMalformedHeadersAreRefused) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const std::string & second : { std::string("Host: evil.example\r\n"), host }) {
        const std::string reply =
            raw_exchange("GET /api/tags HTTP/1.1\r\n" + host + second + "Connection: close\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\n\r\n{\"error\":\"more than one Host header\"}"), std::string::npos) << reply;
    }
    // Headers the library itself refuses (a NUL, a folded line): one JSON
    // answer, then the connection is closed.
    for (const std::string & bad : { std::string("X: a\0b\r\n", 9), std::string("X: a\r\n  folded\r\n") }) {
        const std::string reply = raw_exchange("POST /api/show HTTP/1.1\r\n" + host + bad +
                                               "Content-Length: 2\r\n\r\n{}GET /api/tags HTTP/1.1\r\n" + host + "\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\n\r\n{\"error\":\"Bad Request\"}"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << reply;
    }
}

// A body above a route's limit is answered 413 with a JSON error, also for
// a client that writes the whole body before it reads; it is never kept.
TEST_F(DaemonRoutes, HugeBodiesGet413) {
    add_gguf("m.gguf");
    const std::string huge(120u << 20, 'x'), big(2u << 20, 'x');
    struct {
        const char *        method;
        const char *        path;
        const std::string & body;
    } cases[] = { { "POST", "/api/show", huge },
                  { "POST", "/api/pull", big },
                  { "DELETE", "/api/delete", big },
                  { "POST", "/api/copy", big } };
    for (const auto & c : cases) {
        auto r = std::string(c.method) == "DELETE" ? del(c.path, c.body) : post(c.path, c.body);
        ASSERT_TRUE(r) << c.path << " " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 413) << c.path;
        EXPECT_EQ(r->body, "{\"error\":\"request body too large\"}") << c.path;
    }
    // Declared far beyond what is read at all: refused from the headers, on
    // the chat routes too.
    for (const char * path : { "/api/show", "/api/chat" }) {
        const std::string reply =
            raw_exchange(std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nContent-Length: 99999999999\r\n\r\n{}");
        EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
        EXPECT_NE(reply.find("{\"error\":\"request body too large\"}"), std::string::npos) << reply;
    }
    // A body within the limit still works.
    EXPECT_EQ(post("/api/show", "{\"name\":\"m\"" + std::string(1000, ' ') + "}")->status, 200);
    EXPECT_TRUE(fs::exists(models + "/m.gguf"));
}

// Delete removes only what is named in full; a name that only begins other
// models answers 404 listing them, and nothing is touched. Copy's source
// (a lookup that changes nothing) keeps the prefix rule, and refuses a
// prefix of several models.
TEST_F(DaemonRoutes, OnlyFullNamesAreDeleted) {
    for (const char * f : { "qwen3.gguf", "qwen3-8b.gguf", "qwen3-14b.gguf", "other.gguf" }) {
        add_model(f);
    }
    const std::string begins = "{\"error\":\"model not found: 'qwen3' is not the full name of a model; models whose "
                               "names begin with it: qwen3-14b, qwen3-8b\"}";
    struct {
        const char *             method;
        std::string              body;
        int                      status;
        std::string              answer;  // "" for "not compared"
        std::vector<std::string> left;    // the model files afterwards
    } cases[] = {
        { "DELETE", "{\"name\":\"qwen3\"}", 200, "", { "other", "qwen3-14b", "qwen3-8b" } },
        // Retried: the name is gone, and nothing else goes in its place.
        { "DELETE", "{\"name\":\"qwen3\"}", 404, begins, { "other", "qwen3-14b", "qwen3-8b" } },
        { "DELETE", "{\"model\":\"qwen3\"}", 404, begins, { "other", "qwen3-14b", "qwen3-8b" } },
        { "POST",
          "{\"source\":\"qwen3\",\"destination\":\"mine\"}",
          400,
          "{\"error\":\"'qwen3' matches more than one model (qwen3-14b, qwen3-8b): name the one to copy in full\"}",
          { "other", "qwen3-14b", "qwen3-8b" } },
        { "POST",
          "{\"source\":\"qwen3-8\",\"destination\":\"mine\"}",
          200,
          "",
          { "mine", "other", "qwen3-14b", "qwen3-8b" } },
        { "DELETE",
          "{\"name\":\"qwen3-8\"}",
          404,
          "{\"error\":\"model not found: 'qwen3-8' is not the full name of a model; models whose names begin with "
          "it: qwen3-8b\"}",
          { "mine", "other", "qwen3-14b", "qwen3-8b" } },
        { "DELETE", "{\"name\":\"qwen3-8b\"}", 200, "", { "mine", "other", "qwen3-14b" } },
        { "DELETE", "{\"name\":\"qwen3-14b\"}", 200, "", { "mine", "other" } },
        { "DELETE", "{\"name\":\"qwen3\"}", 404, "{\"error\":\"model not found\"}", { "mine", "other" } },
    };
    for (const auto & c : cases) {
        auto r = std::string(c.method) == "DELETE" ? del("/api/delete", c.body) : post("/api/copy", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body << " -> " << r->body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r->body, c.answer) << c.body;
        }
        std::set<std::string> left;
        for (const auto & e : fs::directory_iterator(models)) {
            if (e.path().extension() == ".gguf") {
                left.insert(e.path().stem().string());
            }
        }
        EXPECT_EQ(left, std::set<std::string>(c.left.begin(), c.left.end())) << c.body;
    }
}

// A name that only begins several models names none of them on any route
// that looks names up (show, pull, the chats, copy's source): 400 listing the
// full names, before any engine starts. Full names and prefixes of one model
// still work.
TEST_F(DaemonRoutes, PrefixesOfSeveralModelsAreRefusedOnEveryRoute) {
    for (const char * f : { "deep.gguf", "dense.gguf", "dense-noeog.gguf", "hybrid.gguf", "hybrid-mtp.gguf" }) {
        add_gguf(f);
    }
    const std::string de   = "'de' matches more than one model (deep, dense, dense-noeog): name the one to ";
    const std::string hy   = "'hy' matches more than one model (hybrid, hybrid-mtp): name the one to ";
    auto              chat = [](const std::string & model) {
        return "{\"model\":\"" + model + "\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}";
    };
    struct {
        const char * route;
        std::string  body;
        int          status;
        std::string  error;  // "" for an answer that is no error
    } cases[] = {
        { "/api/show", "{\"model\":\"de\"}", 400, de + "show in full" },
        { "/api/show", "{\"name\":\"hy\"}", 400, hy + "show in full" },
        { "/api/pull", "{\"model\":\"de\"}", 400, de + "pull in full" },
        { "/api/chat", chat("de"), 400, de + "use in full" },
        { "/api/generate", "{\"model\":\"hy\",\"prompt\":\"hi\"}", 400, hy + "use in full" },
        { "/v1/chat/completions", chat("hy"), 400, hy + "use in full" },
        { "/v1/completions", "{\"model\":\"de\",\"prompt\":\"hi\"}", 400, de + "use in full" },
        { "/api/copy", "{\"source\":\"de\",\"destination\":\"mine\"}", 400, de + "copy in full" },
        // In full, or a prefix of one model.
        { "/api/show", "{\"model\":\"dense\"}", 200, "" },
        { "/api/show", "{\"model\":\"dense-\"}", 200, "" },
        { "/api/pull", "{\"model\":\"hybrid\"}", 200, "" },
        { "/api/pull", "{\"model\":\"dee\"}", 200, "" },
        { "/api/chat", chat("hybrid"), 200, "" },
        { "/api/chat", chat("hybrid-m"), 200, "" },
    };
    for (const auto & c : cases) {
        auto r = post(c.route, c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.route << " " << c.body << " -> " << r->body;
        if (!c.error.empty()) {
            EXPECT_EQ(parse(r)["error"], c.error) << c.route << " " << c.body;
        }
        if (&c == &cases[7]) {
            EXPECT_TRUE(engine_events("argv").empty());  // refused before any engine started
            EXPECT_FALSE(fs::exists(models + "/mine.gguf"));
        }
    }
    // The chats were served by the model named, hybrid-m's by hybrid-mtp.
    std::vector<std::string> started;
    for (const auto & s : engine_events("argv")) {
        started.push_back(fs::path(s["argv"][2].get<std::string>()).filename().string());
    }
    started.erase(std::unique(started.begin(), started.end()), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{ "hybrid.gguf", "hybrid-mtp.gguf" }));
}

// Copies onto what is no model file, or under a name the file system cannot
// hold, are the client's mistakes: 400 with a message, and nothing changes.
TEST_F(DaemonRoutes, CopyRefusesDestinationsItCannotUse) {
    add_model("m.gguf");
    make_dirs(models + "/folder.gguf");
    ASSERT_EQ(mkfifo((models + "/pipe.gguf").c_str(), 0600), 0);
    struct {
        std::string destination;
        std::string answer;
    } cases[] = {
        { "folder", "{\"error\":\"destination exists and is not a model file\"}" },
        { "pipe", "{\"error\":\"destination exists and is not a model file\"}" },
        { std::string(300, 'n'), "{\"error\":\"destination name too long\"}" },
        { std::string(251, 'n'), "{\"error\":\"destination name too long\"}" },
    };
    for (const auto & c : cases) {
        auto r = post("/api/copy", "{\"source\":\"m\",\"destination\":\"" + c.destination + "\"}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << c.destination.substr(0, 20);
        EXPECT_EQ(r->body, c.answer) << c.destination.substr(0, 20);
    }
    EXPECT_TRUE(fs::is_directory(models + "/folder.gguf"));
    EXPECT_TRUE(fs::is_fifo(models + "/pipe.gguf"));
    // The longest name that fits is taken.
    EXPECT_EQ(post("/api/copy", "{\"source\":\"m\",\"destination\":\"" + std::string(250, 'n') + "\"}")->status, 200);
    EXPECT_TRUE(fs::is_regular_file(models + "/" + std::string(250, 'n') + ".gguf"));
}

TEST_F(DaemonRoutes, ShowPullDeleteCopy) {
    add_gguf("llama3.gguf", (1 << 20) - 1);
    write_text(models + "/other.gguf", "GGUF other");
    struct {
        const char * method;
        const char * path;
        std::string  body;
        int          status;
        std::string  answer;  // "" for "not compared"
    } cases[] = {
        { "POST", "/api/show", "{\"name\": \"llama3\"}", 200,
          "{\"modelfile\":\"FROM llama3\",\"parameters\":\"\",\"template\":\"\",\"details\":{\"format\":\"gguf\","
          "\"family\":\"unknown\",\"parameter_size\":\"0MB\",\"quantization_level\":\"unknown\"},\"model_info\":{"
          "\"general.file_size\":1048575}}" },
        { "POST", "/api/show", "{\"model\":\"llama3\"}", 200, "" },  // the member current Ollama clients send
        { "POST", "/api/show", "{\"name\":\"nothere\"}", 404, "{\"error\":\"model not found: nothere\"}" },
        { "POST", "/api/pull", "{\"name\":\"llama3\"}", 200, "{\"status\":\"success\",\"digest\":\"local\"}" },
        { "POST", "/api/pull", "{\"name\":\"\"}", 400, "{\"error\":\"name required\"}" },
        { "POST", "/api/pull", "{}", 400, "{\"error\":\"name required\"}" },
        { "POST", "/api/pull", "{\"name\":\"qwen9\"}", 404,
          "{\"error\":\"model not available locally. Use 'pelloq pull qwen9' from CLI.\"}" },
        { "DELETE", "/api/delete", "{}", 400, "{\"error\":\"name required\"}" },
        { "DELETE", "/api/delete", "{\"name\":\"qwen9\"}", 404, "{\"error\":\"model not found\"}" },
        { "POST", "/api/copy", "{\"source\":\"llama3\"}", 400, "{\"error\":\"source and destination required\"}" },
        { "POST", "/api/copy", "{\"source\":\"qwen9\",\"destination\":\"x\"}", 404,
          "{\"error\":\"source model not found\"}" },
        { "POST", "/api/copy", "{\"source\":\"llama3\",\"destination\":\"../escaped\"}", 400, "" },
        { "POST", "/api/copy", "{\"source\":\"llama3\",\"destination\":\"mine\"}", 200, "" },
        { "POST", "/api/copy", "{\"source\":\"llama3\",\"destination\":\"other\"}", 200, "" },
        { "POST", "/api/show", "{\"name\":\"mine\"}", 200, "" },
        { "DELETE", "/api/delete", "{\"name\":\"mine\"}", 200, "" },
        { "DELETE", "/api/delete", "{\"name\":\"mine\"}", 404, "{\"error\":\"model not found\"}" },
    };
    for (const auto & c : cases) {
        const std::string what = std::string(c.method) + " " + c.path + " " + c.body;
        auto              r    = std::string(c.method) == "DELETE" ? del(c.path, c.body) : post(c.path, c.body);
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->status, c.status) << what << " -> " << r->body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r->body, c.answer) << what;
        }
        if (!r->body.empty()) {
            EXPECT_FALSE(json::parse(r->body, nullptr, false).is_discarded()) << what;
        }
    }
    EXPECT_FALSE(fs::exists(home / ".pelloq/escaped.gguf"));
    EXPECT_TRUE(fs::exists(models + "/llama3.gguf"));            // the copy went, not the model
    EXPECT_EQ(read_text(models + "/other.gguf"), "GGUF other");  // an existing model is left as it was
}

TEST_F(DaemonRoutes, ShowWithoutNameAndLargeSizes) {
    const std::string big = add_gguf("big.gguf");
    fs::resize_file(big, 5ull << 30);  // sparse
    auto r = post("/api/show", "{\"name\":\"big\"}");
    ASSERT_TRUE(r);
    const json j = parse(r);
    EXPECT_EQ(j["details"]["parameter_size"], "5120MB");
    EXPECT_EQ(j["model_info"]["general.file_size"], 5ull << 30);

    // No name and no child: the empty name resolves to a file of the folder.
    auto any = post("/api/show", "{}");
    ASSERT_TRUE(any);
    EXPECT_EQ(any->status, 200);
    EXPECT_EQ(parse(any)["modelfile"], "FROM big.gguf");
}

TEST_F(DaemonRoutes, DeleteRefusesFilesOutsideTheModelsFolder) {
    add_model("inside.gguf");
    // The Ollama store is searched too, but nothing there may be deleted.
    const std::string digest(64, 'a');
    const std::string store = home / ".ollama/models";
    write_text(
        store + "/manifests/registry.ollama.ai/library/stored/latest",
        "{\"layers\":[{\"mediaType\":\"application/vnd.ollama.image.model\",\"digest\":\"sha256:" + digest + "\"}]}");
    write_text(store + "/blobs/sha256-" + digest, "weights");
    auto r = del("/api/delete", "{\"name\":\"stored\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(parse(r)["error"], "can only delete models in " + models);
    EXPECT_TRUE(fs::exists(store + "/blobs/sha256-" + digest));
}

// Names that would reach a path get the not-found answers on every route and
// touch nothing.
TEST_F(DaemonRoutes, PathFormNamesAreNotFound) {
    add_model("ok.gguf");
    write_text(home / "secret.gguf", "not a model for requests");
    const std::string              outside = home / "secret.gguf";
    const std::vector<std::string> names   = { "../secret", "../../secret", "/etc/passwd", outside,    ".hidden",
                                               "..",        "a\\\\b",       "sha256:1234", "x\\u0001y" };
    for (const auto & n : names) {
        for (const char * route : { "/api/show", "/api/pull" }) {
            auto r = post(route, "{\"name\":\"" + n + "\"}");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 404) << route << " " << n;
        }
        auto d = del("/api/delete", "{\"name\":\"" + n + "\"}");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->status, 404) << n;
        auto c = post("/api/copy", "{\"source\":\"" + n + "\",\"destination\":\"copy\"}");
        ASSERT_TRUE(c);
        EXPECT_EQ(c->status, 404) << n;
        auto chat = post("/api/chat", "{\"model\":\"" + n + "\",\"messages\":[]}");
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->status, 404) << n;
        EXPECT_FALSE(json::parse(chat->body, nullptr, false).is_discarded()) << chat->body;
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(engine_events("argv").empty());
}

// Names that are not UTF-8, or longer than any model name can be, are
// refused with 400 on every route that takes a name, and nothing changes.
// Long names that could still be a store name get 404. No answer shows a
// path of the machine.
TEST_F(DaemonRoutes, NamesThatAreNotUtf8OrTooLongAreRefused) {
    add_model("m.gguf");
    // An Ollama store, so that names are looked for there too.
    make_dirs(home / ".ollama/models/manifests/registry.ollama.ai/library");
    // Text that is not UTF-8 is no JSON: the body is refused as such.
    const std::string not_utf8 = "invalid JSON body: ", too_long = "name too long";
    const struct {
        std::string name, error;
    } names[] = {
        { "caf\xe9", not_utf8 },                // Latin-1
        { "\xc0\xaf", not_utf8 },               // an overlong '/'
        { "a\xed\xa0\x80", not_utf8 },          // a surrogate
        { "\xf4\x90\x80\x80", not_utf8 },       // above U+10FFFF
        { "m\xe2\x82", not_utf8 },              // cut short
        { std::string(10000, 'n'), too_long },  //
        { std::string(4100, 'n') + ":t", too_long },
    };
    const struct {
        const char * method;
        const char * path;
        std::string  before, after;  // the body around the name
        std::string  prefix;         // of the error text
    } routes[] = {
        { "POST", "/api/show", "{\"name\":\"", "\"}", "" },
        { "POST", "/api/show", "{\"model\":\"", "\"}", "" },
        { "POST", "/api/pull", "{\"name\":\"", "\"}", "" },
        { "DELETE", "/api/delete", "{\"name\":\"", "\"}", "" },
        { "POST", "/api/copy", "{\"source\":\"", "\",\"destination\":\"x\"}", "" },
        { "POST", "/api/copy", "{\"source\":\"m\",\"destination\":\"", "\"}", "destination " },
        { "POST", "/api/chat", "{\"model\":\"", "\",\"messages\":[]}", "model " },
        { "POST", "/api/generate", "{\"model\":\"", "\",\"prompt\":\"p\"}", "model " },
        { "POST", "/v1/chat/completions", "{\"model\":\"", "\",\"messages\":[]}", "model " },
        { "POST", "/v1/completions", "{\"model\":\"", "\",\"prompt\":\"p\"}", "model " },
    };
    auto send = [&](const char * method, const char * path, const std::string & body) {
        return std::string(method) == "DELETE" ? del(path, body) : post(path, body);
    };
    for (const auto & r : routes) {
        for (const auto & n : names) {
            const std::string what = std::string(r.path) + " " + r.before + n.name.substr(0, 12);
            auto              a    = send(r.method, r.path, r.before + n.name + r.after);
            ASSERT_TRUE(a) << what;
            EXPECT_EQ(a->status, 400) << what;
            if (n.error == not_utf8) {
                EXPECT_EQ(parse(a)["error"].get<std::string>().rfind(not_utf8, 0), 0u) << what << " " << a->body;
            } else {
                EXPECT_EQ(a->body, "{\"error\":\"" + r.prefix + n.error + "\"}") << what;
            }
        }
        // Too long for a file of the models folder, not for a store name:
        // looked for, not found, and no path in the answer.
        for (const std::string & name :
             { std::string(300, 'n'), std::string(255, 'n') + ":" + std::string(255, 't') }) {
            auto a = send(r.method, r.path, r.before + name + r.after);
            ASSERT_TRUE(a) << r.path;
            const bool dest = r.prefix == "destination ";
            EXPECT_EQ(a->status, dest ? 400 : 404) << r.path << " " << a->body;
            parse(a);
            EXPECT_EQ(a->body.find(home.path()), std::string::npos) << a->body;
            EXPECT_EQ(a->body.find("filesystem"), std::string::npos) << a->body;
        }
    }
    std::set<std::string> left;
    for (const auto & e : fs::directory_iterator(models)) {
        left.insert(e.path().filename().string());
    }
    // (The folder's lock file stays: copies and deletes take the lock.)
    EXPECT_EQ(left, (std::set<std::string>{ ".pelloq.lock", "m.gguf" }));
    EXPECT_TRUE(engine_events("argv").empty());
}

// Whatever file names the folder holds, the listings are valid UTF-8 JSON:
// a name that is not UTF-8 is left out (no request could name it).
TEST_F(DaemonRoutes, ListingsStayValidJsonWhateverTheFolderHolds) {
    add_model("caf\xe9.gguf");
    add_model("\xff\xfe.gguf");
    add_model("caf\xc3\xa9.gguf");
    add_model("tab\there.gguf");
    // nlohmann's parser refuses text that is not UTF-8. A name holding a
    // control byte is not listed either: no route takes it.
    EXPECT_EQ(names_of(parse(get("/api/tags"))), (std::set<std::string>{ "caf\xc3\xa9" }));
    const json openai = parse(get("/v1/models"));
    EXPECT_EQ(openai["data"].size(), 1u);
    // A name that only begins those files (one of them not UTF-8): the
    // refusal that lists them is valid JSON too.
    add_model("caf\xc3\xa9-2.gguf");
    auto several = del("/api/delete", "{\"name\":\"caf\"}");
    ASSERT_TRUE(several);
    EXPECT_EQ(several->status, 404);
    parse(several);
}

// A copy is a second name for the same bytes; deleting any name (the
// source, a copy, one in the middle of a chain, one that links to
// another) leaves every other name with its model.
TEST_F(DaemonRoutes, CopyThenDeleteKeepsTheModel) {
    env_override check(
        std::map<std::string, std::optional<std::string>>{ { "FAKE_VANTREL_CHECK_MODEL", std::string("1") } });
    const std::string a_bytes = gguf_text("a's bytes"), outside_bytes = gguf_text("outside");
    write_text(models + "/a.gguf", a_bytes);
    write_text(home / "outside.gguf", outside_bytes);
    fs::create_symlink(home / "outside.gguf", models + "/l.gguf");  // as pull links a download
    // Links to a file of the folder, as earlier copies were made.
    fs::create_symlink(models + "/a.gguf", models + "/x.gguf");
    fs::create_symlink("a.gguf", models + "/y.gguf");

    const struct {
        const char * method;
        std::string  body;
    } steps[] = {
        { "POST", "{\"source\":\"a\",\"destination\":\"b\"}" },  // copy, then a copy of the copy
        { "POST", "{\"source\":\"b\",\"destination\":\"c\"}" },
        { "POST", "{\"source\":\"l\",\"destination\":\"m\"}" },
        { "DELETE", "{\"model\":\"a\"}" },  // the rename clients make: copy, then delete the source
        { "DELETE", "{\"name\":\"b\"}" },
        { "DELETE", "{\"name\":\"l\"}" },
        { "DELETE", "{\"name\":\"c\"}" },  // the last plain name: the file moves onto x
    };
    for (const auto & st : steps) {
        auto r = std::string(st.method) == "DELETE" ? del("/api/delete", st.body) : post("/api/copy", st.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << st.body << " " << r->body;
    }
    EXPECT_EQ(names_of(parse(get("/api/tags"))), (std::set<std::string>{ "m", "x", "y" }));
    EXPECT_EQ(read_text(models + "/x.gguf"), a_bytes);
    EXPECT_EQ(read_text(models + "/y.gguf"), a_bytes);
    EXPECT_EQ(read_text(models + "/m.gguf"), outside_bytes);
    EXPECT_EQ(read_text(home / "outside.gguf"), outside_bytes);
    // Each remaining name loads (the engine checks its file) and answers.
    for (const char * name : { "m", "x", "y" }) {
        auto chat = post("/api/chat", std::string("{\"model\":\"") + name + "\",\"messages\":[]}");
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->status, 200) << name << " " << chat->body;
        EXPECT_EQ(
            parse(post("/api/show", std::string("{\"name\":\"") + name + "\"}"))["model_info"]["general.file_size"],
            std::string(name) == "m" ? outside_bytes.size() : a_bytes.size())
            << name;
    }
    // The last name goes with its bytes.
    EXPECT_EQ(del("/api/delete", "{\"name\":\"y\"}")->status, 200);
    EXPECT_EQ(del("/api/delete", "{\"name\":\"x\"}")->status, 200);
    EXPECT_EQ(names_of(parse(get("/api/tags"))), std::set<std::string>{ "m" });
}

// A copy onto a link that leads to no model (its target gone, a text file,
// a folder, a loop) replaces the link without writing through it; a plain
// file that is no model is refused and kept.
TEST_F(DaemonRoutes, CopyReplacesLinksThatLeadToNoModel) {
    write_text(models + "/m.gguf", "GGUF m");
    write_text(home / "notes.txt", "my notes");
    make_dirs(home / "folder");
    fs::create_symlink(home / "gone.gguf", models + "/dangling.gguf");
    fs::create_symlink(home / "notes.txt", models + "/text.gguf");
    fs::create_symlink(home / "folder", models + "/dir.gguf");
    fs::create_symlink("self.gguf", models + "/self.gguf");
    fs::create_symlink("pong.gguf", models + "/ping.gguf");
    fs::create_symlink("ping.gguf", models + "/pong.gguf");
    for (const char * dest : { "dangling", "text", "dir", "self", "ping" }) {
        auto r = post("/api/copy", std::string("{\"source\":\"m\",\"destination\":\"") + dest + "\"}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << dest << " " << r->body;
        EXPECT_FALSE(fs::is_symlink(models + "/" + dest + ".gguf")) << dest;
        EXPECT_EQ(read_text(models + "/" + dest + ".gguf"), "GGUF m") << dest;
    }
    EXPECT_EQ(read_text(home / "notes.txt"), "my notes");
    EXPECT_FALSE(fs::exists(home / "gone.gguf"));
    EXPECT_TRUE(fs::is_empty(home / "folder"));

    write_text(models + "/plain.gguf", "plain text");
    auto r = post("/api/copy", "{\"source\":\"m\",\"destination\":\"plain\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"error\":\"destination exists and is not a model file\"}");
    EXPECT_EQ(read_text(models + "/plain.gguf"), "plain text");
    // A source that is a link to nothing is no model to copy.
    EXPECT_EQ(post("/api/copy", "{\"source\":\"pong\",\"destination\":\"z\"}")->status, 200);  // pong: a copy now
    fs::create_symlink(home / "gone.gguf", models + "/broken.gguf");
    EXPECT_EQ(post("/api/copy", "{\"source\":\"broken\",\"destination\":\"z2\"}")->status, 404);
    EXPECT_FALSE(fs::exists(fs::symlink_status(models + "/z2.gguf")));
}

// Routes the daemon does not serve answer 404 with a JSON error that names
// them, so that clients can say what went wrong.
TEST_F(DaemonRoutes, UnsupportedRoutesGetAJson404) {
    const struct {
        const char * method;
        const char * path;
    } routes[] = {
        { "GET", "/api/version" },    { "POST", "/api/embed" }, { "POST", "/api/embeddings" },
        { "POST", "/api/create" },    { "POST", "/api/push" },  { "POST", "/v1/embeddings" },
        { "GET", "/v1/models/tiny" }, { "GET", "/api/chat" },   { "DELETE", "/api/tags" },
    };
    for (const auto & r : routes) {
        httplib::Client c("127.0.0.1", port);
        auto            a = std::string(r.method) == "GET"      ? c.Get(r.path)
                            : std::string(r.method) == "DELETE" ? c.Delete(r.path)
                                                                : c.Post(r.path, "{}", "application/json");
        ASSERT_TRUE(a) << r.path;
        EXPECT_EQ(a->status, 404) << r.path;
        EXPECT_EQ(parse(a)["error"], std::string(r.method) + " " + r.path + " is not supported by the pelloq daemon");
    }
    // A path that is not UTF-8 is not repeated.
    const std::string reply =
        raw_exchange("GET /x%ff HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply;
    EXPECT_NE(reply.find("{\"error\":\"this route is not supported by the pelloq daemon\"}"), std::string::npos)
        << reply;
}

TEST(RequestNames, Rules) {
    struct {
        std::string name;
        bool        ok;
    } cases[] = {
        { "qwen3", true },
        { "llama3:8b", true },
        { "my model", true },
        { "", true },
        { "a/b", false },
        { "a\\b", false },
        { "..", false },
        { "x..y", false },
        { ".env", false },
        { "a\nb", false },
        { std::string("a\x7f"), false },
        { "caf\xc3\xa9", true },
        { "caf\xe9", false },
        { std::string(511, 'n'), true },
        { std::string(512, 'n'), false },
        { "sha256:" + std::string(64, 'f'), true },
        { "sha256:" + std::string(63, 'f'), false },
        { "sha256:" + std::string(63, 'f') + "g", false },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(request_model_name_ok(c.name), c.ok) << c.name;
    }
}
