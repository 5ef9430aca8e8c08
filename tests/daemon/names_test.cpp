// Names of the models folder under concurrent and chained changes: races of
// the daemon's deletes and copies with each other and with `pelloq rm` in
// another process (threads fired at a barrier, many rounds, the bytes every
// name reaches compared afterwards); chains of links through other folders,
// retried deletes, self-links and dangling links; the folder's lock; leftover
// temporary names; request members read as JSON.
#include "daemon_rig.h"
#include "info_cmds.h"
#include "model_files.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using json   = nlohmann::json;

namespace {

const char * const k_nowhere = "<leads nowhere>";

json as_json(const std::string & text) {
    json j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

// What a name reaches: the bytes of the file at the end of its links, or
// k_nowhere.
std::string reached(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return k_nowhere;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Empties the folder (every entry, the lock file included).
void clear_folder(const std::string & dir) {
    std::error_code ec;
    for (const auto & e : fs::directory_iterator(dir, ec)) {
        fs::remove_all(e.path(), ec);
    }
}

// The temporary names left in the folder.
std::vector<std::string> temporaries(const std::string & dir) {
    std::vector<std::string> out;
    std::error_code          ec;
    for (const auto & e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".pelloq-", 0) == 0) {
            out.push_back(name);
        }
    }
    return out;
}

// Runs the functions on threads of their own that all start at once.
void at_once(const std::vector<std::function<void()>> & work) {
    std::atomic<int>         ready{ 0 };
    std::atomic<bool>        go{ false };
    std::vector<std::thread> threads;
    for (const auto & w : work) {
        threads.emplace_back([&, w] {
            ++ready;
            while (!go.load()) {
                std::this_thread::yield();
            }
            w();
        });
    }
    while (ready.load() < (int) work.size()) {
        std::this_thread::yield();
    }
    go = true;
    for (auto & t : threads) {
        t.join();
    }
}

}  // namespace

class ModelNames : public DaemonRig {
  protected:
    int status_of(const httplib::Result & r) { return r ? r->status : -1; }
    int delete_name(const std::string & name) { return status_of(del("/api/delete", json{ { "name", name } }.dump())); }
    int copy_name(const std::string & source, const std::string & destination) {
        return status_of(post("/api/copy", json{ { "source", source }, { "destination", destination } }.dump()));
    }
    std::string at(const std::string & name) const { return models + "/" + name + ".gguf"; }
    // The daemon's list of models.
    json listed() {
        auto r = get("/api/tags");
        EXPECT_TRUE(r);
        return r ? as_json(r->body) : json();
    }
    // A fresh folder holding a.gguf with bytes of its own for this round.
    std::string fresh_model(int round) {
        make_dirs(models);
        clear_folder(models);
        const std::string bytes = "GGUF round " + std::to_string(round) + std::string(64, 'w');
        write_text(at("a"), bytes);
        return bytes;
    }
};

// DELETE a and DELETE b (b a copy of a: a hard link) at once, with c a link
// to a: both answer 200 and c still reaches a's bytes.
TEST_F(ModelNames, TwoDeletesAtOnceKeepWhatAThirdNameReaches) {
    int losses = 0;
    for (int round = 0; round < 200; ++round) {
        const std::string bytes = fresh_model(round);
        ASSERT_EQ(copy_name("a", "b"), 200);
        fs::create_symlink("a.gguf", at("c"));
        int sa = 0, sb = 0;
        at_once({ [&] { sa = delete_name("a"); }, [&] { sb = delete_name("b"); } });
        EXPECT_EQ(sa, 200) << round;
        EXPECT_EQ(sb, 200) << round;
        losses += reached(at("c")) != bytes;
    }
    EXPECT_EQ(losses, 0);
    EXPECT_TRUE(temporaries(models).empty()) << testing::PrintToString(temporaries(models));
}

// c and d link to a; DELETE a and DELETE c at once: d still reaches a's bytes.
TEST_F(ModelNames, DeletesOfAFileAndOfALinkToItKeepTheOtherLink) {
    int losses = 0;
    for (int round = 0; round < 200; ++round) {
        const std::string bytes = fresh_model(round);
        fs::create_symlink("a.gguf", at("c"));
        fs::create_symlink(at("a"), at("d"));
        int sa = 0, sc = 0;
        at_once({ [&] { sa = delete_name("a"); }, [&] { sc = delete_name("c"); } });
        EXPECT_EQ(sa, 200) << round;
        EXPECT_EQ(sc, 200) << round;
        losses += reached(at("d")) != bytes;
        EXPECT_FALSE(fs::exists(fs::symlink_status(at("c")))) << round;
    }
    EXPECT_EQ(losses, 0);
    EXPECT_TRUE(temporaries(models).empty());
}

