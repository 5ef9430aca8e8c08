// Hand-over of the whole run to the sibling engine `vantrel-latest` for
// models this engine cannot run: architectures the inference library does not
// know, and Hadamard-folded weights ("prism.hadamard.version").
//
// The sibling is looked for beside this program, started with a rewritten
// command line (an argument vector, no shell), tied to this process so that it
// ends with it, and waited for; this process then exits with its exit code.
#pragma once

#include "env_rules.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace quellix {

// What a model file's metadata says about who can run it.
struct gguf_probe {
    bool        opened = false;      // the file opened as GGUF
    std::string arch;                // "general.architecture" (empty when absent or not a string)
    bool        hadamard   = false;  // "prism.hadamard.version" present
    int64_t     vocab_size = -1;     // "<arch>.vocab_size" as u32, else -1
    bool        has_mtp    = false;  // "<arch>.nextn_predict_layers" as u32, not 0
};

gguf_probe probe_gguf(const std::string & path);

// True when some string of `args` equals one of `names` exactly.
bool args_contain_any(const std::vector<std::string> & args, std::initializer_list<const char *> names);

// The first "dflash" drafter (sorted by path) among the other .gguf files of
// the model's folder whose vocabulary matches (any vocabulary when vocab_size
// is 0 or less). Sets spec_type to "draft-dspark" when the drafter has a
// tensor whose name contains "markov", else "draft-dflash"; leaves it alone
// and returns "" when there is none.
std::string find_dflash_drafter(const std::string & model_path, int64_t vocab_size, std::string & spec_type);

// The decision for one start-up.
struct relay_plan {
    enum class action {
        stay,    // this process serves the model
        refuse,  // a message was printed; exit with exit_code
        relay,   // start args[0] with args
    };
    action                                           what      = action::stay;
    int                                              exit_code = 1;
    bool                                             hadamard  = false;  // a failed start then refuses too
    std::vector<std::string>                         args;               // args[0] is the sibling's path
    std::vector<std::pair<std::string, std::string>> env_set;            // variables the sibling gets on top of ours
};

// Folder of the program: the text before the last '/' of its path, "." when
// there is none. The program's path comes from /proc/self/exe, else argv0.
std::string program_folder(const char * argv0);

// Decides and, for a relay, builds the sibling's command line. `argv` is the
// process's argument vector (argv[0] the program), `folder` the program's
// folder. Prints the messages of the decision ("[latest] ..." lines) to
// standard error, the relay line with the value of --api-key masked.
relay_plan plan_relay(const std::string & model_path, const std::vector<std::string> & argv, const std::string & folder,
                      const env_rules::lookup_fn & env = env_rules::process_lookup);

// Starts the sibling, forwards SIGINT, SIGTERM and SIGHUP to it while
// waiting, and returns its exit status (128 + signal when a signal ended
// it). -1 when it could not be started (a message was printed).
int run_relay(const relay_plan & plan);

// Called once by main before anything is loaded. Returns when this process is
// to serve the model; otherwise the process ends here with the sibling's exit
// code (or 1 for a refusal).
void maybe_relay_to_latest(const std::string & model_path, int argc, char ** argv);

// The relay line's text: the arguments joined by single spaces, the value
// after "--api-key" replaced by "***".
std::string relay_log_line(const std::vector<std::string> & args);

}  // namespace quellix
