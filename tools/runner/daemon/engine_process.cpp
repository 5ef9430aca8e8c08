// Engine process: the foreground serve command and the daemon's engine child.
#include "engine_process.h"

#include "child_spawner.h"
#include "cli.h"
#include "commands.h"
#include "model_path.h"
#include "orvex_hw.h"
#include "request_name.h"

#include <cpp-httplib/httplib.h>

#include "ggml-backend.h"
#include "ggml.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The experts' feed-forward weights of every layer stay in host memory.
const char * const k_expert_override = "blk\\..*\\.ffn_(gate|up|down)_exps.*=CPU";
const int          k_type_f16        = 1;  // GGML_TYPE_F16: the engine's default, no option passed
// The variable llama.cpp's server reads its model file from when no -m is given.
const char * const k_model_variable = "LLAMA_ARG_MODEL";
// How long a child that stopped answering gets to end after SIGTERM before
// SIGKILL, and how long its health route gets to answer before the child
// counts as unusable.
const auto k_stall_grace          = std::chrono::seconds(2);
const int  k_health_probe_seconds = 5;

std::mutex  g_engine_path_mutex;
std::string g_engine_path_override;  // guarded by g_engine_path_mutex

int layer_count(const orvex_hw_plan & plan) {
    return plan.n_layer < 1 ? 40 : plan.n_layer;
}

bool file_exists(const std::string & path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// True when every socket listening at port belongs to process pid (and there
// is one), so that a /health answer is known to come from our own child
// alone. Servers may bind with SO_REUSEPORT, and daemons draw the same ports:
// another program on the same port would get part of our requests. True when
// this cannot be told.
bool port_listened_only_by(pid_t pid, int port) {
    FILE * f = fopen("/proc/net/tcp", "r");
    if (!f) {
        return true;
    }
    char                     line[512];
    std::vector<std::string> sockets;
    while (fgets(line, sizeof(line), f)) {
        unsigned int  local_ip = 0, local_port = 0, state = 0;
        unsigned long inode = 0;
        if (sscanf(line, " %*d: %x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local_ip, &local_port, &state,
                   &inode) == 4 &&
            (int) local_port == port && state == 0x0A) {
            sockets.push_back("socket:[" + std::to_string(inode) + "]");
        }
    }
    fclose(f);
    if (sockets.empty()) {
        return false;
    }
    std::error_code ec;
    size_t          owned = 0;
    for (const auto & e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code   lec;
        const std::string target = fs::read_symlink(e.path(), lec).string();
        if (!lec && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) {
            ++owned;
        }
    }
    if (ec) {
        return ec != std::errc::no_such_file_or_directory;
    }
    return owned == sockets.size();
}

// The state letter of process pid in /proc/PID/stat ('R', 'S', 'T', 'Z',
// ...), or 0 when there is no such process.
char process_state(pid_t pid) {
    FILE * f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) {
        return 0;
    }
    char         buf[512];
    const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n]                   = '\0';
    const char * name_closed = strrchr(buf, ')');  // the name may hold spaces and parentheses
    return name_closed && name_closed[1] == ' ' ? name_closed[2] : 0;
}

// True when process pid is stopped by a signal (SIGSTOP, SIGTSTP, ...):
// state "T". A child being traced ("t") is left alone.
bool process_stopped(pid_t pid) {
    return process_state(pid) == 'T';
}

// True when GET /health on 127.0.0.1:port answers 200 within
// k_health_probe_seconds.
bool health_answers(int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(k_health_probe_seconds, 0);
    cli.set_write_timeout(1, 0);
    const auto res = cli.Get("/health");
    return res && res->status == 200;
}

// Notes the current child as failed (see daemon_state::failed_children),
// before it is stopped. The caller holds state.lock.
void record_failure(daemon_state & state) {
    state.failed_children[state.generation] = false;
    while (state.failed_children.size() > k_failed_children_kept) {
        state.failed_children.erase(state.failed_children.begin());
    }
}

