/*
 * Gives tests controlled access to the operating system: folders and environment changes that undo
 * themselves, child runs with captured output, and loopback sockets. A child run writes its
 * streams to files in its own temp_dir, which are read back before that folder is removed. The
 * environment belongs to the whole process, so overlapping env_override objects must end in
 * reverse order of creation, and no other thread may use the environment while one is being set or
 * undone.
 */
#include "test_util.h"

#include <chrono>
#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

temp_dir::temp_dir() {
    // An empty TMPDIR counts as unset; otherwise the folder would land in the file system's root.
    const char * base = getenv("TMPDIR");
    std::string  tmpl = std::string(base && *base ? base : "/tmp") + "/pelloq-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and tmpl holds the real name afterwards.
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    // The error_code form keeps a failed removal from throwing, which inside a destructor would
    // end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

env_override::env_override(const std::map<std::string, std::optional<std::string>> & vars) {
    for (const auto & [name, value] : vars) {
        const char * old = getenv(name.c_str());
        // The old value is copied before the variable changes, because setenv may invalidate the
        // pointer getenv returned. A null is stored as nullopt, so the destructor can tell an
        // unset variable from an empty one.
        saved_[name]     = old ? std::optional<std::string>(old) : std::nullopt;
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

env_override::~env_override() {
    for (const auto & [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

void make_dirs(const std::string & path) {
    fs::create_directories(path);
}

void write_text(const std::string & path, const std::string & text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so callers that care about the difference
// must check that it exists.
std::string read_text(const std::string & path) {
    std::ifstream      in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

run_result run_program(const std::string & exe, const std::vector<std::string> & args,
                       const std::map<std::string, std::string> & env, const std::string & cwd) {
    return run_program_input(exe, args, env, cwd, std::nullopt);
}

run_result run_program_input(const std::string & exe, const std::vector<std::string> & args,
                             const std::map<std::string, std::string> & env, const std::string & cwd,
                             const std::optional<std::string> & input) {
    temp_dir          io;
    // Output goes to files, not pipes, so a child that writes a lot cannot block on a full pipe
    // while the parent only waits.
    const std::string out_path = io / "out";
    const std::string err_path = io / "err";
    // Without input the child reads /dev/null and meets end of file at once, so it cannot hang on
    // the terminal.
    const std::string in_path  = input ? io / "in" : std::string("/dev/null");
    if (input) {
        write_text(in_path, *input);
    }
    // The child runs on the one CPU the test runs on: model runs then use one
    // thread, like every other model test, whatever the machine's load.
    const int cpu = sched_getcpu();

    std::vector<std::string> argv_s = { exe };
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto & [k, v] : env) {
        env_s.push_back(k + "=" + v);
    }
    // These arrays point into argv_s and env_s, which must stay unchanged until execve. They are
    // built before the fork because a child forked from a threaded process should not allocate
    // memory.
    std::vector<char *> argv_p, env_p;
    for (auto & s : argv_s)
        argv_p.push_back(s.data());
    for (auto & s : env_s)
        env_p.push_back(s.data());
    argv_p.push_back(nullptr);
    env_p.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // sched_getcpu gives -1 on failure; the child then keeps the CPUs it inherited.
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof(set), &set);
        }
        const int in  = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The files are opened before chdir, so a relative TMPDIR still resolves from the parent's
        // folder. A relative exe, by contrast, is looked up from cwd. Leaving through _exit keeps
        // the child from flushing the parent's buffered output a second time.
        if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(exe.c_str(), argv_p.data(), env_p.data());
        // Reached only when execve fails; 127 is also what a shell reports for a command it cannot
        // find.
        _exit(127);
    }

    run_result    r;
    int           status   = 0;
    struct rusage usage    = {};
    const auto    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // With WNOHANG this returns 0 while the child still runs. wait4 also reports usage for
        // this child alone, whereas getrusage would give the largest among all children waited for
        // so far.
        const pid_t w = wait4(pid, &status, WNOHANG, &usage);
        if (w == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // This wait blocks, which is fine after SIGKILL, and it reaps the child so that no
            // zombie stays behind.
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child ended by a signal, including the kill at the deadline, gets -1, which no exit code
    // can equal.
    r.status      = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_rss_kb = (long) usage.ru_maxrss;
    r.out         = read_text(out_path);
    r.err         = read_text(err_path);
    return r;
}

bool process_alive(int pid) {
    // Signal 0 delivers nothing and only tests the target. Zero and negative values would address
    // process groups, so they are ruled out first. A child that has ended but is not yet reaped
    // still counts as alive.
    return pid > 0 && ::kill(pid, 0) == 0;
}

int free_loopback_port() {
    const int   fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len        = sizeof(addr);
    int       port       = 0;
    // The zeroed sin_port asks the system to choose a port, and getsockname reveals which. The
    // socket never listens or connects, so closing it leaves no TIME_WAIT; the port is free only
    // until something else binds it.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

int loopback_listener(int & port) {
    // Set first, so every failure leaves the caller with port 0. On success the caller owns the
    // returned descriptor and must close it.
    port         = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len        = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

bool leave_time_wait(int port) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port        = htons((uint16_t) port);
    bool left            = false;
    if (::bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 && ::listen(lfd, 1) == 0) {
        const int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The system completes the handshake from the listen backlog, so one thread can connect
        // first and accept afterwards.
        if (cfd >= 0 && ::connect(cfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            const int sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (sfd >= 0) {
                // The side that closes first keeps the TIME_WAIT: the server's,
                // whose local port is the listening one.
                ::close(sfd);
                // Waiting for the FIN puts the client's close second. If both sides closed at
                // once, the client's port could be left in TIME_WAIT as well.
                char   byte = 0;
                pollfd p{ cfd, POLLIN, 0 };
                ::poll(&p, 1, 1000);  // the server's FIN
                (void) !::read(cfd, &byte, 1);
                left = true;
            }
        }
        if (cfd >= 0) {
            ::close(cfd);
        }
    }
    ::close(lfd);
    return left;
}

// The extern declaration in the header gives this constant external linkage. It is filled at
// program start, so static initialisers in other source files cannot rely on it.
const std::vector<std::string> k_llama8_tensors = { "attn_q",   "attn_k", "attn_v",   "attn_output",
                                                    "ffn_gate", "ffn_up", "ffn_down", "attn_norm" };
