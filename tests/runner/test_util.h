// Temporary folders, environment overrides and child runs for the runner's
// tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &)                      = delete;
    temp_dir &          operator=(const temp_dir &) = delete;
    const std::string & path() const { return path_; }
    std::string         operator/(const std::string & rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) environment variables for its lifetime.
class env_override {
  public:
    explicit env_override(const std::map<std::string, std::optional<std::string>> & vars);
    ~env_override();
    env_override(const env_override &)             = delete;
    env_override & operator=(const env_override &) = delete;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// True while the process pid exists.
bool process_alive(int pid);

// A port of 127.0.0.1 that nothing listens at or has bound now (0 when none
// could be had).
int free_loopback_port();

// A socket listening at a port of 127.0.0.1 the system chose (SO_REUSEADDR
// set, as servers bind), and that port; -1 when none could be had.
int loopback_listener(int & port);

// Leaves a connection in TIME_WAIT on 127.0.0.1:port, as a server that
// closed a connection first leaves one: listens there (SO_REUSEADDR),
// connects, and closes the server's side before the client's. False when the
// port could not be bound (something listens there).
bool leave_time_wait(int port);

// The tensor kinds of every block of a llama-architecture model.
extern const std::vector<std::string> k_llama8_tensors;

void        make_dirs(const std::string & path);
void        write_text(const std::string & path, const std::string & text);
std::string read_text(const std::string & path);

struct run_result {
    int         status = -1;  // exit code; -1 when the child did not exit normally
    std::string out;
    std::string err;
    long        peak_rss_kb = 0;  // the child's largest resident size, KiB
};

// Runs exe with args in an environment made only of env, in the folder cwd,
// with standard input closed, on the one CPU the caller runs on; kills it
// after 60 seconds.
run_result run_program(const std::string & exe, const std::vector<std::string> & args,
                       const std::map<std::string, std::string> & env, const std::string & cwd);
// The same with input (when given) as its standard input.
run_result run_program_input(const std::string & exe, const std::vector<std::string> & args,
                             const std::map<std::string, std::string> & env, const std::string & cwd,
                             const std::optional<std::string> & input);