// What /api/ps lists: the current child, once it is ready; nothing.
void list_child(daemon_state & state) {
    std::lock_guard<std::mutex> lk(state.listed_lock);
    state.listed_name = state.model_name;
    state.listed_path = state.model_path;
    state.listed_pid  = state.process.pid();
}
// Takes the child with process id `pid` (whichever is listed, for -1) off
// the list.
void unlist_child(daemon_state & state, pid_t pid = -1) {
    std::lock_guard<std::mutex> lk(state.listed_lock);
    if (pid == -1 || state.listed_pid == pid) {
        state.listed_name.clear();
        state.listed_path.clear();
        state.listed_pid = -1;
    }
}

// Reaps the current child when it has ended, and then lists it no more
// (its process id may soon be another process's). True when it has ended.
// The caller holds state.lock.
bool reap_ended_child(daemon_state & state) {
    if (!state.process.started() || state.process.running()) {
        return false;
    }
    unlist_child(state, state.process.pid());
    return true;
}

// Stops a child that died or no longer answers, noted as failed first:
// SIGTERM (and SIGCONT, so that a stopped child gets it) to its process
// group, SIGKILL after k_stall_grace, reaped; then as stop_engine_child. The
// caller holds state.lock.
void stop_stalled_child(daemon_state & state) {
    if (state.running && state.process.started()) {
        record_failure(state);
    }
    if (state.running && state.process.started() && state.process.running()) {
        state.process.signal(SIGTERM);
        state.process.signal(SIGCONT);
        state.process.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(k_stall_grace));
    }
    stop_engine_child(state);
}

// Seconds the readiness wait allows one attempt: 15, 120 on the CPU-only
// attempt, plus one second per 256 MiB of weights, at most ten minutes more.
int readiness_seconds(const orvex_hw_plan & plan, bool last) {
    const uint64_t extra = std::min<uint64_t>(plan.model_bytes / (256ull << 20), 600);
    return (last ? 120 : 15) + (int) extra;
}

enum class readiness { ready, failed, port_taken };

