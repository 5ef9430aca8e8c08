// The daemon's chat proxy with the fake engine as the engine program: body
// checks, the Ollama rewrite and answer, the OpenAI routes, media refusals,
// engine errors, slow bodies.
#include "chat_rig.h"

// Bodies are read as JSON documents: top-level members, escapes decoded.
// Text that is no JSON, a value that is no object, members of the wrong type
// or out of range are the client's mistakes (400, with a string error),
// told before any engine starts.
TEST_F(DaemonChat, BodyChecks) {
    const std::string tokens   = "{\"error\":\"max_tokens must be >= 0\"}";
    const std::string temp     = "{\"error\":\"temperature must be >= 0\"}";
    const std::string no_model = "{\"error\":\"no model specified and no model loaded\"}";
    const std::string object   = "{\"error\":\"request body must be a JSON object\"}";
    const std::string range =
        "{\"error\":\"max_tokens is out of range: a whole number from 0 to 2147483647 is expected\"}";
    struct {
        std::string body;
        int         status;
        std::string answer;  // starts the answer's error text when it ends in ": "
    } cases[] = {
        { "", 400, "invalid JSON body: " },
        { "hello", 400, "invalid JSON body: " },
        { "{\"model\":\"m\"", 400, "invalid JSON body: " },
        { "{\"model\":\"m\"} trailing", 400, "invalid JSON body: " },
        { "{\"options\":{\"seed\":1.5.5}}", 400, "invalid JSON body: " },
        { "{\"options\":{\"top_k\":-}}", 400, "invalid JSON body: " },
        { "[]", 400, object },
        { "[{\"model\":\"m\"}]", 400, object },
        { "\"model\"", 400, object },
        { std::string(200, '[') + std::string(200, ']'), 400, object },
        { "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", 400,
          "{\"error\":\"request body nested deeper than 128 levels\"}" },
        { " {\"model\":\"m\"}", 404, "{\"error\":\"m: model not found\"}" },
        { "\n{}", 400, no_model },
        { "{\"max_tokens\":-1}", 400, tokens },
        { "{\"max_tokens\":-1.5}", 400, tokens },
        { "{\"max_tokens\":2147483648}", 400, range },
        { "{\"max_tokens\":18446744073709551615}", 400, range },
        { "{\"max_tokens\":1e30}", 400, range },
        { "{\"max_tokens\":2.5}", 400, range },
        { "{\"max_tokens\":\"-1\"}", 400, "{\"error\":\"max_tokens must be a number\"}" },
        { "{\"max_tokens\":2147483647}", 400, no_model },
        { "{\"max_tokens\":0}", 400, no_model },
        { "{\"max_tokens\":null}", 400, no_model },
        { "{\"options\":{\"max_tokens\": -1}}", 400, no_model },  // no member of options
        { "{\"temperature\":-0.5}", 400, temp },
        { "{\"temperature\":-0}", 400, no_model },
        { "{\"temperature\":true}", 400, "{\"error\":\"temperature must be a number\"}" },
        { "{\"options\":{\"temperature\":0.2},\"temperature\":-1}", 400, temp },
        { "{\"messages\":[]}", 400, no_model },
        { "{\"model\":null}", 400, no_model },
        { "{\"model\":7}", 400, "{\"error\":\"model must be a string\"}" },
        { "{\"model\":[\"m\"]}", 400, "{\"error\":\"model must be a string\"}" },
        // The model member, not the first quoted "model" in the text.
        { "{\"messages\":[{\"role\":\"user\",\"content\":\"model\"}],\"model\":\"x\"}", 404,
          "{\"error\":\"x: model not found\"}" },
        { "{\"model\":\"qu\\\"ote\"}", 404, "{\"error\":\"qu\\\"ote: model not found\"}" },
        { "{\"model\":\"a\",\"model\":\"b\"}", 404, "{\"error\":\"b: model not found\"}" },
    };
    for (const auto & c : cases) {
        for (const char * route : { "/api/chat", "/v1/chat/completions" }) {
            auto r = post(route, c.body);
            ASSERT_TRUE(r) << c.body;
            EXPECT_EQ(r->status, c.status) << route << " " << c.body;
            if (c.answer.size() > 2 && c.answer.compare(c.answer.size() - 2, 2, ": ") == 0) {
                const json a = parse_json(r->body);
                ASSERT_TRUE(a["error"].is_string()) << r->body;
                EXPECT_EQ(a["error"].get<std::string>().rfind(c.answer, 0), 0u) << route << " " << r->body;
            } else {
                EXPECT_EQ(r->body, c.answer) << route << " " << c.body;
            }
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        }
    }
    EXPECT_TRUE(engine_events("argv").empty());
}

