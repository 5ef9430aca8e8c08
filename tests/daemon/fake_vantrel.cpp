// A stand-in for pelloq's engine `vantrel`, built under that name in a folder
// of its own. It takes the engine's arguments, serves "/health" and
// OpenAI-style "/v1/chat/completions" and "/v1/completions" on --host/--port
// (answers, whole or streamed, name the model path as their model, as the
// engine does: -m, else LLAMA_ARG_MODEL), and is steered by its environment:
//   FAKE_VANTREL_LOG=FILE       append {"pid":..,"argv":[..]} per start and
//                               {"pid":..,"body":".."} per chat request
//   FAKE_VANTREL_EXIT=N         exit with N at once
//   FAKE_VANTREL_CRASH=1        end by SIGSEGV at once
//   FAKE_VANTREL_NEED_CPU_ONLY=1  exit 5 unless "--device none" was given
//   FAKE_VANTREL_REASONING=1    answers carry only reasoning_content
//   FAKE_VANTREL_DELAY_MS=N     every answer takes N ms
//   FAKE_VANTREL_START_MS=N     listens only after N ms (a model that loads)
//   FAKE_VANTREL_CHECK_MODEL=1  exit 4 unless the -m file opens and begins
//                               with the GGUF magic
//   FAKE_VANTREL_PROMPT_BYTES=1 a chat answer's prompt_tokens is the number
//                               of bytes of all its messages' contents
//   FAKE_VANTREL_HUNG_UP=FILE   see "!hang-up" below
// A chat whose last message is "!stall" stops the whole engine (SIGSTOP on
// itself) before it answers: nothing answers any more, /health included.
// "!hang-up" makes the engine close every socket it has, the request's and
// its listener, without an answer, and live on without serving; only once,
// when FAKE_VANTREL_HUNG_UP names a file (made then: a later "!hang-up" is
// answered as any chat). "!slow" is answered after a second.
// A chat whose last message is "!client-error" (or "!server-error") is
// answered 500 with an error object that marks the request (the engine) as
// at fault, the way an engine may report a request it cannot serve;
// "!text-error" gets 500 with an error given as text.
// Chat requests are checked as the engine checks them: max_tokens below -1
// gets 400, and a message's tool calls without type "function", a function
// object, its name or its arguments (a string that is no JSON included), or
// an id, name or tool_call_id that is no string, get 500, both with the
// engine's error object.
// A chat answer's content is "you said: " and the last message's content; a
// completion's text is "you wrote: " and the prompt.
// It serves for at most 120 seconds.
#include <cpp-httplib/httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

void log_line(const json & j) {
    const char * path = getenv("FAKE_VANTREL_LOG");
    if (!path || !*path) {
        return;
    }
    const std::string line = j.dump() + "\n";
    const int         fd   = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void) !write(fd, line.data(), line.size());
        close(fd);
    }
}

