/*
 * Runs the current test binary again for a single gtest test and reports how it went.
 * run_child_test() builds the child's environment, sends stdout and stderr into two temporary
 * files, waits, and returns the files' text with the exit code. Files rather than pipes let the
 * parent simply wait, since a child that prints a lot cannot block on a full pipe. The marker
 * variable added for the child is what in_child() looks for.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char ** environ;

namespace {

std::string slurp(const std::string & path) {
    std::ifstream     f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

bool in_child() {
    return std::getenv("VANTREL_INTEL_CHILD") != nullptr;
}

// An exit code of 0 is not enough: gtest also exits 0 when the test skips itself, so the report
// text is checked too.
bool child_result::passed() const {
    return exit_code == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos &&
           out.find("SKIPPED") == std::string::npos;
}

size_t count_of(const std::string & hay, const std::string & needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size()))
        ++n;
    return n;
}

child_result run_child_test(const std::string &                                      test_name,
                            const std::vector<std::pair<std::string, std::string>> & env) {
    child_result r;
    char         out_tmpl[] = "/tmp/intel-child-out-XXXXXX";
    char         err_tmpl[] = "/tmp/intel-child-err-XXXXXX";
    const int    out_fd     = mkstemp(out_tmpl);
    const int    err_fd     = mkstemp(err_tmpl);
    if (out_fd < 0 || err_fd < 0)
        return r;

    // The child's environment: ours without the ORVEX_ switches, then `env`.
    std::vector<std::string> vars;
    for (char ** e = environ; *e; ++e)
        if (std::strncmp(*e, "ORVEX_", 6) != 0)
            vars.emplace_back(*e);
    vars.emplace_back("VANTREL_INTEL_CHILD=1");
    for (const auto & [k, v] : env)
        vars.push_back(k + "=" + v);
    // These pointers lead into `vars`, which must not change before the execve().
    std::vector<char *> envp;
    for (auto & v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test_name;
    std::string exe    = "/proc/self/exe";
    char *      argv[] = { exe.data(), filter.data(), nullptr };

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execve("/proc/self/exe", argv, envp.data());
        // Reached only if execve() failed; _exit() leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    int status = 0;
    // A child killed by a signal keeps exit_code at -1, so passed() is false.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    r.out = slurp(out_tmpl);
    r.err = slurp(err_tmpl);
    unlink(out_tmpl);
    unlink(err_tmpl);
    return r;
}