// A copy of a link beside the delete of its target: the copy answers 200
// and leaves a name that reaches the bytes, and so does the link.
TEST_F(ModelNames, CopyOfALinkBesideTheDeleteOfItsTarget) {
    int losses = 0;
    for (int round = 0; round < 200; ++round) {
        const std::string bytes = fresh_model(round);
        fs::create_symlink("a.gguf", at("c"));
        int sc = 0, sa = 0;
        at_once({ [&] { sc = copy_name("c", "f"); }, [&] { sa = delete_name("a"); } });
        EXPECT_EQ(sc, 200) << round;
        EXPECT_EQ(sa, 200) << round;
        losses += reached(at("f")) != bytes;
        losses += reached(at("c")) != bytes;
    }
    EXPECT_EQ(losses, 0);
    EXPECT_TRUE(temporaries(models).empty());
}

// `pelloq rm a` in another process beside the daemon's DELETE b (a and b
// one file, c a link to a): the folder's lock orders them across processes.
// The other process (rm-loop) is started once and runs the command (cmd_rm,
// what `pelloq rm` runs) each time the pipe says so.
TEST_F(ModelNames, RmInAnotherProcessBesideTheDaemonsDelete) {
    int ask[2], told[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(told), 0);
    // A program of its own: this process has threads, so its fork may do
    // nothing but exec.
    const std::string ask_fd = std::to_string(ask[0]), told_fd = std::to_string(told[1]);
    const pid_t       pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ask[1]);
        close(told[0]);
        execl(RM_LOOP_EXE, "rm-loop", ask_fd.c_str(), told_fd.c_str(), "a", (char *) nullptr);
        _exit(127);
    }
    close(ask[0]);
    close(told[1]);
    int losses = 0;
    for (int round = 0; round < 200; ++round) {
        const std::string bytes = fresh_model(round);
        fs::create_hard_link(at("a"), at("b"));
        fs::create_symlink("a.gguf", at("c"));
        int sb = 0;
        at_once({ [&] { (void) !write(ask[1], "r", 1); }, [&] { sb = delete_name("b"); } });
        char status = -1;
        ASSERT_EQ(read(told[0], &status, 1), 1);
        EXPECT_EQ(status, 0) << round;
        EXPECT_EQ(sb, 200) << round;
        losses += reached(at("c")) != bytes;
    }
    close(ask[1]);
    close(told[0]);
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_EQ(losses, 0);
    EXPECT_TRUE(temporaries(models).empty());
}

// Eight clients mixing copies and deletes over a few names: after every
// round each listed name reaches the model's bytes.
TEST_F(ModelNames, EightClientsMixingCopiesAndDeletes) {
    std::mt19937 rng(42);
    int          losses = 0;
    for (int round = 0; round < 60; ++round) {
        const std::string bytes = fresh_model(round);
        fs::create_hard_link(at("a"), at("b"));
        fs::create_symlink("a.gguf", at("c"));
        fs::create_symlink("c.gguf", at("d"));
        make_dirs(home / "outside");
        fs::remove(home / "outside/hop.gguf");
        fs::create_symlink(at("b"), home / "outside/hop.gguf");
        fs::create_symlink(home / "outside/hop.gguf", at("e"));
        const char *                       names[] = { "a", "b", "c", "d", "e", "f", "g" };
        std::vector<std::function<void()>> work;
        for (int client = 0; client < 8; ++client) {
            const std::string x = names[rng() % 7], y = names[rng() % 7];
            if (rng() % 2) {
                work.push_back([this, x] { delete_name(x); });
            } else {
                work.push_back([this, x, y] { copy_name(x, y); });
            }
        }
        at_once(work);
        const json tags = listed();
        for (const auto & m : tags["models"]) {
            const std::string name = m["name"];
            if (reached(at(name)) != bytes) {
                ++losses;
                ADD_FAILURE() << "round " << round << ": " << name << " leads nowhere";
            }
        }
    }
    EXPECT_EQ(losses, 0);
    EXPECT_TRUE(temporaries(models).empty());
}

