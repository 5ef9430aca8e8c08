// pelloq pull from a fake hub on 127.0.0.1: for each file size, a few pulls
// into a fresh download cache, each timed from start to exit, with the pull
// process's peak resident memory (wait4's ru_maxrss). The fake serves the
// file from memory in this process, so the figure is bounded by the loopback
// transfer and the writes to the cache's disk.
//
//   bench-pull [--sizes-mb 20,200] [--runs 3] [--dir /path/on/the/disk/to/measure]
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

run_figures run_pull(const std::string & home, const std::string & cache, const std::string & origin,
                     const std::string & repo) {
    const std::vector<std::string> env_s = {"HOME=" + home, "PATH=/usr/bin:/bin", "MODEL_ENDPOINT=" + origin,
                                            "LLAMA_CACHE=" + cache, "PELLOQ_CATALOG_HOST=" + origin};
    const std::vector<std::string> argv_s = {PELLOQ_EXE, "pull", repo};
    std::vector<char *>            argv, envp;
    for (const auto & s : argv_s) argv.push_back(const_cast<char *>(s.c_str()));
    for (const auto & s : env_s) envp.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const auto  t0  = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    run_figures   f;
    int           status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    f.seconds   = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.maxrss_kb = ru.ru_maxrss;
    f.status    = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return f;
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
    std::vector<int> sizes_mb = {20, 200};
    int              runs     = 3;
    std::string      dir      = fs::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--sizes-mb")) {
            sizes_mb = parse_list(argv[i + 1]);
        } else if (!strcmp(argv[i], "--runs")) {
            runs = std::max(1, atoi(argv[i + 1]));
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
    }
    return 0;
}