// Polls the child's /health until it answers 200, the child exits, or the
// time is up. port_taken: the port turned out to be held by another program
// too (the child could not have it alone). The caller holds state.lock.
readiness wait_ready(daemon_state & state, int seconds) {
    httplib::Client cli("127.0.0.1", state.port);
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(2, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (!state.process.running()) {
            return port_free(state.port) ? readiness::failed : readiness::port_taken;
        }
        if (process_stopped(state.process.pid())) {
            return readiness::failed;  // stopped by a signal while loading: it will not become ready
        }
        auto res = cli.Get("/health");
        if (res && res->status == 200) {
            // Ready when the answer is our child's alone.
            if (!state.process.running()) {
                return readiness::port_taken;
            }
            return port_listened_only_by(state.process.pid(), state.port) ? readiness::ready : readiness::port_taken;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return readiness::failed;
        }
        // A short pause: a dead child and a ready one are both seen within
        // a tenth of a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void remove_option_pairs(std::vector<std::string> & args, const std::string & option) {
    for (size_t i = 1; i + 1 < args.size();) {
        if (args[i] == option) {
            args.erase(args.begin() + (long) i, args.begin() + (long) i + 2);
        } else {
            ++i;
        }
    }
}

// The engine's arguments from exe on, with the model file as "-m PATH" right
// after exe, or, when it goes through the environment, as LLAMA_ARG_MODEL in
// opts (then no argument names it).
std::vector<std::string> engine_args(const std::string & exe, const std::string & path, bool path_in_environment,
                                     vantrel_common::child_options & opts, std::vector<std::string> rest) {
    std::vector<std::string> args = { exe };
    if (path_in_environment) {
        opts.env_set.emplace_back(k_model_variable, path);
    } else {
        args.push_back("-m");
        args.push_back(path);
    }
    args.insert(args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    return args;
}

// The plan's KV cache types as engine options, where they are not F16.
void push_cache_type_args(std::vector<std::string> & args, const orvex_hw_plan & plan) {
    if (plan.type_k != k_type_f16) {
        args.push_back("--cache-type-k");
        args.push_back(ggml_type_name((ggml_type) plan.type_k));
    }
    if (plan.type_v != k_type_f16) {
        args.push_back("--cache-type-v");
        args.push_back(ggml_type_name((ggml_type) plan.type_v));
    }
}

// Whether the request holding `ticket` for the model at `path` may go on
// now (see daemon_state.h, Turns). The caller holds state.lock.
bool my_turn(daemon_state & state, uint64_t ticket, const std::string & path) {
    std::lock_guard<std::mutex> q(state.queue_lock);
    if (!state.running) {
        // Nothing runs: the earliest request starts its model.
        return state.waiting.empty() || state.waiting.begin()->first == ticket;
    }
    // The earliest request for another model than the running one.
    uint64_t other = UINT64_MAX;
    for (const auto & [t, p] : state.waiting) {
        if (p != state.model_path) {
            other = t;
            break;
        }
    }
    auto served = [&](uint64_t t) { return t < state.served_below || t < other; };
    if (state.model_path == path) {
        return served(ticket);
    }
    if (ticket != other || state.in_flight > 0) {
        return false;
    }
    // The swap waits for the running model's requests that come first.
    for (const auto & [t, p] : state.waiting) {
        if (p == state.model_path && served(t)) {
            return false;
        }
    }
    return true;
}

// Waits, with lk (on state.lock) held and released while waiting, until the
// request holding `ticket` may go on (my_turn). No wait lasts longer than
// one post to the child may (state.post_timeout_seconds): then the request
// goes on anyway. False when the daemon is stopping.
bool wait_for_turn(daemon_state & state, std::unique_lock<std::mutex> & lk, uint64_t ticket, const std::string & path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(state.post_timeout_seconds);
    while (!state.stopping && !my_turn(state, ticket, path) && std::chrono::steady_clock::now() < deadline) {
        // Short slices: the daemon's stop is noticed within a second.
        state.idle.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
    }
    return !state.stopping;
}

// A request's place among those waiting for a child: drawn on arrival,
// before state.lock (which a start may hold for minutes).
uint64_t draw_ticket(daemon_state & state, const std::string & path) {
    std::lock_guard<std::mutex> q(state.queue_lock);
    const uint64_t              ticket = state.next_ticket++;
    state.waiting[ticket]              = path;
    return ticket;
}

// Gives the ticket up when the request is done waiting or starting. Made
// after state.lock is taken, so that it ends while the lock is still held
// and no waiter misses the change.
struct ticket_return {
    daemon_state & state;
    uint64_t       ticket;
    ticket_return(daemon_state & s, uint64_t t) : state(s), ticket(t) {}
    ticket_return(const ticket_return &)             = delete;
    ticket_return & operator=(const ticket_return &) = delete;
    ~ticket_return() {
        {
            std::lock_guard<std::mutex> q(state.queue_lock);
            state.waiting.erase(ticket);
        }
        state.idle.notify_all();
    }
};

// The reaper's loop (see daemon_state.h): while a child runs, waits for it
// to end (on a pidfd; where the system has none, by looking every 200 ms),
// then reaps it under state.lock and takes it off /api/ps's list. The
// record stays as it is: the next request for the model restarts it, and
// requests in flight on it find it dead. A second between looks at most
// while there is no child, so that nothing waits unbounded.
void reaper_loop(daemon_state & state) {
    for (;;) {
        int pidfd = -1;
        int pause = 1000;
        {
            std::lock_guard<std::mutex> lk(state.lock);
            if (state.reaper_quit) {
                return;
            }
            if (state.process.started() && !reap_ended_child(state)) {
                // Opened while the lock keeps the child from being reaped:
                // the pid is still this child's.
                pidfd = (int) syscall(SYS_pidfd_open, state.process.pid(), 0);
                pause = pidfd >= 0 ? 1000 : 200;
            }
        }
        pollfd fds[2] = {
            { state.reaper_wake, POLLIN, 0 },
            { pidfd, POLLIN, 0 },
        };
        const int n = ::poll(fds, pidfd >= 0 ? 2 : 1, pause);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count = 0;
            (void) !::read(state.reaper_wake, &count, sizeof(count));
        }
        if (pidfd >= 0) {
            ::close(pidfd);
        }
    }
}

// Wakes the reaper (a new child to wait for, or time to quit).
void wake_reaper(daemon_state & state) {
    if (state.reaper_wake >= 0) {
        const uint64_t one = 1;
        (void) !::write(state.reaper_wake, &one, sizeof(one));
    }
}

// Starts the reaper when it does not run yet, else wakes it for the new
// child. A reaper that cannot be had (no eventfd, no thread) costs only the
// prompt reaping: children are then reaped by the next request, as before.
// The caller holds state.lock.
void watch_child(daemon_state & state) {
    if (state.reaper.joinable()) {
        wake_reaper(state);
        return;
    }
    if (state.reaper_wake < 0) {
        state.reaper_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (state.reaper_wake < 0) {
            return;
        }
    }
    try {
        state.reaper = std::thread(reaper_loop, std::ref(state));
    } catch (const std::system_error & e) {
        fprintf(stderr, "Warning: no thread to reap the engine when it ends (%s)\n", e.what());
    }
}

}  // namespace