TEST_F(DaemonChat, OllamaChatAndGenerateThroughTheEngine) {
    add_model("m1.gguf", 1000);
    auto chat =
        post("/api/chat", "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"think\":false,"
                          "\"options\":{\"num_predict\":64,\"temperature\":0.2,\"seed\":7},\"temperature\":9}");
    ASSERT_TRUE(chat);
    ASSERT_EQ(chat->status, 200) << chat->body;
    const json a = parse_json(chat->body);
    EXPECT_EQ(a["model"], "m1");
    EXPECT_EQ(a["message"]["role"], "assistant");
    EXPECT_EQ(a["message"]["content"], "you said: hi");
    EXPECT_EQ(a["done"], true);
    EXPECT_EQ(a["done_reason"], "stop");
    EXPECT_EQ(a["eval_count"], 2);
    EXPECT_EQ(a["prompt_eval_count"], 4);
    EXPECT_EQ(a["created_at"].get<std::string>().size(), 30u);

    auto gen = post("/api/generate", "{\"model\":\"m1\",\"prompt\":\"say \\\"x\\\"\\nnow\",\"stream\":true}");
    ASSERT_TRUE(gen);
    ASSERT_EQ(gen->status, 200) << gen->body;
    const json g = parse_json(gen->body);
    EXPECT_EQ(g["response"], "you said: say \"x\"\nnow");
    EXPECT_FALSE(g.contains("message"));

    const auto bodies = engine_events("body");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["body"],
              "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"stream\":false,"
              "\"max_tokens\":64,\"temperature\":0.2,\"seed\":7,\"chat_template_kwargs\":{\"enable_thinking\":false}}");
    EXPECT_EQ(bodies[1]["body"],
              "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"say \\\"x\\\"\\nnow\"}],"
              "\"stream\":false}");
    EXPECT_EQ(engine_events("argv").size(), 1u);  // the child was reused
}

