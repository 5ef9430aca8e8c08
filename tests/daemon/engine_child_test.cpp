// The daemon's engine child with the fake engine as the engine program:
// reuse and replacement of the child, the GPU-layer ladder, load failures, a
// dead, stalled or deaf child's replacement, swaps between models.
#include "chat_rig.h"

TEST_F(DaemonChat, ChildIsReusedReplacedAndServesNamelessRequests) {
    add_model("m1.gguf", 11);
    add_model("m2.gguf", 22);
    const std::string msg = "\"messages\":[{\"role\":\"user\",\"content\":\"q\"}]";
    ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\"," + msg + "}")->status, 200);
    ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\"," + msg + "}")->status, 200);
    auto starts = engine_attempts();
    ASSERT_EQ(starts.size(), 1u);
    const int first = starts[0]["pid"];

    // A request without a model goes to the running child.
    auto nameless = post("/api/chat", "{" + msg + "}");
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->status, 200);
    EXPECT_EQ(engine_events("body").back()["body"].get<std::string>().rfind("{\"model\":\"\",", 0), 0u);

    auto ps = get("/api/ps");
    ASSERT_TRUE(ps);
    const json p1 = parse_json(ps->body);
    ASSERT_EQ(p1["models"].size(), 1u);
    EXPECT_EQ(p1["models"][0]["name"], "m1");
    EXPECT_EQ(p1["models"][0]["size"], 11);
    EXPECT_EQ(p1["models"][0]["digest"], "local");

    ASSERT_EQ(post("/v1/chat/completions", "{\"model\":\"m2\"," + msg + "}")->status, 200);
    starts = engine_attempts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_FALSE(process_alive(first));
    EXPECT_EQ(parse_json(get("/api/ps")->body)["models"][0]["name"], "m2");
}

TEST_F(DaemonChat, ReasoningStandsInForEmptyContent) {
    add_model("m1.gguf");
    env_override reasoning(
        std::map<std::string, std::optional<std::string>>{ { "FAKE_VANTREL_REASONING", std::string("1") } });
    auto r = post("/api/generate", "{\"model\":\"m1\",\"prompt\":\"think\"}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(parse_json(r->body)["response"], "you said: think");
}

TEST_F(DaemonChat, LadderEndsOnTheCpuOnlyAttempt) {
    const std::string path = add_model("m1.gguf");
    state.n_gpu_layers     = 30;  // the plan takes it as given; an unreadable file counts 40 layers
    env_override cpu_only(
        std::map<std::string, std::optional<std::string>>{ { "FAKE_VANTREL_NEED_CPU_ONLY", std::string("1") } });
    testing::internal::CaptureStderr();
    auto              r   = post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;

    const auto starts = engine_attempts();
    ASSERT_EQ(starts.size(), 6u);
    const int    ngl[] = { 30, 20, 10, 1, 0, 0 };
    const char * ctx[] = { nullptr, nullptr, "2048", "2048", "2048", "512" };
    for (size_t k = 0; k < starts.size(); ++k) {
        const std::vector<std::string> argv  = starts[k]["argv"];
        auto                           value = [&](const std::string & opt) -> std::string {
            auto it = std::find(argv.begin(), argv.end(), opt);
            return it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
        };
        EXPECT_EQ(argv[1], "-m");
        EXPECT_EQ(argv[2], path);
        EXPECT_EQ(value("-ngl"), std::to_string(ngl[k])) << k;
        if (ctx[k]) {
            EXPECT_EQ(value("--ctx-size"), ctx[k]) << k;
            EXPECT_EQ(value("--parallel"), "1") << k;
            EXPECT_EQ(std::count(argv.begin(), argv.end(), "--parallel"), 1) << k;
        }
        EXPECT_EQ(value("--host"), "127.0.0.1");
        const bool last = k == 5;
        EXPECT_EQ(value("--device"), last ? "none" : "") << k;
        EXPECT_EQ(std::count(argv.begin(), argv.end(), "--kv-unified"), last ? 1 : 0) << k;
    }
    EXPECT_NE(err.find("Loading model: m1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Retrying with 20 GPU layers (attempt 2/6)...\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Retrying with 0 GPU layers (attempt 6/6) [CPU-only]...\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Model ready: m1 (0 GPU layers)\n"), std::string::npos) << err;

    // The retried child is reused by the next request for the model.
    ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}")->status, 200);
    EXPECT_EQ(engine_attempts().size(), 6u);
}