daemon_state::~daemon_state() {
    {
        std::lock_guard<std::mutex> lk(lock);
        reaper_quit = true;
        wake_reaper(*this);
    }
    if (reaper.joinable()) {
        reaper.join();
    }
    if (reaper_wake >= 0) {
        ::close(reaper_wake);
    }
    // process's own destructor kills and reaps a child still running.
}

bool listed_engine_child(daemon_state & state, std::string & name, std::string & path) {
    pid_t pid;
    {
        std::lock_guard<std::mutex> lk(state.listed_lock);
        pid  = state.listed_pid;
        name = state.listed_name;
        path = state.listed_path;
    }
    // Ended (a zombie not yet reaped, or gone) or stopped by a signal: it
    // runs nothing, whatever the record says until a request replaces it.
    const char st = pid > 0 ? process_state(pid) : 0;
    return st != 0 && st != 'Z' && st != 'X' && st != 'T' && !name.empty();
}

bool port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;  // cannot tell: take the port as drawn
    }
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port        = htons((uint16_t) port);
    // As the engine binds: connections of an earlier server that linger in
    // TIME_WAIT leave the port free for it; only a listener holds it.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

std::string get_exe_dir() {
    char    buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return ".";
    }
    const std::string path(buf, (size_t) n);
    const size_t      slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return ".";
    }
    return path.substr(0, slash);
}

std::string engine_path() {
    {
        std::lock_guard<std::mutex> lk(g_engine_path_mutex);
        if (!g_engine_path_override.empty()) {
            return g_engine_path_override;
        }
    }
    return get_exe_dir() + "/vantrel";
}

void set_engine_path(const std::string & path) {
    std::lock_guard<std::mutex> lk(g_engine_path_mutex);
    g_engine_path_override = path;
}

void set_arg_value(std::vector<std::string> & args, const std::string & option, const std::string & value) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == option) {
            args[i + 1] = value;
            return;
        }
    }
    args.push_back(option);
    args.push_back(value);
}

std::vector<int> serve_gpu_ladder(int n, int n_layer) {
    const int N = n_layer < 1 ? 40 : n_layer;
    if (n < 1) {
        return { std::min(n, N) };
    }
    return { std::min(n, N), N / 2, N / 4, 1, 0 };
}

std::vector<int> daemon_gpu_ladder(int n, int n_layer) {
    const int N = n_layer < 1 ? 40 : n_layer;
    if (n < 1) {
        return { 0, 0 };
    }
    return { std::min(n, N), N / 2, N / 4, 1, 0, 0 };
}

int pick_engine_port() {
    const int span = k_engine_port_last - k_engine_port_first + 1;
    const int draw = rand() % span;
    for (int i = 0; i < span; ++i) {
        const int port = k_engine_port_first + (draw + i) % span;
        if (port_free(port)) {
            return port;
        }
    }
    return k_engine_port_first + draw;
}

bool engine_child_usable(daemon_state & state) {
    return state.running && state.process.started() && !reap_ended_child(state) &&
           !process_stopped(state.process.pid());
}