// One client, one step at a time: chains through another folder, a retried
// delete, a link to itself and a dangling link beside longer names. Each
// step's answer, then the bytes every remaining name reaches.
TEST_F(ModelNames, ChainsRetriesSelfLinksAndDanglingLinks) {
    struct step {
        std::string name;
        int         status;
    };
    struct tc {
        const char *                       what;
        std::function<void()>              setup;
        std::vector<step>                  deletes;
        std::map<std::string, std::string> reach;  // name -> the bytes it reaches afterwards
        std::vector<std::string>           gone;   // names no longer in the folder
    };
    const std::string outside = home / "outside";
    const tc          cases[] = {
                 { "the only copy, reached through another folder",
                   [&] {
              write_text(at("m1"), "GGUF m1");
              fs::create_symlink(at("m1"), outside + "/hop.gguf");
              fs::create_symlink(outside + "/hop.gguf", at("m2"));
          },
          { { "m1", 200 } },
          { { "m2", "GGUF m1" } },
          { "m1" } },
        { "a chain of two folders and a relative step back",
          [&] {
              write_text(at("m1"), "GGUF m1");
              fs::create_symlink("../../outside/hop.gguf", at("m2"));
              fs::create_symlink("../.pelloq/models/m1.gguf", outside + "/hop.gguf");
              fs::create_symlink("m2.gguf", at("m3"));
              fs::create_hard_link(at("m1"), outside + "/keep.gguf");  // a name outside the folder
          },
          { { "m1", 200 } },
          { { "m2", "GGUF m1" }, { "m3", "GGUF m1" } },
          { "m1" } },
        { "a hard link of the file stays; the chain is pointed at it",
          [&] {
              write_text(at("m1"), "GGUF m1");
              fs::create_hard_link(at("m1"), at("m1-copy"));
              fs::create_symlink(at("m1"), outside + "/hop.gguf");
              fs::create_symlink(outside + "/hop.gguf", at("m2"));
          },
          { { "m1", 200 } },
          { { "m1-copy", "GGUF m1" }, { "m2", "GGUF m1" } },
          { "m1" } },
        { "a link in the middle of a chain",
          [&] {
              write_text(outside + "/real.gguf", "GGUF real");
              fs::create_symlink(outside + "/real.gguf", at("mid"));
              fs::create_symlink(outside + "/via.gguf", at("end"));
              fs::create_symlink(at("mid"), outside + "/via.gguf");
          },
          { { "mid", 200 } },
          { { "end", "GGUF real" } },
          { "mid" } },
        { "a retried delete",
          [&] {
              write_text(at("dense"), "GGUF dense");
              write_text(at("dense-small"), "GGUF dense-small");
          },
          { { "dense", 200 }, { "dense", 404 } },
          { { "dense-small", "GGUF dense-small" } },
          { "dense" } },
        { "a link to itself beside a longer name",
          [&] {
              fs::create_symlink("y.gguf", at("y"));
              write_text(at("y-big"), "GGUF y-big");
          },
          { { "y", 200 }, { "y", 404 } },
          { { "y-big", "GGUF y-big" } },
          { "y" } },
        { "a dangling link beside a longer name",
          [&] {
              fs::create_symlink(home / "gone.gguf", at("x"));
              write_text(at("x-big"), "GGUF x-big");
          },
          { { "x", 200 }, { "x", 404 } },
          { { "x-big", "GGUF x-big" } },
          { "x" } },
    };
    for (const tc & c : cases) {
        for (bool through_rm : { false, true }) {
            make_dirs(models);
            clear_folder(models);
            fs::remove_all(outside);
            make_dirs(outside);
            c.setup();
            for (const step & s : c.deletes) {
                if (through_rm) {
                    testing::internal::CaptureStdout();
                    testing::internal::CaptureStderr();
                    const int status = cmd_rm(s.name);
                    testing::internal::GetCapturedStdout();
                    testing::internal::GetCapturedStderr();
                    EXPECT_EQ(status, s.status == 200 ? 0 : 1) << c.what << ": rm " << s.name;
                } else {
                    EXPECT_EQ(delete_name(s.name), s.status) << c.what << ": DELETE " << s.name;
                }
            }
            const std::string how = through_rm ? " (rm)" : " (DELETE)";
            for (const auto & [name, bytes] : c.reach) {
                EXPECT_EQ(reached(at(name)), bytes) << c.what << how << ": " << name;
            }
            for (const auto & name : c.gone) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(at(name)))) << c.what << how << ": " << name;
            }
            // Every listed name reaches its bytes.
            if (!through_rm) {
                const json tags = listed();
                for (const auto & m : tags["models"]) {
                    EXPECT_NE(reached(at(m["name"].get<std::string>())), k_nowhere) << c.what << ": " << m["name"];
                    EXPECT_GT(m["size"], 0) << c.what << ": " << m["name"];
                }
            }
            EXPECT_TRUE(temporaries(models).empty()) << c.what << how;
        }
    }
}

