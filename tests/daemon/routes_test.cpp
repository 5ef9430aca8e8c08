// The daemon's listing and model-management routes, its Host check and the
// request-name rules, over a temporary models folder.
#include "daemon_rig.h"
#include "request_name.h"

#include <filesystem>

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
    for (const char * path : {"/api/tags", "/v1/models", "/api/ps"}) {
        auto r = get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->body, "{\"models\":[]}") << path;
    }
    auto missing = get("/api/version");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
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

    const json tags = parse(get("/api/tags"));
    EXPECT_EQ(names_of(tags), (std::set<std::string>{"a", "b", "", "q\"uo\\te", "f"}));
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
    auto openai = get("/v1/models");
    ASSERT_TRUE(openai);
    EXPECT_EQ(names_of(parse(openai)), names_of(tags));
}

TEST_F(DaemonRoutes, HostHeaderMustNameTheDaemon) {
    const std::string p = std::to_string(port);
    struct {
        std::string host;
        int         status;
    } cases[] = {
        {"127.0.0.1:" + p, 200}, {"localhost:" + p, 200}, {"LocalHost:" + p, 200},
        {"evil.example:" + p, 403}, {"127.0.0.1:1", 403}, {"localhost", 403}, {"127.0.0.1.evil.example:" + p, 403},
    };
    for (const auto & c : cases) {
        httplib::Client cli("127.0.0.1", port);
        auto            r = cli.Get("/api/tags", httplib::Headers{{"Host", c.host}});
        ASSERT_TRUE(r) << c.host;
        EXPECT_EQ(r->status, c.status) << c.host;
        if (c.status == 403) {
            EXPECT_EQ(r->body, "{\"error\":\"request host not allowed\"}");
        }
    }
}

TEST_F(DaemonRoutes, ShowPullDeleteCopy) {
    add_model("llama3.gguf", (1 << 20) - 1);
    add_model("other.gguf", 3);
    struct {
        const char * method;
        const char * path;
        std::string  body;
        int          status;
        std::string  answer;  // "" for "not compared"
    } cases[] = {
        {"POST", "/api/show", "{\"name\": \"llama3\"}", 200,
         "{\"modelfile\":\"FROM llama3\",\"parameters\":\"\",\"template\":\"\",\"details\":{\"format\":\"gguf\","
         "\"family\":\"unknown\",\"parameter_size\":\"0MB\",\"quantization_level\":\"unknown\"},\"model_info\":{"
         "\"general.file_size\":1048575}}"},
        {"POST", "/api/show", "{\"model\":\"llama3\"}", 200, ""},  // the member current Ollama clients send
        {"POST", "/api/show", "{\"name\":\"nothere\"}", 404, "{\"error\":\"model not found: nothere\"}"},
        {"POST", "/api/pull", "{\"name\":\"llama3\"}", 200, "{\"status\":\"success\",\"digest\":\"local\"}"},
        {"POST", "/api/pull", "{\"name\":\"\"}", 400, "{\"error\":\"name required\"}"},
        {"POST", "/api/pull", "{}", 400, "{\"error\":\"name required\"}"},
        {"POST", "/api/pull", "{\"name\":\"qwen9\"}", 404,
         "{\"error\":\"model not available locally. Use 'pelloq pull qwen9' from CLI.\"}"},
        {"DELETE", "/api/delete", "{}", 400, "{\"error\":\"name required\"}"},
        {"DELETE", "/api/delete", "{\"name\":\"qwen9\"}", 404, "{\"error\":\"model not found\"}"},
        {"POST", "/api/copy", "{\"source\":\"llama3\"}", 400, "{\"error\":\"source and destination required\"}"},
        {"POST", "/api/copy", "{\"source\":\"qwen9\",\"destination\":\"x\"}", 404,
         "{\"error\":\"source model not found\"}"},
        {"POST", "/api/copy", "{\"source\":\"llama3\",\"destination\":\"../escaped\"}", 400, ""},
        {"POST", "/api/copy", "{\"source\":\"llama3\",\"destination\":\"mine\"}", 200, ""},
        {"POST", "/api/copy", "{\"source\":\"llama3\",\"destination\":\"other\"}", 200, ""},
        {"POST", "/api/show", "{\"name\":\"mine\"}", 200, ""},
        {"DELETE", "/api/delete", "{\"name\":\"mine\"}", 200, ""},
        {"DELETE", "/api/delete", "{\"name\":\"mine\"}", 404, "{\"error\":\"model not found\"}"},
    };
    for (const auto & c : cases) {
        const std::string what = std::string(c.method) + " " + c.path + " " + c.body;
        auto r = std::string(c.method) == "DELETE" ? del(c.path, c.body) : post(c.path, c.body);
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
    EXPECT_TRUE(fs::exists(models + "/llama3.gguf"));  // the link went, not its target
    EXPECT_EQ(read_text(models + "/other.gguf"), "xxx");  // an existing name is left as it was
}

TEST_F(DaemonRoutes, ShowWithoutNameAndLargeSizes) {
    const std::string big = add_model("big.gguf");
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
    write_text(store + "/manifests/registry.ollama.ai/library/stored/latest",
               "{\"layers\":[{\"mediaType\":\"application/vnd.ollama.image.model\",\"digest\":\"sha256:" + digest +
                   "\"}]}");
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
    const std::string outside = home / "secret.gguf";
    const std::vector<std::string> names = {"../secret", "../../secret", "/etc/passwd", outside, ".hidden",
                                            "..", "a\\\\b", "sha256:1234", "x\\u0001y"};
    for (const auto & n : names) {
        for (const char * route : {"/api/show", "/api/pull"}) {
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

TEST(RequestNames, Rules) {
    struct {
        std::string name;
        bool        ok;
    } cases[] = {
        {"qwen3", true},          {"llama3:8b", true},       {"my model", true},     {"", true},
        {"a/b", false},           {"a\\b", false},           {"..", false},          {"x..y", false},
        {".env", false},          {"a\nb", false},           {std::string("a\x7f"), false},
        {"sha256:" + std::string(64, 'f'), true},            {"sha256:" + std::string(63, 'f'), false},
        {"sha256:" + std::string(63, 'f') + "g", false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(request_model_name_ok(c.name), c.ok) << c.name;
    }
}

TEST(BodyStringValue, TextScan) {
    struct {
        std::string body, key, value;
    } cases[] = {
        {"{\"name\":\"a\"}", "name", "a"},
        {"{\"name\": \"a\"}", "name", "a"},
        {"{\"name\":\"\"}", "name", ""},
        {"{}", "name", ""},
        {"{\"name\":\"a\\\"b\"}", "name", "a\\"},
        {"{\"name\":5,\"x\":\"y\"}", "name", "x"},
        {"{\"name\":\"unterminated}", "name", ""},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(body_string_value(c.body, c.key), c.value) << c.body;
    }
}