// Shuts every socket of this process down (the listener, and the
// connections: their clients see them closed without an answer).
void shut_every_socket() {
    DIR * d = opendir("/proc/self/fd");
    if (!d) {
        return;
    }
    while (dirent * e = readdir(d)) {
        const int   fd = atoi(e->d_name);
        struct stat st {};
        if (e->d_name[0] != '.' && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    closedir(d);
}

// True once per FAKE_VANTREL_HUNG_UP file: the file did not exist and is
// made now.
bool first_hang_up() {
    const char * path = getenv("FAKE_VANTREL_HUNG_UP");
    if (!path || !*path) {
        return false;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool env_on(const char * name) {
    const char * v = getenv(name);
    return v && *v && std::string(v) != "0";
}

// What the engine refuses in a chat request's messages: "" when nothing.
std::string message_fault(const json & body) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
        return std::string();
    }
    for (const json & m : body["messages"]) {
        if (!m.is_object()) {
            return "Expected 'message' to be an object, got " + m.dump();
        }
        for (const char * key : { "name", "tool_call_id" }) {
            if (m.contains(key) && !m[key].is_string()) {
                return std::string("[json.exception.type_error.302] type must be string, but is ") + m[key].type_name();
            }
        }
        if (!m.contains("tool_calls")) {
            continue;
        }
        if (!m["tool_calls"].is_array()) {
            return "tool_calls is no array: " + m["tool_calls"].dump();
        }
        for (const json & call : m["tool_calls"]) {
            if (!call.is_object() || !call.contains("type")) {
                return "Missing tool call type: " + call.dump();
            }
            if (call["type"] != "function") {
                return "Unsupported tool call type: " + call.dump();
            }
            if (!call.contains("function") || !call["function"].is_object()) {
                return "Missing tool call function: " + call.dump();
            }
            const json & f = call["function"];
            if (!f.contains("name") || !f["name"].is_string()) {
                return "Missing tool call name: " + call.dump();
            }
            if (!f.contains("arguments")) {
                return "[json.exception.out_of_range.403] key 'arguments' not found";
            }
            if (f["arguments"].is_string() &&
                json::parse(f["arguments"].get<std::string>(), nullptr, false).is_discarded()) {
                return "Failed to parse tool call arguments as JSON";
            }
            if (call.contains("id") && !call["id"].is_string()) {
                return "[json.exception.type_error.302] type must be string";
            }
        }
    }
    return std::string();
}

json engine_error(int code, const std::string & message) {
    return { { "error",
               { { "code", code },
                 { "message", message },
                 { "type", code == 400 ? "invalid_request_error" : "server_error" } } } };
}

}  // namespace

int main(int argc, char ** argv) {
    std::vector<std::string> args(argv, argv + argc);
    log_line({ { "pid", (int) getpid() }, { "argv", args } });

    if (const char * code = getenv("FAKE_VANTREL_EXIT")) {
        return atoi(code);
    }
    if (env_on("FAKE_VANTREL_CRASH")) {
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    std::string host     = "127.0.0.1";
    int         port     = 0;
    bool        cpu_only = false;
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--host") {
            host = args[i + 1];
        } else if (args[i] == "--port") {
            port = atoi(args[i + 1].c_str());
        } else if (args[i] == "--device" && args[i + 1] == "none") {
            cpu_only = true;
        }
    }
    if (env_on("FAKE_VANTREL_NEED_CPU_ONLY") && !cpu_only) {
        return 5;
    }
    const bool   reasoning  = env_on("FAKE_VANTREL_REASONING");
    const char * delay_text = getenv("FAKE_VANTREL_DELAY_MS");
    const int    delay_ms   = delay_text ? atoi(delay_text) : 0;
    std::string  model_path;
    if (const char * from_env = getenv("LLAMA_ARG_MODEL")) {
        model_path = from_env;
    }
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "-m") {
            model_path = args[i + 1];
        }
    }
    if (env_on("FAKE_VANTREL_CHECK_MODEL")) {
        char       magic[4] = {};
        FILE *     f        = fopen(model_path.c_str(), "rb");
        const bool ok       = f && fread(magic, 1, 4, f) == 4 && std::string(magic, 4) == "GGUF";
        if (f) {
            fclose(f);
        }
        if (!ok) {
            return 4;
        }
    }
    auto pause = [delay_ms] {
        if (delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        }
    };

    httplib::Server   server;
    std::atomic<bool> hung_up{ false };
    server.Get("/health", [](const httplib::Request &, httplib::Response & res) {
        res.set_content("{\"status\":\"ok\"}", "application/json");
    });
    server.Post("/v1/chat/completions", [&](const httplib::Request & req, httplib::Response & res) {
        log_line({ { "pid", (int) getpid() }, { "body", req.body } });
        pause();
        const json body = json::parse(req.body, nullptr, false);
        if (body.is_object() && body.contains("max_tokens") && body["max_tokens"].is_number_integer() &&
            body["max_tokens"].get<int64_t>() < -1) {
            res.status = 400;
            res.set_content(
                engine_error(400, "Field 'max_tokens': Value must be between -1 <= value <= 2147483647").dump(),
                "application/json");
            return;
        }
        if (const std::string fault = message_fault(body); !fault.empty()) {
            res.status = 500;
            res.set_content(engine_error(500, "Failed to parse messages: " + fault).dump(), "application/json");
            return;
        }
        std::string said;
        if (body.is_object() && body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()) {
            const json & last = body["messages"].back();
            if (last.is_object() && last.contains("content") && last["content"].is_string()) {
                said = last["content"].get<std::string>();
            }
        }
        if (said == "!stall") {
            raise(SIGSTOP);
        } else if (said == "!hang-up" && first_hang_up()) {
            hung_up = true;
            shut_every_socket();
            return;
        } else if (said == "!slow") {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (said == "!text-error") {
            res.status = 500;
            res.set_content("{\"error\":\"the engine failed\",\"detail\":{\"code\":400}}", "application/json");
            return;
        }
        if (said == "!client-error" || said == "!server-error") {
            const bool client = said == "!client-error";
            res.status        = 500;
            res.set_content(json{ { "error",
                                    { { "code", client ? 400 : 500 },
                                      { "message", client ? "the request is invalid" : "the engine failed" },
                                      { "type", client ? "invalid_request_error" : "server_error" } } } }
                                .dump(),
                            "application/json");
            return;
        }
        const std::string text   = "you said: " + said;
        const bool        stream = body.is_object() && body.value("stream", false);
        if (stream) {
            json chunk = { { "object", "chat.completion.chunk" },
                           { "choices", json::array({ { { "index", 0 }, { "delta", { { "content", text } } } } }) },
                           { "model", model_path } };
            res.set_content("data: " + chunk.dump() + "\n\ndata: [DONE]\n\n", "text/event-stream");
            return;
        }
        json message = { { "role", "assistant" } };
        if (reasoning) {
            message["content"]           = "";
            message["reasoning_content"] = text;
        } else {
            message["content"] = text;
        }
        int prompt_tokens = 4;
        if (env_on("FAKE_VANTREL_PROMPT_BYTES")) {
            prompt_tokens = 0;
            for (const json & m : body.is_object() && body.contains("messages") && body["messages"].is_array()
                                      ? body["messages"]
                                      : json::array()) {
                if (m.is_object() && m.contains("content") && m["content"].is_string()) {
                    prompt_tokens += (int) m["content"].get<std::string>().size();
                }
            }
        }
        json ans = { { "id", "chatcmpl-fake" },
                     { "object", "chat.completion" },
                     { "choices",
                       json::array({ { { "index", 0 }, { "message", message }, { "finish_reason", "stop" } } }) },
                     { "model", model_path },
                     { "usage",
                       { { "prompt_tokens", prompt_tokens },
                         { "completion_tokens", 2 },
                         { "total_tokens", prompt_tokens + 2 } } } };
        res.set_content(ans.dump(), "application/json");
    });
    server.Post("/v1/completions", [&](const httplib::Request & req, httplib::Response & res) {
        log_line({ { "pid", (int) getpid() }, { "completion", req.body } });
        pause();
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_string()) {
            res.status = 400;
            res.set_content("{\"error\":{\"message\":\"'prompt' is required\"}}", "application/json");
            return;
        }
        const std::string text = "you wrote: " + body["prompt"].get<std::string>();
        if (body.value("stream", false)) {
            json chunk = { { "object", "text_completion" },
                           { "choices",
                             json::array({ { { "index", 0 }, { "text", text }, { "finish_reason", nullptr } } }) },
                           { "model", model_path } };
            res.set_content("data: " + chunk.dump() + "\n\ndata: [DONE]\n\n", "text/event-stream");
            return;
        }
        json ans = { { "id", "cmpl-fake" },
                     { "object", "text_completion" },
                     { "created", 1 },
                     { "model", model_path },
                     { "choices", json::array({ { { "index", 0 }, { "text", text }, { "finish_reason", "stop" } } }) },
                     { "usage", { { "prompt_tokens", 3 }, { "completion_tokens", 2 }, { "total_tokens", 5 } } } };
        res.set_content(ans.dump(), "application/json");
    });
    if (const char * start = getenv("FAKE_VANTREL_START_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(start)));
    }
    // The real engine's socket options: SO_REUSEADDR always, so that
    // connections of an earlier engine lingering in TIME_WAIT on the port do
    // not keep it from binding; SO_REUSEPORT only when asked to share.
    const bool reuse_port = std::find(args.begin(), args.end(), "--reuse-port") != args.end();
    server.set_socket_options([reuse_port](int sock) {
        const int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (reuse_port) {
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        }
    });
    if (!server.bind_to_port(host, port)) {
        return 6;
    }
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        server.stop();
    });
    stopper.detach();
    server.listen_after_bind();
    if (hung_up) {
        // Alive, listening nowhere, as long as it would have served.
        std::this_thread::sleep_for(std::chrono::seconds(120));
    }
    return 0;
}