// The folder's lock is another process's while these requests come: they
// wait for it, at most the bound, then answer 503 (the command: a message
// and exit 1); once it is free they go on.
TEST_F(ModelNames, AHeldLockIsWaitedForThenRefused) {
    make_dirs(models);
    write_text(at("m"), "GGUF m");
    const int fd = open((models + "/" + k_models_lock_file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // A lock of another open file description: what another process holds.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    set_models_lock_wait(std::chrono::milliseconds(300));
    for (int which = 0; which < 2; ++which) {
        const auto t0 = std::chrono::steady_clock::now();
        auto       r  = which == 0 ? del("/api/delete", "{\"name\":\"m\"}")
                                   : post("/api/copy", "{\"source\":\"m\",\"destination\":\"n\"}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        const std::string error = as_json(r->body)["error"];
        EXPECT_NE(error.find("the models folder is busy"), std::string::npos) << error;
        EXPECT_EQ(error.find(models), std::string::npos) << "an answer shows no path: " << error;
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cmd_rm("m"), 1);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error: the models folder is busy"), std::string::npos) << err;
    EXPECT_EQ(reached(at("m")), "GGUF m");
    EXPECT_FALSE(fs::exists(at("n")));

    // Released while a request waits: it goes on.
    set_models_lock_wait(std::chrono::milliseconds(5000));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        flock(fd, LOCK_UN);
    });
    EXPECT_EQ(copy_name("m", "n"), 200);
    release.join();
    close(fd);
    EXPECT_EQ(reached(at("n")), "GGUF m");
    set_models_lock_wait(std::chrono::milliseconds(30000));
    // The lock file is no model: no listing shows it.
    EXPECT_EQ(listed()["models"].size(), 2u);
}

// Temporary names left by a process that died mid-copy, under this
// process's own id (a later daemon often gets the same one): copies and
// deletes pass over them, and never answer 200 without their new name;
// the daemon's start removes those of processes that are gone.
TEST_F(ModelNames, LeftoverTemporariesAreNoCopies) {
    make_dirs(models);
    write_text(at("a"), "GGUF a");
    fs::create_symlink(home / "gone.gguf", at("b"));  // replaced by a copy: made beside it first
    fs::create_symlink("a.gguf", at("c"));
    fs::create_symlink("a.gguf", at("d"));
    // The names this process takes next (one counter for every kind): the
    // copy's tries meet 40 leftovers, then the delete's relinks 40 more.
    const std::string        drawn = next_temporary_name(models, "copy");
    const size_t             dash  = drawn.rfind('-');
    const int                n     = std::stoi(drawn.substr(dash + 1));
    std::vector<std::string> leftovers;
    for (int i = 1; i <= 80; ++i) {
        const std::string what = i <= 40 ? "copy" : "relink";
        leftovers.push_back(models + "/.pelloq-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(n + i) +
                            ".tmp");
        if (i % 2) {
            fs::create_symlink(home / "nothing", leftovers.back());
        } else {
            write_text(leftovers.back(), "");
        }
    }
    const std::string first = leftovers.front();
    EXPECT_EQ(copy_name("a", "b"), 200);
    EXPECT_EQ(reached(at("b")), "GGUF a");
    EXPECT_FALSE(fs::is_symlink(at("b")));
    // Deleting a relinks d to the name that keeps the file.
    EXPECT_EQ(delete_name("a"), 200);
    EXPECT_EQ(reached(at("c")), "GGUF a");
    EXPECT_EQ(reached(at("d")), "GGUF a");
    EXPECT_EQ(reached(at("b")), "GGUF a");

    // A start: this process's own leftovers and those of a process that is
    // gone are removed; one of a process that runs is kept.
    const pid_t dead = fork();
    if (dead == 0) {
        _exit(0);
    }
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string of_dead    = models + "/.pelloq-copy-" + std::to_string(dead) + "-3.tmp";
    const std::string of_running = models + "/.pelloq-copy-1-3.tmp";  // init runs
    const std::string other      = models + "/.pelloq-notes.tmp";     // no name of ours
    for (const std::string & f : { of_dead, of_running, other }) {
        write_text(f, "");
    }
    EXPECT_EQ(remove_stale_temporaries(models), (int) leftovers.size() + 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(first)));
    EXPECT_FALSE(fs::exists(of_dead));
    EXPECT_TRUE(fs::exists(of_running));
    EXPECT_TRUE(fs::exists(other));
}