TEST_F(DaemonChat, EngineThatNeverStartsGivesTheLoadFailure) {
    add_model("m1.gguf");
    env_override failing(
        std::map<std::string, std::optional<std::string>>{ { "FAKE_VANTREL_EXIT", std::string("3") } });
    testing::internal::CaptureStderr();
    auto              r   = post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The fake model file is no GGUF model: that is what failed.
    EXPECT_EQ(r->body, "{\"error\":\"m1: failed to load: its file is not a GGUF model\"}");
    EXPECT_NE(err.find("Model load failed after 2 attempts: m1\n"), std::string::npos) << err;
    EXPECT_EQ(engine_attempts().size(), 2u);
    EXPECT_EQ(get("/api/ps")->body, "{\"models\":[]}");
}

// What failed, when a model cannot be loaded, is said as /api/show and
// `pelloq show` say it: a dangling link, an empty file, a file that is no
// GGUF model or whose header does not read; a model the engine itself could
// not load; no engine program. Files that cannot load at all are told
// before any engine starts. Nothing speaks of GPU memory (this build runs
// the engine on the CPU).
TEST_F(DaemonChat, LoadFailuresSayWhatFailed) {
    make_dirs(models);
    fs::create_symlink(home / "gone.gguf", models + "/dangling.gguf");
    write_text(models + "/empty.gguf", "");
    write_text(models + "/magic.gguf", "PK\x03\x04 not a model");
    write_text(models + "/cut.gguf", std::string("GGUF\x03\0\0\0\x05", 9));
    add_gguf("good.gguf");
    env_override failing(
        std::map<std::string, std::optional<std::string>>{ { "FAKE_VANTREL_EXIT", std::string("3") } });
    const std::string cut = "its GGUF header cannot be read (the file is cut short or damaged)";
    const struct {
        const char * name;
        int          show_status;
        std::string  show_error;
        int          chat_status;
        std::string  chat_error;
        bool         engine_tried;
    } cases[] = {
        { "dangling", 404, "model not found: dangling: its file is missing (a link that leads nowhere)", 404,
          "dangling: model not found: its file is missing (a link that leads nowhere)", false },
        { "empty", 500, "failed to read GGUF: empty: its file is empty", 500,
          "empty: failed to load: its file is empty", false },
        { "magic", 500, "failed to read GGUF: magic: its file is not a GGUF model", 500,
          "magic: failed to load: its file is not a GGUF model", true },
        { "cut", 500, "failed to read GGUF: cut: " + cut, 500, "cut: failed to load: " + cut, true },
        { "good", 200, "", 500,
          "good: failed to load: the engine could not load it: it exited or did not become ready on every attempt, "
          "the last one on the CPU with a small context (the file may be of an architecture or a type the engine "
          "does not know, or need more memory than there is)",
          true },
    };
    for (const auto & c : cases) {
        const std::string name = c.name;
        auto              show = post("/api/show", "{\"name\":\"" + name + "\"}");
        ASSERT_TRUE(show);
        EXPECT_EQ(show->status, c.show_status) << name << " " << show->body;
        if (!c.show_error.empty()) {
            EXPECT_EQ(parse_json(show->body)["error"], c.show_error) << name;
        }
        const size_t starts = engine_events("argv").size();
        auto         chat   = post("/api/chat", "{\"model\":\"" + name + "\",\"messages\":[]}");
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->status, c.chat_status) << name << " " << chat->body;
        EXPECT_EQ(parse_json(chat->body)["error"], c.chat_error) << name;
        EXPECT_EQ(engine_events("argv").size() > starts, c.engine_tried) << name;
        EXPECT_EQ(chat->body.find("GPU"), std::string::npos) << chat->body;
    }
    set_engine_path(home / "no-engine-here");
    auto r = post("/api/chat", "{\"model\":\"good\",\"messages\":[]}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(parse_json(r->body)["error"],
              "good: failed to load: the engine program (vantrel, beside pelloq) is missing");
}

TEST_F(DaemonChat, MissingEngineProgramStopsTheOldChildFirst) {
    add_model("m1.gguf");
    add_model("m2.gguf");
    ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}")->status, 200);
    const int pid = engine_events("argv").back()["pid"];  // a start may retry on another port
    // A name that does not resolve leaves the child alone.
    EXPECT_EQ(post("/api/chat", "{\"model\":\"nope\",\"messages\":[]}")->status, 404);
    EXPECT_TRUE(process_alive(pid));
    set_engine_path(home / "no-engine-here");
    EXPECT_EQ(post("/api/chat", "{\"model\":\"m2\",\"messages\":[]}")->status, 500);
    EXPECT_FALSE(process_alive(pid));
}

