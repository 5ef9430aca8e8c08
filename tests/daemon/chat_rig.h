// The daemon's chat handlers against the fake engine: the rig the chat proxy
// and engine child tests share (a helper that fires chats at two models, and
// small readers of what the fake engine recorded).
#pragma once

#include "daemon_rig.h"

#include <atomic>
#include <csignal>
#include <set>
#include <filesystem>

namespace fs = std::filesystem;
using json   = nlohmann::json;

// True when process pid is stopped by a signal (state "T").
inline bool process_stopped(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string   s;
    std::getline(stat, s);
    const size_t close = s.rfind(')');
    return close != std::string::npos && s.compare(close, 4, ") T ") == 0;
}

inline json parse_json(const std::string & text) {
    json j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

class DaemonChat : public DaemonRig {
  protected:
    // n chats at once (spacing_ms apart), alternating m1 and m2: checks that
    // every one is answered by a child of its own model, and returns the models
    // of the engine starts in order (a start retried on another port once).
    std::vector<std::string> alternating_chats(int n, int spacing_ms) {
        std::vector<std::thread> clients;
        std::vector<int>         status(n, 0);
        std::vector<std::string> bodies(n);
        for (int i = 0; i < n; ++i) {
            // Clients a few milliseconds apart, as separate programs send them.
            std::this_thread::sleep_for(std::chrono::milliseconds(spacing_ms));
            clients.emplace_back([&, i] {
                auto r    = post("/api/chat", "{\"model\":\"m" + std::to_string(1 + i % 2) +
                                                  "\",\"messages\":[{\"role\":\"user\",\"content\":\"n" +
                                                  std::to_string(i) + "\"}]}");
                status[i] = r ? r->status : -1;
                bodies[i] = r ? r->body : httplib::to_string(r.error());
            });
        }
        for (auto & t : clients) {
            t.join();
        }
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(status[i], 200) << i << " " << bodies[i];
            if (status[i] == 200) {
                const json a = parse_json(bodies[i]);
                EXPECT_EQ(a["model"], "m" + std::to_string(1 + i % 2));
                EXPECT_EQ(a["message"]["content"], "you said: n" + std::to_string(i));
            }
        }
        std::map<int, std::string> model_of;
        std::vector<std::string>   starts;
        for (const auto & s : engine_events("argv")) {
            const std::string m           = fs::path(s["argv"][2].get<std::string>()).stem().string();
            model_of[s["pid"].get<int>()] = m;
            if (starts.empty() || starts.back() != m) {
                starts.push_back(m);
            }
        }
        const auto sent = engine_events("body");
        EXPECT_EQ(sent.size(), (size_t) n);
        for (const auto & b : sent) {
            EXPECT_EQ(parse_json(b["body"])["model"], model_of[b["pid"].get<int>()]) << b;
        }
        return starts;
    }
};