bool retire_failed_child(daemon_state & state, uint64_t generation, int port, bool timed_out) {
    // Whether the lease's child, no longer the current one, was given up as
    // failed (then its requests are sent again), or stopped on purpose (a
    // model deleted, the daemon stopping). The caller holds state.lock.
    auto failed_before = [&] { return !state.stopping && state.failed_children.count(generation) > 0; };
    if (timed_out) {
        std::lock_guard<std::mutex> lk(state.lock);
        if (state.generation == generation && state.running && state.process.started()) {
            fprintf(stderr, "Backend gave no answer within %d s \xe2\x80\x94 stopping it (%s)\n",
                    state.post_timeout_seconds.load(), state.model_name.c_str());
            stop_stalled_child(state);
        }
        return false;
    }
    // A child that is still dying (its threads being torn down, its sockets
    // already refusing) cannot be reaped yet: it gets a second to finish
    // before it counts as alive. One stopped by a signal will not finish:
    // it is not waited for.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> lk(state.lock);
            if (state.generation != generation || !state.process.started() || !state.process.running() ||
                process_stopped(state.process.pid())) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lk(state.lock);
        if (state.generation != generation) {
            return failed_before();
        }
        if (state.stopping || !state.running || state.model_path.empty()) {
            return false;
        }
        if (state.process.started() && !state.process.running()) {
            fprintf(stderr, "Backend process died \xe2\x80\x94 restarting for %s\n", state.model_name.c_str());
            stop_stalled_child(state);
            return true;
        }
        if (process_stopped(state.process.pid())) {
            fprintf(stderr, "Backend stopped answering \xe2\x80\x94 restarting for %s\n", state.model_name.c_str());
            stop_stalled_child(state);
            return true;
        }
    }
    // Alive: asked how it is, without the lock (the answer may take seconds).
    const bool                  answers = health_answers(port);
    std::lock_guard<std::mutex> lk(state.lock);
    if (state.generation != generation) {
        return failed_before();
    }
    if (answers || state.stopping || !state.running || state.model_path.empty()) {
        return false;
    }
    fprintf(stderr, "Backend stopped answering \xe2\x80\x94 restarting for %s\n", state.model_name.c_str());
    stop_stalled_child(state);
    return true;
}

void stop_engine_child(daemon_state & state) {
    unlist_child(state);
    if (state.running && state.process.started()) {
        state.child_pid = -1;
        state.process.kill_and_wait();
        state.process = vantrel_common::child_process();
    }
    state.running = false;
    state.model_name.clear();
    state.model_path.clear();
    ++state.generation;
    state.in_flight = 0;
    state.idle.notify_all();
}

bool ensure_backend(daemon_state & state, const std::string & name, engine_lease * lease) {
    const std::string path = resolve_request_model_path(name);
    if (path.empty()) {
        return false;
    }
    return ensure_backend_path(state, name, path, lease);
}