TEST_F(DaemonChat, DeadChildIsRestartedOnce) {
    add_model("m1.gguf");
    ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}")->status, 200);
    const int pid = engine_events("argv").back()["pid"];  // a start may retry on another port
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 200 && process_alive(pid); ++i) {  // until it is a zombie or gone
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string   s;
        std::getline(stat, s);
        if (s.find(") Z") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t starts_before = engine_events("argv").size();
    testing::internal::CaptureStderr();
    auto              r   = post("/api/chat", "{\"messages\":[{\"role\":\"user\",\"content\":\"again\"}]}");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The answer after the restart has the chat shape like any other.
    const json a = parse_json(r->body);
    EXPECT_EQ(a["model"], "m1");
    EXPECT_EQ(a["message"]["content"], "you said: again");
    EXPECT_FALSE(a.contains("response"));
    EXPECT_NE(err.find("Backend process died \xe2\x80\x94 restarting for m1\n"), std::string::npos) << err;
    EXPECT_GT(engine_events("argv").size(), starts_before);  // one restart (its start may retry a port)
}

namespace {

// Waits up to `ms` for `done`; whether it came.
template <class F>
bool eventually(F done, int ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The last message's content of a chat body the fake engine logged.
std::string said_in(const json & event) {
    const json body = json::parse(event["body"].get<std::string>(), nullptr, false);
    return body.is_object() && body.contains("messages") && !body["messages"].empty()
               ? body["messages"].back().value("content", "")
               : "";
}

// One chat in a thread of its own: its status and body once joined.
struct chat_call {
    int         status = 0;
    std::string body;
    std::thread thread;
};

}  // namespace

// A request whose child dies is sent again to a child of its own model,
// whatever runs by then. Requests for m1 are in flight and one for m2 waits
// its turn; m1's child is killed; m2's child starts for the waiting request
// and is killed while it answers. Every request is answered by its own model
// (the fake engine logs which child got each request), none by the other.
TEST_F(DaemonChat, RequestsOfADeadChildGoAgainToTheirOwnModel) {
    add_model("m1.gguf");
    add_model("m2.gguf");
    env_override slow(
        std::map<std::string, std::optional<std::string>>{ { "FAKE_VANTREL_DELAY_MS", std::string("1000") } });
    ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}")->status, 200);
    const int m1_pid = engine_events("argv").back()["pid"];

    std::vector<std::pair<std::string, std::string>> asks = { { "m1", "a0" }, { "m1", "a1" }, { "m1", "a2" } };
    std::vector<chat_call>                           calls(4);
    auto                                             send = [&](size_t i) {
        calls[i].thread = std::thread([&, i] {
            auto r =
                post("/api/chat", "{\"model\":\"" + asks[i].first +
                                                                                  "\",\"messages\":[{\"role\":\"user\",\"content\":\"" + asks[i].second + "\"}]}");
            calls[i].status = r ? r->status : -1;
            calls[i].body   = r ? r->body : httplib::to_string(r.error());
        });
    };
    for (size_t i = 0; i < 3; ++i) {
        send(i);
    }
    ASSERT_TRUE(eventually([&] { return engine_events("body").size() >= 4; }));  // the three are in flight
    asks.push_back({ "m2", "b" });
    send(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // waiting its turn behind them
    ::kill(m1_pid, SIGKILL);
    int m2_pid = 0;
    ASSERT_TRUE(eventually([&] {
        for (const auto & e : engine_events("body")) {
            if (said_in(e) == "b") {
                m2_pid = e["pid"];
            }
        }
        return m2_pid != 0;
    }));
    ::kill(m2_pid, SIGKILL);  // ready a moment ago, now answering the request for m2
    for (auto & c : calls) {
        c.thread.join();
    }

    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].status, 200) << asks[i].second << " " << calls[i].body;
        const json a = parse_json(calls[i].body);
        EXPECT_EQ(a["model"], asks[i].first);
        EXPECT_EQ(a["message"]["content"], "you said: " + asks[i].second);
    }
    std::map<int, std::string> model_of;
    for (const auto & s : engine_events("argv")) {
        model_of[s["pid"].get<int>()] = fs::path(s["argv"][2].get<std::string>()).stem().string();
    }
    for (const auto & e : engine_events("body")) {
        const std::string said = said_in(e);
        if (!said.empty()) {
            EXPECT_EQ(model_of[e["pid"].get<int>()], said[0] == 'a' ? "m1" : "m2") << e;
        }
    }
}

