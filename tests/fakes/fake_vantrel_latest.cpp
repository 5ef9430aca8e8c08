// A stand-in for the sibling engine `vantrel-latest`. It records what it was
// given and exits with a chosen code; driven by its environment:
//   FAKE_LATEST_RECORD    file for the arguments (argv[0] included), each
//                         followed by a NUL byte; FILE.env gets the
//                         environment the same way, FILE.pid the process id
//   FAKE_LATEST_EXIT      exit code (0 by default)
//   FAKE_LATEST_SLEEP_MS  wait this long before exiting (at most 60 s)
// SIGINT and SIGTERM end it with exit code 100 + the signal number.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

extern char ** environ;

namespace {

void on_signal(int sig) {
    _exit(100 + sig);
}

// Writes through a temporary file so that a reader never sees half a record.
void write_file(const std::string & path, const std::string & data) {
    const std::string tmp = path + ".tmp";
    FILE *            f   = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        return;
    }
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char ** argv) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    if (const char * rec = std::getenv("FAKE_LATEST_RECORD")) {
        std::string args;
        for (int i = 0; i < argc; ++i) {
            args.append(argv[i]).push_back('\0');
        }
        std::string env;
        for (char ** e = environ; *e; ++e) {
            env.append(*e).push_back('\0');
        }
        write_file(std::string(rec) + ".env", env);
        write_file(rec, args);
        write_file(std::string(rec) + ".pid", std::to_string(getpid()));
    }
    if (const char * ms = std::getenv("FAKE_LATEST_SLEEP_MS")) {
        const long wait = std::min(std::atol(ms), 60000L);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    const char * code = std::getenv("FAKE_LATEST_EXIT");
    return code ? std::atoi(code) : 0;
}
