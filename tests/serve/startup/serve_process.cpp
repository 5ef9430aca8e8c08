/*
 * Runs the server executable as a child process and collects its standard output and error in one
 * log file per object. start comes first; after it, wait_for_log polls the file for a text and
 * wait_for waits for the exit. run_serve chains these steps for a server expected to end by
 * itself. The destructor kills a child still running and deletes the log, so read the log before
 * the object goes.
 */
#include "serve_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

// Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. The socket is
// closed on return, so the port is not reserved and should be used soon. A result of 0 means
// failure.
int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port        = 0;
    socklen_t len        = sizeof(addr);
    int       port       = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

serve_process::serve_process() {
    static std::atomic<int> counter{ 0 };
    log_path_ = "/tmp/vantrel-serve-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".log";
}

serve_process::~serve_process() {
    if (proc_.started() && proc_.running()) {
        proc_.kill_and_wait();
    }
    ::unlink(log_path_.c_str());
}

bool serve_process::start(const std::vector<std::string> &                          args,
                          const std::map<std::string, std::optional<std::string>> & env) {
    std::vector<std::string> argv = launcher;
    argv.push_back(VANTREL_SERVE_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    vantrel_common::child_options opts;
    for (const auto & [name, value] : env) {
        // A name without a value is removed from the child's environment, which differs from
        // setting it to an empty string.
        if (value) {
            opts.env_set.emplace_back(name, *value);
        } else {
            opts.env_unset.push_back(name);
        }
    }
    const int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    opts.stderr_fd = fd;
    opts.stdout_fd = fd;
    const bool ok  = proc_.start(argv, opts);
    ::close(fd);
    return ok;
}

std::string serve_process::log() const {
    std::ifstream     in(log_path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool serve_process::wait_for_log(const std::string & text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find(text) != std::string::npos) {
            return true;
        }
        // The child may write the text and exit between the search above and this test, so the log
        // is read once more before giving up.
        if (!proc_.running()) {
            return log().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<vantrel_common::child_exit> serve_process::wait_for(std::chrono::milliseconds timeout) {
    return proc_.wait_for(timeout);
}

serve_result run_serve(const std::vector<std::string> &                          args,
                       const std::map<std::string, std::optional<std::string>> & env,
                       std::chrono::milliseconds                                 timeout) {
    serve_process p;
    serve_result  r;
    if (!p.start(args, env)) {
        return r;
    }
    r.exit = p.wait_for(timeout);
    r.log  = p.log();
    return r;
}