// Every request in flight on a child that dies is sent once more: all six
// are answered by the new child; when no new child can start, all six get
// the same error after one round of start attempts (not one each).
TEST_F(DaemonChat, EveryRequestInFlightOnADeadChildIsSentAgain) {
    add_model("m1.gguf");
    env_override slow(
        std::map<std::string, std::optional<std::string>>{ { "FAKE_VANTREL_DELAY_MS", std::string("1000") } });
    ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}")->status, 200);
    for (const bool restart_fails : { false, true }) {
        SCOPED_TRACE(restart_fails ? "the new child cannot start" : "the new child starts");
        const int              pid    = engine_events("argv").back()["pid"];
        const size_t           before = engine_events("body").size();
        std::vector<chat_call> calls(6);
        for (size_t i = 0; i < calls.size(); ++i) {
            calls[i].thread = std::thread([&, i] {
                auto r          = post("/v1/chat/completions",
                                       "{\"model\":\"m1\",\"max_tokens\":1000,\"messages\":[{\"role\":\"user\",\"content\":\"q" +
                                           std::to_string(i) + "\"}]}");
                calls[i].status = r ? r->status : -1;
                calls[i].body   = r ? r->body : httplib::to_string(r.error());
            });
        }
        ASSERT_TRUE(eventually([&] { return engine_events("body").size() >= before + calls.size(); }));
        std::optional<env_override> failing;
        if (restart_fails) {
            failing.emplace(
                std::map<std::string, std::optional<std::string>>{ { "FAKE_VANTREL_EXIT", std::string("3") } });
        }
        ::kill(pid, SIGKILL);
        for (auto & c : calls) {
            c.thread.join();
        }
        std::set<int> answered_by;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (restart_fails) {
                EXPECT_EQ(calls[i].status, 502) << i << " " << calls[i].body;
                EXPECT_EQ(calls[i].body,
                          "{\"error\":\"backend unavailable: the engine for m1 ended and could not be started "
                          "again\"}");
                continue;
            }
            ASSERT_EQ(calls[i].status, 200) << i << " " << calls[i].body;
            EXPECT_EQ(parse_json(calls[i].body)["choices"][0]["message"]["content"], "you said: q" + std::to_string(i));
            for (const auto & e : engine_events("body")) {
                if (said_in(e) == "q" + std::to_string(i) && e["pid"] != pid) {
                    answered_by.insert(e["pid"].get<int>());
                }
            }
        }
        if (!restart_fails) {
            EXPECT_EQ(answered_by.size(), 1u);  // one new child answered all six
        } else {
            // One ladder of attempts for all of them: it ends on the one
            // CPU-only attempt (a start repeated on another port counted once).
            size_t cpu_only = 0;
            for (const auto & a : engine_attempts()) {
                const std::vector<std::string> argv = a["argv"];
                cpu_only += std::find(argv.begin(), argv.end(), "--kv-unified") != argv.end();
            }
            EXPECT_EQ(cpu_only, 1u);
        }
    }
}

// /api/ps answers from what is known: during a start, which holds the
// daemon's lock for as long as the model loads, it does not wait, and the
// model that loads is not listed until it is ready.
TEST_F(DaemonChat, PsAnswersAtOnceWhileAModelLoads) {
    add_model("m1.gguf", 11);
    env_override slow_start(
        std::map<std::string, std::optional<std::string>>{ { "FAKE_VANTREL_START_MS", std::string("4000") } });
    int         status = 0;
    std::thread client([&] {
        auto r = post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}");
        status = r ? r->status : -1;
    });
    ASSERT_TRUE(eventually([&] { return !engine_events("argv").empty(); }));
    const auto asked = std::chrono::steady_clock::now();
    auto       ps    = get("/api/ps");
    const auto took  = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(ps);
    EXPECT_EQ(ps->body, "{\"models\":[]}");
    // Far below the 4 s the start takes (a loaded machine may be slow).
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    client.join();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(parse_json(get("/api/ps")->body)["models"][0]["name"], "m1");
}