// Members are read from the parsed document: its top-level members, escapes
// decoded; a body that is no object is refused.
TEST_F(ModelNames, RequestMembersAreReadAsJson) {
    write_text(at("m1"), "GGUF m1");
    write_text(at("destination"), "GGUF destination");
    write_text(at("caf\xc3\xa9"), gguf_text("cafe"));
    const std::string tool =
        "\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"pick\",\"parameters\":{\"type\":\"object\","
        "\"properties\":{\"model\":{\"type\":\"string\",\"description\":\"which model\"}}}}}]";
    const std::string object = "request body must be a JSON object";
    struct tc {
        const char * method;
        const char * route;
        std::string  body;
        int          status;
        std::string  error;  // "" for "not compared"
    } cases[] = {
        // "model" as a message's content before the model member.
        { "POST", "/api/chat", "{\"messages\":[{\"role\":\"user\",\"content\":\"model\"}],\"model\":\"m1\"}", 200, "" },
        { "POST", "/v1/chat/completions", "{\"messages\":[{\"role\":\"user\",\"content\":\"model\"}],\"model\":\"m1\"}",
          200, "" },
        // A tool whose parameters have a property named model, before the
        // model member (the OpenAI SDK keeps the caller's order).
        { "POST", "/v1/chat/completions", "{" + tool + ",\"model\":\"m1\",\"messages\":[]}", 200, "" },
        { "POST", "/api/chat", "{" + tool + ",\"model\":\"m1\",\"messages\":[]}", 200, "" },
        // "destination" as the source's value.
        { "POST", "/api/copy", "{\"source\":\"destination\",\"destination\":\"backup\"}", 200, "" },
        // Escaped names, as Python's json.dumps writes them.
        { "POST", "/api/chat", "{\"model\":\"caf\\u00e9\",\"messages\":[]}", 200, "" },
        { "POST", "/api/show", "{\"name\":\"caf\\u00e9\"}", 200, "" },
        { "POST", "/api/copy", "{\"source\":\"caf\\u00e9\",\"destination\":\"caf\\u00e9-2\"}", 200, "" },
        { "DELETE", "/api/delete", "{\"name\":\"caf\\u00e9\"}", 200, "" },
        { "DELETE", "/api/delete", "{\"name\" : \"caf\\u00e9-2\"}", 200, "" },
        // The first member named "name" at the top, not inside another one.
        { "DELETE", "/api/delete", "{\"x\":{\"name\":\"m1\"},\"name\":\"nothere\"}", 404, "model not found" },
        { "DELETE", "/api/delete", "{\"name\":5,\"x\":\"m1\"}", 400, "name must be a string" },
        // Bodies that are no object.
        { "DELETE", "/api/delete", "[\"m1\"]", 400, object },
        { "POST", "/api/copy", "[{\"source\":\"m1\",\"destination\":\"z\"}]", 400, object },
        { "POST", "/api/show", "\"m1\"", 400, object },
        { "POST", "/api/pull", "[]", 400, object },
        { "POST", "/api/chat", "[{\"model\":\"m1\"}]", 400, object },
        { "POST", "/api/generate", "[]", 400, object },
        { "DELETE", "/api/delete", "{\"name\":\"m1\"", 400, "" },
    };
    for (const tc & c : cases) {
        const std::string what = std::string(c.route) + " " + c.body;
        auto              r    = std::string(c.method) == "DELETE" ? del(c.route, c.body) : post(c.route, c.body);
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->status, c.status) << what << " -> " << r->body;
        if (!c.error.empty()) {
            EXPECT_EQ(as_json(r->body)["error"], c.error) << what;
        }
    }
    EXPECT_EQ(reached(at("backup")), "GGUF destination");
    EXPECT_EQ(reached(at("destination")), "GGUF destination");
    EXPECT_EQ(reached(at("m1")), "GGUF m1");
    EXPECT_FALSE(fs::exists(at("caf\xc3\xa9")));
    EXPECT_FALSE(fs::exists(at("caf\xc3\xa9-2")));
    // The chats reached the engine for m1 and café.
    const auto starts = engine_events("argv");
    ASSERT_FALSE(starts.empty());
    std::set<std::string> loaded;
    for (const auto & s : starts) {
        loaded.insert(fs::path(s["argv"][2].get<std::string>()).filename().string());
    }
    EXPECT_EQ(loaded, (std::set<std::string>{ "m1.gguf", "caf\xc3\xa9.gguf" }));
}