// Ollama bodies are rewritten from the parsed document: brackets and quotes
// inside content are text (the whole conversation reaches the engine, as
// prompt_eval_count shows: the fake engine counts every message's bytes), a
// system member on generate comes before the prompt, and what the engine
// could not take is refused with 400 and a string error before it is asked.
TEST_F(DaemonChat, OllamaBodiesAreReadAsJson) {
    add_model("m1.gguf");
    env_override count(
        std::map<std::string, std::optional<std::string>>{ { "FAKE_VANTREL_PROMPT_BYTES", std::string("1") } });
    auto msg = [](const std::string & role, const std::string & content) {
        return json{ { "role", role }, { "content", content } };
    };
    const json        conversation = json::array({ msg("system", "Answer in one word."), msg("user", "what is a]"),
                                                   msg("assistant", "arr[0]] = 1"), msg("user", "see ref [1") });
    const json        odd          = json::array({ msg("user", "say {\"content\":\"x\",\"error\":\"y\"} and }]\\\"") });
    const std::string pirate       = "You are a pirate. Answer as one.";
    struct tc {
        const char * route;
        std::string  body;
        int          status;
        std::string  error;             // 400: the error text (a prefix when it ends in ": ")
        int          prompt_eval = -1;  // 200: the count the engine reports
        std::string  content     = {};  // 200: the answer's text ("" for "not compared")
    } cases[] = {
        { "/api/chat", json{ { "model", "m1" }, { "messages", conversation } }.dump(), 200, "", 19 + 10 + 11 + 10,
          "you said: see ref [1" },
        { "/api/chat", json{ { "model", "m1" }, { "messages", odd } }.dump(), 200, "",
          (int) odd[0]["content"].get<std::string>().size(), "you said: " + odd[0]["content"].get<std::string>() },
        { "/api/generate", json{ { "model", "m1" }, { "prompt", "hi there" }, { "system", pirate } }.dump(), 200, "",
          (int) pirate.size() + 8, "you said: hi there" },
        { "/api/generate", json{ { "model", "m1" }, { "prompt", "hi there" }, { "system", "" } }.dump(), 200, "", 8,
          "" },
        { "/api/chat", "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\"}]}", 200, "", 0, "you said: " },
        // Not JSON: invalid numbers, a cut body, text.
        { "/api/chat", "{\"model\":\"m1\",\"messages\":[],\"options\":{\"seed\":1.5.5}}", 400, "invalid JSON body: " },
        { "/api/chat", "{\"model\":\"m1\",\"messages\":[],\"options\":{\"top_k\":-}}", 400, "invalid JSON body: " },
        { "/api/generate", "{\"model\":\"m1\",\"prompt\":\"what is a]", 400, "invalid JSON body: " },
        { "/api/chat", "what is a]", 400, "invalid JSON body: " },
        // Members the engine could not take.
        { "/api/chat", "{\"model\":\"m1\",\"messages\":{}}", 400, "messages must be an array" },
        { "/api/chat", "{\"model\":\"m1\",\"messages\":[\"hi\"]}", 400, "messages[0] must be an object" },
        { "/api/chat", "{\"model\":\"m1\",\"messages\":[{\"content\":\"hi\"}]}", 400,
          "messages[0].role must be a string" },
        { "/api/chat",
          "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"a\"},{\"role\":\"user\",\"content\":[1]}]}",
          400, "messages[1].content must be a string" },
        { "/api/generate", "{\"model\":\"m1\",\"prompt\":[\"hi\"]}", 400, "prompt must be a string" },
        { "/api/generate", "{\"model\":\"m1\",\"prompt\":\"hi\",\"system\":1}", 400, "system must be a string" },
        { "/api/chat", "{\"model\":\"m1\",\"options\":[]}", 400, "options must be an object" },
        { "/api/chat", "{\"model\":\"m1\",\"options\":{\"top_k\":\"5\"}}", 400, "options.top_k must be a number" },
        { "/api/chat", "{\"model\":\"m1\",\"options\":{\"seed\":1.5}}", 400,
          "options.seed is out of range: a whole number from -2147483648 to 4294967295 is expected" },
        { "/api/chat", "{\"model\":\"m1\",\"options\":{\"num_predict\":1e12}}", 400,
          "options.num_predict is out of range: a whole number from -2 to 2147483647 is expected" },
        { "/api/chat", "{\"model\":\"m1\",\"options\":{\"temperature\":-1}}", 400, "temperature must be >= 0" },
        { "/api/chat", "{\"model\":\"m1\",\"options\":{\"stop\":5}}", 400, "options.stop must be an array of strings" },
    };
    for (const tc & c : cases) {
        const size_t posted = engine_events("body").size();
        auto         r      = post(c.route, c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.route << " " << c.body << " -> " << r->body;
        const json a = parse_json(r->body);
        if (c.status == 200) {
            EXPECT_EQ(a["prompt_eval_count"], c.prompt_eval) << c.body;
            if (!c.content.empty()) {
                EXPECT_EQ(std::string(c.route) == "/api/chat" ? a["message"]["content"] : a["response"], c.content)
                    << c.body;
            }
        } else {
            ASSERT_TRUE(a["error"].is_string()) << r->body;
            const std::string error = a["error"];
            if (c.error.size() > 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0) {
                EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            } else {
                EXPECT_EQ(error, c.error) << c.body;
            }
            EXPECT_EQ(engine_events("body").size(), posted) << "the engine was asked: " << c.body;
        }
    }
    // The system text went first, as its own message.
    bool seen = false;
    for (const auto & b : engine_events("body")) {
        const json sent = parse_json(b["body"]);
        if (sent["messages"].size() == 2 && sent["messages"][0]["role"] == "system") {
            EXPECT_EQ(sent["messages"][0]["content"], pirate);
            EXPECT_EQ(sent["messages"][1], msg("user", "hi there"));
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

// OpenAI requests go unchanged to the engine's route of their kind; answers
// name the model as the client asked for it, not by the engine's file path.
TEST_F(DaemonChat, OpenAIRoutesPassThrough) {
    add_model("m1.gguf");
    const std::string body = "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"yo\"}]}";
    for (const char * route : { "/v1/chat/completions", "/chat/completions" }) {
        auto r = post(route, body);
        ASSERT_TRUE(r) << route;
        EXPECT_EQ(r->status, 200) << route;
        const json a = parse_json(r->body);
        EXPECT_EQ(a["choices"][0]["message"]["content"], "you said: yo") << route;
        EXPECT_EQ(a["model"], "m1") << route;
    }
    auto c = post("/v1/completions", "{\"model\":\"m1\",\"prompt\":\"once\",\"max_tokens\":4}");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->status, 200) << c->body;
    const json ca = parse_json(c->body);
    EXPECT_EQ(ca["choices"][0]["text"], "you wrote: once");
    EXPECT_EQ(ca["model"], "m1");
    // A completion body without a prompt gets the engine's own refusal.
    auto bad = post("/v1/completions", body);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);

    // Streams come back whole; every event names the model as asked.
    for (const auto & [route, req] : std::vector<std::pair<std::string, std::string>>{
             { "/v1/chat/completions", "{\"model\":\"m1\",\"stream\":true,\"messages\":[]}" },
             { "/v1/completions", "{\"model\":\"m1\",\"stream\":true,\"prompt\":\"p\"}" },
             { "/v1/completions", "{\"stream\":true,\"prompt\":\"nameless\"}" } }) {
        auto s = post(route, req);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->status, 200);
        EXPECT_EQ(s->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(s->body.rfind("data: ", 0), 0u) << s->body;
        EXPECT_NE(s->body.find("data: [DONE]"), std::string::npos);
        EXPECT_EQ(parse_json(s->body.substr(6, s->body.find('\n') - 6))["model"], "m1") << s->body;
    }
    for (const auto & b : engine_events("body")) {
        EXPECT_EQ(b["body"].get<std::string>().find("\"model\":\"m1\""), 1u);  // unchanged bodies
    }
    EXPECT_EQ(engine_events("completion").size(), 4u);
}

TEST(OpenAIShapes, ModelNameReplacement) {
    struct {
        std::string in, out;
    } cases[] = {
        { "{\"model\":\"/p/m.gguf\",\"x\":1}", "{\"model\":\"asked\",\"x\":1}" },
        { "{ \"choices\":[{\"model\":\"inner\"}], \"model\" : \"/p\\\"q\" }",
          "{ \"choices\":[{\"model\":\"inner\"}], \"model\" : \"asked\" }" },
        { "{\"content\":\"\\\"model\\\":\\\"x\\\"\",\"model\":\"m\"}",
          "{\"content\":\"\\\"model\\\":\\\"x\\\"\",\"model\":\"asked\"}" },
        { "{\"a\":\"model\",\"b\":{\"model\":\"deep\"}}", "{\"a\":\"model\",\"b\":{\"model\":\"deep\"}}" },
        { "{\"model\":null}", "{\"model\":null}" },
        { "[{\"model\":\"m\"}]", "[{\"model\":\"m\"}]" },
        { "{\"model\":\"unclosed", "{\"model\":\"unclosed" },
        { "data: {\"model\":\"m\"}\n\ndata: {\"model\":\"m\"}\n\ndata: [DONE]\n\n",
          "data: {\"model\":\"asked\"}\n\ndata: {\"model\":\"asked\"}\n\ndata: [DONE]\n\n" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(with_model_name(c.in, "asked"), c.out) << c.in;
    }
}

// Clients that drip a body byte by byte wait outside the worker threads:
// /health answers at once and a chat completes while they last, and each is
// answered 408 (in the daemon's error shape) and closed within the delivery
// bound.
TEST_F(DaemonChat, DrippedBodiesHoldNoWorkers) {
    add_model("m1.gguf");
    std::vector<int> drippers;
    for (int i = 0; i < 20; ++i) {
        const int fd = dial();
        ASSERT_GE(fd, 0);
        const std::string head = "POST /api/show HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), (ssize_t) head.size());
        drippers.push_back(fd);
    }
    const auto        opened = std::chrono::steady_clock::now();
    std::atomic<bool> stop{ false };
    std::thread       drip([&] {
        while (!stop) {
            for (int fd : drippers) {
                (void) ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    const auto asked  = std::chrono::steady_clock::now();
    auto       health = c.Get("/health");
    const auto took   = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(took, std::chrono::seconds(1));
    auto chat = post("/api/chat", "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 200);

    for (int fd : drippers) {
        bool              closed = false;
        const std::string reply  = read_to_end(fd, 30, &closed);
        EXPECT_TRUE(closed) << reply;
        EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\n\r\n{\"error\":\"request not delivered"), std::string::npos) << reply;
    }
    // All within the delivery bound (with room for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - opened,
              std::chrono::milliseconds(vantrel_common::gate_delivery_ms + 5000));
    stop = true;
    drip.join();
    for (int fd : drippers) {
        ::close(fd);
    }
}

// Images (or audio) for a model without a projector are the client's
// mistake: 400 with the reason, before any engine starts. Mentions of images
// that carry none pass.
TEST_F(DaemonChat, MediaForAModelWithoutProjectorIsRefused) {
    add_model("m1.gguf");
    const std::string img = "\"iVBORw0KGgo=\"";
    const struct {
        const char * route;
        std::string  body;
        std::string  error;  // "" for an answer of 200
    } cases[] = {
        { "/api/chat",
          "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"what is this?\",\"images\":[" + img +
              "]}]}",
          "model m1 cannot read images: it has no projector" },
        { "/api/generate", "{\"model\":\"m1\",\"prompt\":\"what?\",\"images\":[" + img + "]}",
          "model m1 cannot read images: it has no projector" },
        { "/v1/chat/completions",
          "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"what?\"},"
          "{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/png;base64,iVBORw0KGgo=\"}}]}]}",
          "model m1 cannot read images: it has no projector" },
        { "/v1/chat/completions",
          "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"input_audio\","
          "\"input_audio\":{\"data\":\"AAAA\",\"format\":\"wav\"}}]}]}",
          "model m1 cannot read audio: it has no projector" },
        // An unknown model stays a 404, whatever it carries.
        { "/api/chat",
          "{\"model\":\"nope\",\"messages\":[{\"role\":\"user\",\"content\":\"x\",\"images\":[" + img + "]}]}",
          "nope: model not found" },
        // No media at all: served.
        { "/api/chat", "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"x\",\"images\":[]}]}", "" },
        { "/api/chat", "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"x\",\"images\":null}]}", "" },
        { "/v1/chat/completions",
          "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"send \\\"images\\\":[1] or "
          "{\\\"type\\\":\\\"image_url\\\"}\"}]}",
          "" },
        { "/v1/chat/completions",
          "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"tools\":[{\"type\":\"function\","
          "\"function\":{\"name\":\"f\",\"parameters\":{\"type\":\"object\",\"properties\":{\"image_url\":{\"type\":"
          "\"string\"},\"images\":{\"type\":\"array\"}}}}}]}",
          "" },
    };
    for (const auto & c : cases) {
        auto r = post(c.route, c.body);
        ASSERT_TRUE(r) << c.body;
        if (c.error.empty()) {
            EXPECT_EQ(r->status, 200) << c.body << " " << r->body;
        } else {
            EXPECT_EQ(r->status, c.error.find("not found") != std::string::npos ? 404 : 400) << c.body;
            EXPECT_EQ(parse_json(r->body)["error"], c.error) << c.body;
        }
        if (&c == &cases[4]) {
            EXPECT_TRUE(engine_events("argv").empty());  // refused before any engine started
        }
    }
    // A request that names no model is about the running one.
    auto nameless =
        post("/api/chat", "{\"messages\":[{\"role\":\"user\",\"content\":\"x\",\"images\":[" + img + "]}]}");
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->status, 400);
    EXPECT_EQ(parse_json(nameless->body)["error"], "model m1 cannot read images: it has no projector");
}

// An engine that answers 500 but marks the request as at fault: the client
// gets a 4xx; a real engine failure stays a 5xx.
TEST_F(DaemonChat, EngineErrorsThatBlameTheRequestAreClientErrors) {
    add_model("m1.gguf");
    for (const auto & [said, status] : std::vector<std::pair<std::string, int>>{
             { "!client-error", 400 }, { "!server-error", 500 }, { "!text-error", 500 } }) {
        for (const char * route : { "/api/chat", "/v1/chat/completions" }) {
            auto r = post(route, "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"" + said + "\"}]}");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, status) << route << " " << said;
            EXPECT_TRUE(parse_json(r->body).contains("error")) << r->body;  // the engine's body, unchanged
        }
    }
}

// Ollama clients send back the tool calls they received in Ollama's form
// (arguments as an object, often no type and no id) and answer them with
// tool messages that name no call: rewritten into what the engine takes
// (type "function", arguments as JSON text, an id, each tool message tied to
// its call). What cannot be rewritten is refused with 400 and the reason,
// never passed on to fail in the engine (the stand-in engine refuses what
// the real one refuses, with a 500).
TEST_F(DaemonChat, OllamaToolCallHistories) {
    add_model("m1.gguf");
    const json user = { { "role", "user" }, { "content", "use f" } };
    auto       with = [&](const json & calls, const json & tool = json{ { "role", "tool" }, { "content", "42" } }) {
        json assistant = { { "role", "assistant" }, { "content", "" } };
        if (!calls.is_discarded()) {
            assistant["tool_calls"] = calls;
        }
        return json{ { "model", "m1" }, { "messages", json::array({ user, assistant, tool }) } }.dump();
    };
    const json f_a1      = { { "function", { { "name", "f" }, { "arguments", { { "a", 1 } } } } } };
    auto       sent_call = [](const std::string & id, const std::string & name, const std::string & args) {
        return json{ { "id", id },
                     { "type", "function" },
                     { "function", { { "name", name }, { "arguments", args } } } };
    };
    struct {
        const char * what;
        std::string  body;
        std::string  error;          // "" for 200
        json         calls    = {};  // 200: the assistant's tool calls as the engine got them (null: none)
        std::string  answered = {};  // 200: the tool message's tool_call_id ("" for none)
    } cases[] = {
        { "object arguments, no type, no id", with(json::array({ f_a1 })), "",
          json::array({ sent_call("call_1_0", "f", "{\"a\":1}") }), "call_1_0" },
        { "string arguments, type and id",
          with(json::array({ { { "id", "c7" },
                               { "type", "function" },
                               { "function", { { "name", "f" }, { "arguments", "{\"a\": [1]}" } } } } })),
          "", json::array({ sent_call("c7", "f", "{\"a\": [1]}") }), "c7" },
        { "no arguments", with(json::array({ { { "function", { { "name", "f" } } } } })), "",
          json::array({ sent_call("call_1_0", "f", "{}") }), "call_1_0" },
        { "two calls, the tool names the second",
          with(json::array({ f_a1, { { "function", { { "name", "g" }, { "arguments", json::object() } } } } }),
               json{ { "role", "tool" }, { "content", "7" }, { "tool_name", "g" } }),
          "", json::array({ sent_call("call_1_0", "f", "{\"a\":1}"), sent_call("call_1_1", "g", "{}") }), "call_1_1" },
        { "the tool gives its call's id",
          with(json::array({ f_a1 }), json{ { "role", "tool" }, { "content", "42" }, { "tool_call_id", "x" } }), "",
          json::array({ sent_call("call_1_0", "f", "{\"a\":1}") }), "x" },
        { "null tool_calls", with(nullptr), "", nullptr, "" },
        { "tool_calls a string", with("f(1)"), "messages[1].tool_calls must be an array" },
        { "tool_calls [1,2]", with(json::array({ 1, 2 })), "messages[1].tool_calls[0] must be an object" },
        { "another type", with(json::array({ { { "type", "code" }, { "function", f_a1["function"] } } })),
          "messages[1].tool_calls[0].type must be \"function\"" },
        { "no function", with(json::array({ { { "type", "function" } } })),
          "messages[1].tool_calls[0].function must be an object" },
        { "no name", with(json::array({ { { "function", { { "arguments", json::object() } } } } })),
          "messages[1].tool_calls[0].function.name must be a non-empty string" },
        { "arguments no JSON", with(json::array({ { { "function", { { "name", "f" }, { "arguments", "a=1" } } } } })),
          "messages[1].tool_calls[0].function.arguments must be an object or the JSON text of one" },
        { "arguments a list",
          with(json::array({ { { "function", { { "name", "f" }, { "arguments", json::array({ 1 }) } } } } })),
          "messages[1].tool_calls[0].function.arguments must be an object or the JSON text of one" },
        { "id a number", with(json::array({ { { "id", 5 }, { "function", f_a1["function"] } } })),
          "messages[1].tool_calls[0].id must be a string" },
        { "tool_name a number",
          with(json::array({ f_a1 }), json{ { "role", "tool" }, { "content", "42" }, { "tool_name", 5 } }),
          "messages[2].tool_name must be a string" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const size_t posted = engine_events("body").size();
        auto         r      = post("/api/chat", c.body);
        ASSERT_TRUE(r);
        const json a = parse_json(r->body);
        if (!c.error.empty()) {
            EXPECT_EQ(r->status, 400) << r->body;
            EXPECT_EQ(a["error"], c.error);
            EXPECT_EQ(engine_events("body").size(), posted) << "the engine was asked";
            continue;
        }
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(a["message"]["content"],
                  "you said: " + json::parse(c.body)["messages"][2]["content"].get<std::string>());
        const auto bodies = engine_events("body");
        ASSERT_EQ(bodies.size(), posted + 1);
        const json sent = parse_json(bodies.back()["body"])["messages"];
        EXPECT_EQ(sent[1].contains("tool_calls") ? sent[1]["tool_calls"] : json(nullptr), c.calls);
        EXPECT_EQ(sent[2].value("tool_call_id", ""), c.answered);
        EXPECT_FALSE(sent[2].contains("tool_name"));
    }
}

// On the Ollama routes every error is {"error":"<text>"}, the engine's too
// (its message as text, so that Ollama clients can show it); the OpenAI
// routes keep the engine's own shape.
TEST_F(DaemonChat, EngineErrorsInOllamaShape) {
    add_model("m1.gguf");
    struct {
        std::string said;
        int         status;
        std::string error;
    } cases[] = {
        { "!client-error", 400, "the request is invalid" },
        { "!server-error", 500, "the engine failed" },
        { "!text-error", 500, "the engine failed" },
    };
    for (const auto & c : cases) {
        for (const char * route : { "/api/chat", "/api/generate", "/v1/chat/completions" }) {
            const std::string body =
                std::string(route) == "/api/generate"
                    ? "{\"model\":\"m1\",\"prompt\":\"" + c.said + "\"}"
                    : "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"" + c.said + "\"}]}";
            auto r = post(route, body);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status) << route << " " << c.said;
            const json a = parse_json(r->body);
            if (std::string(route).rfind("/api/", 0) == 0) {
                EXPECT_EQ(r->body, (json{ { "error", c.error } }.dump())) << route << " " << c.said;
            } else if (c.said != "!text-error") {
                EXPECT_EQ(a["error"]["message"], c.error) << r->body;  // the engine's object, as it came
            }
        }
    }
    // The stand-in engine refuses tool calls without a type as the engine
    // does (the OpenAI route passes bodies on as they came).
    auto r = post("/v1/chat/completions",
                  "{\"model\":\"m1\",\"messages\":[{\"role\":\"assistant\",\"tool_calls\":[{\"function\":{}}]}]}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(parse_json(r->body)["error"]["message"].get<std::string>().rfind(
                  "Failed to parse messages: Missing tool call type", 0),
              0u);
}

// num_predict: -1 is Ollama's "no limit", -2 its "fill the context" (the
// engine's -1 for both); below -2 is refused naming num_predict, before the
// engine is asked.
TEST_F(DaemonChat, NumPredictAsOllamaMeansIt) {
    add_model("m1.gguf");
    const std::string range = "options.num_predict is out of range: a whole number from -2 to 2147483647 is expected";
    struct {
        std::string num_predict;
        std::string sent;  // the engine's max_tokens ("" when the request is refused)
    } cases[] = {
        { "64", "64" }, { "0", "0" }, { "-1", "-1" }, { "-2", "-1" }, { "-3", "" }, { "-2147483648", "" },
    };
    for (const auto & c : cases) {
        for (const char * route : { "/api/chat", "/api/generate" }) {
            const size_t posted = engine_events("body").size();
            auto r = post(route, "{\"model\":\"m1\",\"prompt\":\"p\",\"messages\":[],\"options\":{\"num_predict\":" +
                                     c.num_predict + "}}");
            ASSERT_TRUE(r);
            const auto bodies = engine_events("body");
            if (c.sent.empty()) {
                EXPECT_EQ(r->status, 400) << c.num_predict;
                EXPECT_EQ(r->body, (json{ { "error", range } }.dump()));
                EXPECT_EQ(bodies.size(), posted);
                continue;
            }
            EXPECT_EQ(r->status, 200) << c.num_predict << " " << r->body;
            ASSERT_EQ(bodies.size(), posted + 1);
            EXPECT_EQ(parse_json(bodies.back()["body"])["max_tokens"].dump(), c.sent) << c.num_predict;
        }
    }
}

TEST(RequestMedia, FoundByStructure) {
    const struct {
        std::string   body;
        request_media media;
    } cases[] = {
        { "{\"images\":[\"x\"]}", request_media::image },
        { "{\"images\":[]}", request_media::none },
        { "{\"messages\":[{\"images\":[\"x\"]}]}", request_media::image },
        { "{\"messages\":[{},{\"content\":[{\"type\":\"image_url\",\"image_url\":\"u\"}]}]}", request_media::image },
        { "{\"messages\":[{\"content\":[{\"image_url\":{\"url\":\"u\"}}]}]}", request_media::image },
        { "{\"messages\":[{\"content\":[{\"type\":\"input_audio\"}]}]}", request_media::audio },
        { "{\"messages\":[{\"content\":\"{\\\"images\\\":[1]}\"}]}", request_media::none },
        { "{\"options\":{\"images\":[1]},\"messages\":[{\"content\":[{\"type\":\"text\",\"text\":\"image_url\"}]}]}",
          request_media::none },
        { "{\"messages\":[{\"content\":[{\"nested\":{\"type\":\"image_url\"}}]}]}", request_media::none },
        // Broken JSON: what came before the break counts.
        { "{\"images\":[\"x\"", request_media::image },
        { "{\"images\":", request_media::none },
        { std::string(100000, '[') + "\"images\"", request_media::none },
        { "{\"deep\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"images\":[1]}", request_media::image },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(find_request_media(c.body), c.media) << c.body.substr(0, 80);
    }
}

TEST(OllamaShapes, AnswerIsValidJson) {
    struct {
        std::string answer;
        bool        generate;
        std::string content;
        bool        usage;
    } cases[] = {
        { "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"a \\\"b\\\"\\n\"}}],"
          "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":5}}",
          false, "a \"b\"\n", true },
        { "{\"choices\":[{\"message\":{\"content\":\"\",\"reasoning_content\":\"why\"}}]}", true, "why", false },
        { "{\"choices\":[{\"message\":{\"content\":null,\"tool_calls\":[{\"id\":\"x\"}]}}]}", false, "", false },
        { "{\"content\":\"before\",\"choices\":[{\"message\":{\"content\":\"after\"}}]}", true, "after", false },
        // Generated text that looks like members is text.
        { "{\"choices\":[{\"message\":{\"content\":\"\\\"content\\\":\\\"x\\\" \\\"error\\\" {]}\"}}],"
          "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":5}}",
          false, "\"content\":\"x\" \"error\" {]}", true },
        { "{\"usage\":{\"completion_tokens\":\"5\"},\"choices\":[{\"message\":{\"reasoning_content\":\"r\"}}]}", true,
          "r", false },
    };
    for (const auto & c : cases) {
        const std::string text = build_ollama_answer(c.answer, "m\\\"x", c.generate);
        const json        j    = parse_json(text);
        EXPECT_EQ(j["model"], "m\"x") << text;
        EXPECT_EQ(c.generate ? j["response"] : j["message"]["content"], c.content) << text;
        EXPECT_EQ(j.contains("eval_count"), c.usage) << text;
        EXPECT_EQ(j.contains("prompt_eval_count"), c.usage) << text;
        EXPECT_EQ(j["total_duration"], 0);
    }
    // An answer that is no JSON object gives no Ollama answer (a 502).
    EXPECT_EQ(build_ollama_answer("not json {", "m", false), "");
    EXPECT_EQ(build_ollama_answer("[1]", "m", true), "");
}