// A child that dies while idle is reaped when it dies, not when the next
// request comes; /api/ps no longer lists it, and the next request for its
// model starts a new one.
TEST_F(DaemonChat, ChildThatDiesWhileIdleIsReapedAtOnce) {
    add_model("m1.gguf");
    ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}")->status, 200);
    const int pid = engine_events("argv").back()["pid"];
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5000)) << "still a zombie";
    EXPECT_EQ(get("/api/ps")->body, "{\"models\":[]}");
    auto r = post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_NE(engine_events("argv").back()["pid"].get<int>(), pid);
}

// A child that stops answering in the middle of a request (the engine under
// SIGSTOP) is not waited on again: the request answers 502 once the post
// bound passes, the child is killed and reaped, and the next request for the
// model gets a new child. While it is stopped, /api/ps lists nothing.
TEST_F(DaemonChat, StalledChildIsReplaced) {
    add_model("m1.gguf");
    state.post_timeout_seconds = 2;
    ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}")->status, 200);
    const int stalled = engine_events("argv").back()["pid"];

    int         status = 0;
    std::string body;
    const auto  sent = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    std::thread client([&] {
        auto r = post("/api/chat", "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"!stall\"}]}");
        status = r ? r->status : -1;
        body   = r ? r->body : "";
    });
    for (int i = 0; i < 500 && !process_stopped(stalled); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(process_stopped(stalled));
    EXPECT_EQ(get("/api/ps")->body, "{\"models\":[]}");
    client.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Backend gave no answer within 2 s \xe2\x80\x94 stopping it (m1)\n"), std::string::npos) << err;
    EXPECT_EQ(status, 502);
    EXPECT_EQ(body, "{\"error\":\"backend unavailable\"}");
    // The bound (2 s), the stop's grace (2 s at most), and slack for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));
    EXPECT_FALSE(process_alive(stalled));  // killed and reaped

    auto r = post("/api/chat", "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"again\"}]}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(parse_json(r->body)["message"]["content"], "you said: again");
    const auto bodies = engine_events("body");
    ASSERT_FALSE(bodies.empty());
    EXPECT_NE(bodies.back()["pid"].get<int>(), stalled);
    EXPECT_NE(get("/api/ps")->body.find("\"name\":\"m1\""), std::string::npos);
}

// A child stopped by a signal while idle serves no more: /api/ps leaves it
// out, and the next request, named or not, is served by a new child.
TEST_F(DaemonChat, ChildStoppedBySignalIsReplaced) {
    add_model("m1.gguf");
    for (const char * request : { "{\"model\":\"m1\",\"messages\":[]}", "{\"messages\":[]}" }) {
        ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}")->status, 200);
        const int pid = engine_events("argv").back()["pid"];
        ::kill(pid, SIGSTOP);
        for (int i = 0; i < 500 && !process_stopped(pid); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(get("/api/ps")->body, "{\"models\":[]}");
        auto r = post("/api/chat", request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << request << " " << r->body;
        EXPECT_NE(engine_events("body").back()["pid"].get<int>(), pid) << request;
        EXPECT_FALSE(process_alive(pid)) << request;
        EXPECT_NE(get("/api/ps")->body, "{\"models\":[]}");
    }
}

// A child that drops the request without an answer and no longer answers
// its health route, though it still runs, is given up like a dead one: the
// request is sent once more to a new child.
TEST_F(DaemonChat, ChildThatStopsAnsweringItsHealthRouteIsRestarted) {
    add_model("m1.gguf");
    env_override hang_once({ { "FAKE_VANTREL_HUNG_UP", home / "hung-up" } });
    ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}")->status, 200);
    const int first = engine_events("argv").back()["pid"];
    testing::internal::CaptureStderr();
    auto r = post("/api/chat", "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"!hang-up\"}]}");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(parse_json(r->body)["message"]["content"], "you said: !hang-up");
    EXPECT_NE(err.find("Backend stopped answering \xe2\x80\x94 restarting for m1\n"), std::string::npos) << err;
    EXPECT_NE(engine_events("body").back()["pid"].get<int>(), first);
    EXPECT_FALSE(process_alive(first));
}

// Concurrent chats for two models: a swap waits until the child has
// answered the requests it took, so every request is answered, each by a
// child of its own model.
TEST_F(DaemonChat, SwapWaitsForAnswersInFlight) {
    add_model("m1.gguf");
    add_model("m2.gguf");
    env_override slow(
        std::map<std::string, std::optional<std::string>>{ { "FAKE_VANTREL_DELAY_MS", std::string("300") } });
    alternating_chats(8, 0);
}

// Sixteen chats at once, alternating two models, all arriving while the
// first model loads: the running model serves every request for it that
// arrived before the swap was asked for (those that arrived while it was
// starting included), then the other model serves all of its own. Two
// starts, as the arrival order needs; every answer comes from its own model
// and none is left waiting.
TEST_F(DaemonChat, ConcurrentChatsOverTwoModelsSwapRarely) {
    add_model("m1.gguf");
    add_model("m2.gguf");
    // An engine that takes a while to load: the requests arrive while the
    // first model is still starting.
    env_override                   slow(std::map<std::string, std::optional<std::string>>{
                          { "FAKE_VANTREL_DELAY_MS", std::string("200") }, { "FAKE_VANTREL_START_MS", std::string("1000") } });
    const auto                     t0     = std::chrono::steady_clock::now();
    const std::vector<std::string> starts = alternating_chats(16, 10);
    EXPECT_EQ(starts.size(), 2u) << testing::PrintToString(starts);
    // Generous: two turns of eight 200 ms answers each, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

TEST_F(DaemonChat, DeletingTheRunningModelStopsTheChild) {
    add_model("m1.gguf");
    ASSERT_EQ(post("/api/chat", "{\"model\":\"m1\",\"messages\":[]}")->status, 200);
    const int pid = engine_events("argv").back()["pid"];  // a start may retry on another port
    auto      d   = del("/api/delete", "{\"name\":\"m1\"}");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(fs::exists(models + "/m1.gguf"));
    EXPECT_EQ(get("/api/ps")->body, "{\"models\":[]}");
}

TEST_F(DaemonChat, OddModelPathsArriveAsOneArgument) {
    const std::string name = "my model";
    const std::string path = add_model("we\"ird $(touch pwned) 'q' ;x.gguf");
    add_model(name + ".gguf");
    ASSERT_EQ(post("/api/chat", "{\"model\":\"my model\",\"messages\":[]}")->status, 200);
    EXPECT_TRUE(ensure_backend_path(state, "odd", path));
    const auto starts = engine_events("argv");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["argv"][2], models + "/my model.gguf");
    EXPECT_EQ(starts[1]["argv"][2], path);
    EXPECT_FALSE(fs::exists("pwned"));
}

// A port is taken only by a listener: the connections an earlier server
// closed first linger in TIME_WAIT, and an engine binds over them. Read as
// taken, a child that failed there was retried as if another program held
// its port, and the retries ran out on busy machines.
TEST(EnginePort, OnlyAListenerTakesIt) {
    int       port = 0;
    const int lfd  = loopback_listener(port);
    ASSERT_GE(lfd, 0);
    EXPECT_FALSE(port_free(port));

    // A served connection the server side closes first: TIME_WAIT at port.
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port        = htons((uint16_t) port);
    const int cfd        = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    const int sfd = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(sfd, 0);
    ::close(sfd);
    char byte = 0;
    EXPECT_EQ(::read(cfd, &byte, 1), 0);
    ::close(cfd);
    ::close(lfd);
    EXPECT_TRUE(port_free(port));
}

TEST(EngineArgs, SetArgValueAndLadders) {
    std::vector<std::string> args = { "exe", "-ngl", "5", "--ctx-size" };
    set_arg_value(args, "-ngl", "7");
    set_arg_value(args, "--ctx-size", "512");  // the last element has no value: appended
    set_arg_value(args, "--parallel", "1");
    set_arg_value(args, "--parallel", "2");
    EXPECT_EQ(args,
              (std::vector<std::string>{ "exe", "-ngl", "7", "--ctx-size", "--ctx-size", "512", "--parallel", "2" }));

    EXPECT_EQ(daemon_gpu_ladder(0, 48), (std::vector<int>{ 0, 0 }));
    EXPECT_EQ(daemon_gpu_ladder(30, 48), (std::vector<int>{ 30, 24, 12, 1, 0, 0 }));
    EXPECT_EQ(daemon_gpu_ladder(99, 0), (std::vector<int>{ 40, 20, 10, 1, 0, 0 }));
    EXPECT_EQ(serve_gpu_ladder(0, 48), (std::vector<int>{ 0 }));
    EXPECT_EQ(serve_gpu_ladder(40, 40), (std::vector<int>{ 40, 20, 10, 1, 0 }));
}