namespace {

// ensure_backend_path; for a request sent again after its child failed,
// resend_of names that child (see ensure_backend_again).
bool start_backend(daemon_state & state, const std::string & name, const std::string & path, engine_lease * lease,
                   const uint64_t * resend_of) {
    const uint64_t               ticket = draw_ticket(state, path);
    std::unique_lock<std::mutex> lk(state.lock);
    const ticket_return          give_back(state, ticket);
    if (!wait_for_turn(state, lk, ticket, path)) {
        return false;
    }
    if (state.running) {
        if (state.model_path == path) {
            if (engine_child_usable(state)) {
                if (lease) {
                    lease->take(state);
                }
                return true;
            }
            // Ended, or stopped by a signal: it serves no more.
            fprintf(stderr, "Backend %s \xe2\x80\x94 restarting for %s\n",
                    state.process.started() && state.process.running() ? "stopped answering" : "process died",
                    state.model_name.c_str());
            stop_stalled_child(state);
        } else if (!engine_child_usable(state)) {
            stop_stalled_child(state);  // failed: its requests in flight go to their own model again
        } else {
            stop_engine_child(state);
        }
    }
    // The requests of a failed child are sent again, each starting a child
    // of its model in turn; once one of those starts has failed, the others
    // give up at once rather than try the whole ladder again each.
    if (resend_of) {
        const auto it = state.failed_children.find(*resend_of);
        if (it == state.failed_children.end() || it->second) {
            return false;
        }
    }
    // Any return below without a ready child marks that failure.
    struct resend_failure {
        daemon_state &   state;
        const uint64_t * resend_of;
        bool             ready = false;
        ~resend_failure() {
            const auto it = resend_of ? state.failed_children.find(*resend_of) : state.failed_children.end();
            if (!ready && it != state.failed_children.end()) {
                it->second = true;
            }
        }
    } on_failure{ state, resend_of };

    const orvex_hw_plan plan = orvex_hw_plan_create(path.c_str(), state.n_gpu_layers);
    state.port               = pick_engine_port();
    const std::string exe    = engine_path();
    if (!file_exists(exe)) {
        return false;
    }

    // The model file's road is the same for every attempt.
    vantrel_common::child_options model_opts;
    std::vector<std::string>      args =
        engine_args(exe, path, state.model_path_in_environment, model_opts,
                    { "--port", std::to_string(state.port), "-ngl", std::to_string(plan.n_gpu_layers), "--ctx-size",
                      std::to_string(plan.n_ctx < 1 ? 4096 : plan.n_ctx), "--flash-attn", "auto", "--host", "127.0.0.1",
                      "--log-disable", "--jinja" });
    if (plan.strategy != 0 && plan.n_expert > 1) {
        args.push_back("--override-tensor");
        args.push_back(k_expert_override);
        state.graph_reuse_disabled = true;
    }
    push_cache_type_args(args, plan);

    if (plan.strategy == 6) {
        fprintf(stderr, "[orvex-optimized] Model partially fits GPU (skip=%d, draft_ngl=%d).\n", plan.self_spec_skip,
                plan.draft_ngl);
        fprintf(stderr, "[orvex-optimized] For best speed, use: pelloq run %s --self-spec-skip %d --self-spec-m %d\n",
                name.c_str(), plan.self_spec_skip, plan.self_spec_m);
    }
    fprintf(stderr, "Loading model: %s\n", name.c_str());

    const std::vector<int> ladder       = daemon_gpu_ladder(plan.n_gpu_layers, layer_count(plan));
    const int              n            = (int) ladder.size();
    int                    port_retries = 0;  // attempts repeated because another program took the port
    for (int k = 0; k < n && !state.stopping; ++k) {
        const bool last  = k == n - 1;
        state.model_name = name;
        state.model_path = path;
        set_arg_value(args, "-ngl", std::to_string(ladder[k]));
        if (k >= 2 || last) {
            set_arg_value(args, "--ctx-size", last ? "512" : "2048");
            set_arg_value(args, "--parallel", "1");
        }
        if (last) {
            set_arg_value(args, "--device", "none");
            if (std::find(args.begin(), args.end(), "--kv-unified") == args.end()) {
                args.push_back("--kv-unified");
            }
            remove_option_pairs(args, "--cache-type-k");
            remove_option_pairs(args, "--cache-type-v");
        }
        if (k >= 1) {
            fprintf(stderr, "Retrying with %d GPU layers (attempt %d/%d)%s...\n", ladder[k], k + 1, n,
                    last ? " [CPU-only]" : "");
        }

        // Another program may have taken the port since it was drawn.
        if (!port_free(state.port)) {
            state.port = pick_engine_port();
            set_arg_value(args, "--port", std::to_string(state.port));
        }

        // A hidden child: no terminal input or output.
        vantrel_common::child_options opts    = model_opts;
        const int                     null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        opts.stdin_fd = opts.stdout_fd = opts.stderr_fd = null_fd;
        if (state.graph_reuse_disabled) {
            opts.env_set.emplace_back("LLAMA_GRAPH_REUSE_DISABLE", "1");
        }
        vantrel_common::child_process child = vantrel_common::child_spawner::shared().start(args, opts);
        if (null_fd >= 0) {
            ::close(null_fd);
        }
        if (!child.started()) {
            continue;
        }
        state.process   = std::move(child);
        state.running   = true;
        state.child_pid = state.process.pid();
        ++state.generation;
        state.in_flight = 0;
        watch_child(state);
        if (state.stopping) {
            stop_engine_child(state);  // the daemon began to stop during the start
            break;
        }

        const readiness r = wait_ready(state, readiness_seconds(plan, last));
        if (r == readiness::ready) {
            fprintf(stderr, "Model ready: %s (%d GPU layers)\n", state.model_name.c_str(), ladder[k]);
            on_failure.ready = true;
            list_child(state);
            {
                // Every request waiting now, for this model, is served by it
                // before the next swap.
                std::lock_guard<std::mutex> q(state.queue_lock);
                state.served_below = state.next_ticket;
            }
            if (lease) {
                lease->take(state);
            }
            return true;
        }
        stop_engine_child(state);
        if (r == readiness::port_taken && port_retries < 5) {
            // Not the engine's failure: the same attempt again on another port.
            ++port_retries;
            state.port = pick_engine_port();
            set_arg_value(args, "--port", std::to_string(state.port));
            --k;
        }
    }
    fprintf(stderr, "Model load failed after %d attempts: %s\n", n, name.c_str());
    return false;
}

}  // namespace