TEST(OllamaShapes, RequestRewrite) {
    struct {
        std::string body;
        bool        generate;
        std::string sent;
    } cases[] = {
        { "{\"model\":\"q\"}", false, "{\"model\":\"q\",\"messages\":[],\"stream\":false}" },
        { "{\"model\":\"q\",\"prompt\":\"a\\\"b\"}", true,
          "{\"model\":\"q\",\"messages\":[{\"role\":\"user\",\"content\":\"a\\\"b\"}],\"stream\":false}" },
        { "{\"model\":\"q\",\"stop\":[\"x\"],\"options\":{\"stop\":[\"y\"],\"top_k\":5,\"top_p\":0.9}}", false,
          "{\"model\":\"q\",\"messages\":[],\"stream\":false,\"stop\":[\"x\"],\"top_k\":5,\"top_p\":0.9}" },
        { "{\"model\":\"q\",\"options\":{\"stop\":[\"y\"]}}", false,
          "{\"model\":\"q\",\"messages\":[],\"stream\":false,\"stop\":[\"y\"]}" },
        { "{\"model\":\"q\",\"think\":false}", false,
          "{\"model\":\"q\",\"messages\":[],\"stream\":false,\"chat_template_kwargs\":{\"enable_thinking\":false}}" },
        { "{\"model\":\"q\",\"think\":true,\"x\":false}", false, "{\"model\":\"q\",\"messages\":[],\"stream\":false}" },
        { "{\"think\":\"false\",\"model\":\"q\"}", false, "{\"model\":\"q\",\"messages\":[],\"stream\":false}" },
    };
    for (const auto & c : cases) {
        request_members body;
        ASSERT_EQ(read_request_members(c.body, {}, body), "") << c.body;
        std::string error;
        EXPECT_EQ(rewrite_ollama_request(body, c.generate, error), c.sent) << c.body;
        EXPECT_EQ(error, "") << c.body;
    }
}

