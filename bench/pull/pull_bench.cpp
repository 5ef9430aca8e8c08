// pelloq pull from a fake hub on 127.0.0.1: for each file size, a few pulls
// into a fresh download cache, each timed from start to exit, with the pull
// process's peak resident memory (wait4's ru_maxrss). The fake serves the
// file from memory in this process, so the figure is bounded by the loopback
// transfer and the writes to the cache's disk.
//
//   bench-pull [--sizes-mb 20,200] [--runs 3] [--dir /path/on/the/disk/to/measure]
//   bench-pull --serve <seconds> [--sizes-mb 20]   (keeps the fake up for pulls by hand:
//              MODEL_ENDPOINT=<printed origin> pelloq pull bench/Size20-GGUF)
#include "fake_hub.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct run_figures {
    double seconds   = 0;
    long   maxrss_kb = 0;
    int    status    = -1;
};

// The pull process is started by a small launcher (this program again, with
// --launch): a child forked straight from here would count the pages of the
// served file in its peak memory until its exec.
int launch(char ** argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        execv(argv[0], argv);
        _exit(127);
    }
    int           status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    dprintf(3, "%ld %d\n", ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

run_figures run_pull(const std::string & home, const std::string & cache, const std::string & origin,
                     const std::string & repo) {
    const std::vector<std::string> env_s  = { "HOME=" + home, "PATH=/usr/bin:/bin", "MODEL_ENDPOINT=" + origin,
                                              "LLAMA_CACHE=" + cache, "PELLOQ_CATALOG_HOST=" + origin };
    const std::vector<std::string> argv_s = { "/proc/self/exe", "--launch", PELLOQ_EXE, "pull", repo };
    std::vector<char *>            argv, envp;
    for (const auto & s : argv_s)
        argv.push_back(const_cast<char *>(s.c_str()));
    for (const auto & s : env_s)
        envp.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    const auto  t0  = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 3);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    char    buf[64] = {};
    ssize_t n       = read(fds[0], buf, sizeof(buf) - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run_figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (n > 0) {
        sscanf(buf, "%ld %d", &f.maxrss_kb, &f.status);
    }
    return f;
}

// The same transfer without pelloq: one GET through the HTTP library into a
// file, the ceiling that loopback and disk give on this machine.
double reference_get(const std::string & origin, const std::string & repo, const std::string & file) {
    httplib::Client cli(origin);
    // The tree's commit is what the fake serves under /resolve/.
    auto refs = cli.Get("/api/models/" + repo + "/refs");
    if (!refs || refs->status != 200) {
        return -1;
    }
    const size_t      at     = refs->body.find("targetCommit\":\"");
    const std::string commit = refs->body.substr(at + 15, 40);
    const auto        t0     = std::chrono::steady_clock::now();
    FILE *            out    = fopen(file.c_str(), "wb");
    if (!out) {
        return -1;
    }
    auto res = cli.Get("/" + repo + "/resolve/" + commit + "/Size-Q4_K_M.gguf",
                       [&](const char * data, size_t len) { return fwrite(data, 1, len, out) == len; });
    fclose(out);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return res && res->status == 200 ? s : -1;
}

std::vector<int> parse_list(const char * s) {
    std::vector<int>  out;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');) {
        out.push_back(atoi(item.c_str()));
    }
    return out;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc > 2 && !strcmp(argv[1], "--launch")) {
        return launch(argv + 2);
    }
    std::vector<int> sizes_mb = { 20, 200 };
    int              runs     = 3;
    std::string      dir      = fs::temp_directory_path().string();
    int              serve_s  = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--sizes-mb")) {
            sizes_mb = parse_list(argv[i + 1]);
        } else if (!strcmp(argv[i], "--runs")) {
            runs = std::max(1, atoi(argv[i + 1]));
        } else if (!strcmp(argv[i], "--serve")) {
            serve_s = atoi(argv[i + 1]);
        } else if (!strcmp(argv[i], "--dir")) {
            dir = argv[i + 1];
        }
    }

    fakes::fake_hub hub;
    for (int mb : sizes_mb) {
        std::string bytes((size_t) mb << 20, '\0');
        memcpy(bytes.data(), "GGUF", 4);
        for (size_t i = 4; i < bytes.size(); ++i) {
            bytes[i] = (char) (i * 2654435761u >> 13);
        }
        hub.add_file("bench/Size" + std::to_string(mb) + "-GGUF", "Size-Q4_K_M.gguf",
                     std::make_shared<const std::string>(std::move(bytes)));
    }

    if (serve_s > 0) {
        printf("%s\n", hub.origin().c_str());
        fflush(stdout);
        sleep(serve_s);
        return 0;
    }

    printf("%8s %5s %10s %10s %12s\n", "size_MB", "run", "seconds", "MB/s", "peak_RSS_MB");
    for (int mb : sizes_mb) {
        for (int r = 0; r < runs; ++r) {
            const std::string work = dir + "/pelloq-bench-pull-" + std::to_string(getpid());
            fs::remove_all(work);
            fs::create_directories(work + "/home");
            const run_figures f =
                run_pull(work + "/home", work + "/cache", hub.origin(), "bench/Size" + std::to_string(mb) + "-GGUF");
            if (f.status != 0) {
                fprintf(stderr, "pull failed (status %d)\n", f.status);
                fs::remove_all(work);
                return 1;
            }
            printf("%8d %5d %10.3f %10.1f %12.1f\n", mb, r + 1, f.seconds, mb / f.seconds, f.maxrss_kb / 1024.0);
            fflush(stdout);
            fs::remove_all(work);
        }
        const std::string file = dir + "/pelloq-bench-pull-ref-" + std::to_string(getpid());
        for (int r = 0; r < runs; ++r) {
            const double s = reference_get(hub.origin(), "bench/Size" + std::to_string(mb) + "-GGUF", file);
            printf("%8d %5s %10.3f %10.1f %12s\n", mb, r == 0 ? "ref" : "", s, mb / s, "-");
            fs::remove(file);
        }
    }
    return 0;
}