bool ensure_backend_path(daemon_state & state, const std::string & name, const std::string & path,
                         engine_lease * lease) {
    return start_backend(state, name, path, lease, nullptr);
}

bool ensure_backend_again(daemon_state & state, const std::string & name, const std::string & path,
                          uint64_t failed_generation, engine_lease & lease) {
    return start_backend(state, name, path, &lease, &failed_generation);
}

int cmd_serve(const std::string & model, int port, int n_gpu_layers, int offload_budget, bool n_gpu_layers_given,
              bool quiet, int ctx_extended, bool model_path_in_environment) {
    const std::string path = resolve_model_path(model);
    if (path.empty()) {
        fprintf(stderr, "Model not found: %s\n", model.c_str());
        return 2;
    }
    ggml_backend_load_all();
    const orvex_hw_plan plan = orvex_hw_plan_create(path.c_str(), n_gpu_layers_given ? n_gpu_layers : -1);
    if (!quiet) {
        orvex_hw_plan_print(&plan);
    }
    const std::string exe = engine_path();
    if (!file_exists(exe)) {
        fprintf(stderr, "Error: vantrel not found at %s\n", exe.c_str());
        fprintf(stderr,
                "Build it with pelloq (cmake --build <build folder> --target pelloq places the vantrel launcher "
                "beside pelloq; it runs llama.cpp's llama-server).\n");
        return 3;
    }

    vantrel_common::child_options opts;
    std::vector<std::string>      args =
        engine_args(exe, path, model_path_in_environment, opts,
                    { "--port", std::to_string(port), "-ngl", std::to_string(plan.n_gpu_layers), "--ctx-size",
                      std::to_string(plan.n_ctx < 1 ? 4096 : plan.n_ctx), "--flash-attn", "auto" });
    if ((plan.offload_budget >= 1 || offload_budget >= 1) && plan.strategy != 0 && offload_flags.cpu_moe_mode) {
        args.push_back("--override-tensor");
        args.push_back(k_expert_override);
    }
    push_cache_type_args(args, plan);
    args.push_back("--log-disable");
    if (ctx_extended >= 1) {
        args.push_back("--ctx-extended");
        args.push_back(std::to_string(ctx_extended));
    }
    args.push_back("--mode");
    args.push_back(offload_flags.cpu_moe_mode ? "offload" : "standard");
    args.push_back("--host");
    args.push_back("127.0.0.1");

    fprintf(stderr, "Starting server: %s on port %d\n", model.c_str(), port);
    fprintf(stderr, "  API: http://127.0.0.1:%d/v1/chat/completions\n", port);
    fprintf(stderr, "Loading model...\n");
    fprintf(stderr, "\n");

    const std::vector<int> ladder = serve_gpu_ladder(plan.n_gpu_layers, layer_count(plan));
    const int              n      = (int) ladder.size();
    int                    status = 1;
    for (int k = 0; k < n; ++k) {
        set_arg_value(args, "-ngl", std::to_string(ladder[k]));
        if (k >= 2) {
            set_arg_value(args, "--ctx-size", k == 4 ? "512" : "2048");
        }
        if (k >= 1) {
            fprintf(stderr, "\n[pelloq] Previous attempt failed. Trying %d GPU layers (attempt %d/%d)...\n\n",
                    ladder[k], k + 1, n);
        }
        fflush(stdout);
        fflush(stderr);
        // The engine runs in the foreground on this thread, with pelloq's
        // terminal; it ends with pelloq (an interrupt ends both).
        vantrel_common::child_process child;
        if (!child.start(args, opts)) {
            fprintf(stderr, "Error: could not start %s: %s\n", exe.c_str(), child.error().c_str());
            status = 127;
        } else {
            status = child.wait().status();
        }
        if (status == 0) {
            return 0;
        }
    }
    fprintf(stderr, "\n[pelloq] All GPU levels failed. Server could not start.\n");
    return status;
}