// A hostile history: one turn of many tool calls and as many answers, each
// naming a tool no call has, so every answer goes to the first open call.
// Tied in O(n log n), not by a scan of the open calls per answer; every
// answer gets its own call, in order.
TEST(OllamaShapes, ManyToolAnswersAreTiedToTheirCalls) {
    const size_t n     = 30000;
    json         calls = json::array();
    for (size_t j = 0; j < n; ++j) {
        calls.push_back(
            { { "function", { { "name", "f" + std::to_string(j % 7) }, { "arguments", json::object() } } } });
    }
    json messages = json::array({ { { "role", "assistant" }, { "content", "" }, { "tool_calls", calls } } });
    for (size_t j = 0; j < n; ++j) {
        messages.push_back({ { "role", "tool" }, { "content", "r" }, { "tool_name", "none" } });
    }
    request_members body;
    ASSERT_EQ(read_request_members(json{ { "model", "m" }, { "messages", messages } }.dump(), {}, body), "");
    std::string       error;
    const std::string sent = rewrite_ollama_request(body, false, error);
    ASSERT_EQ(error, "");
    const json m = json::parse(sent)["messages"];
    ASSERT_EQ(m.size(), n + 1);
    EXPECT_EQ(m[1]["tool_call_id"], "call_0_0");
    EXPECT_EQ(m[n]["tool_call_id"], "call_0_" + std::to_string(n - 1));
    EXPECT_EQ(m[n]["name"], "none");
}
