// Thread counts read from /proc, for the tests of process-count limits.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

// Threads of one user id on the whole system, as RLIMIT_NPROC counts them.
inline int threads_of_user(uid_t uid) {
    int   n   = 0;
    DIR * dir = ::opendir("/proc");
    if (!dir) {
        return -1;
    }
    while (dirent * e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        std::ifstream in(std::string("/proc/") + e->d_name + "/status");
        std::string   line;
        bool          mine = false;
        while (std::getline(in, line)) {
            if (line.rfind("Uid:", 0) == 0) {
                mine = std::stoul(line.substr(4)) == uid;
            } else if (mine && line.rfind("Threads:", 0) == 0) {
                n += std::stoi(line.substr(8));
            }
        }
    }
    ::closedir(dir);
    return n;
}

// Threads of one process.
inline int threads_of_process(pid_t pid) {
    int   n   = 0;
    DIR * dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) {
        return -1;
    }
    while (dirent * e = ::readdir(dir)) {
        n += e->d_name[0] != '.';
    }
    ::closedir(dir);
    return n;
}
