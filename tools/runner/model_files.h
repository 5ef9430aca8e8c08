// Names of the models folder as files: the folder's lock, a second name for
// a model, and the removal of one name. Several names may share one model's
// bytes (hard links of one file, links to a file of the folder, chains of
// links that pass through other folders); removing a name never takes bytes
// from a name that remains: every other name of the folder that reached the
// bytes before still reaches them afterwards.
//
// Used by the daemon's copy and delete routes and by `pelloq rm`, each on
// entries it resolves inside the models folder while it holds the folder's
// lock.
//
// The lock: one exclusive flock on the file ".pelloq.lock" of the models
// folder (no listing takes it for a model: it does not end in ".gguf"). Every
// operation that adds, moves or removes a name of the folder holds it from
// the resolution of the names it acts on to its last rename or removal, so
// that the daemon's requests, a second daemon and the commands are ordered
// against each other: an operation sees the names as the previous one left
// them. Waits are bounded (models_lock_wait()); a caller that cannot get the
// lock says so (the daemon: 503; a command: a message and exit 1).
//
// Threads: any. The lock also orders the threads of one process (a process-
// wide mutex taken before the flock); it is not re-entrant: a thread that
// holds it must not ask for it again. The other functions keep no state.
#pragma once

#include <chrono>
#include <string>
#include <system_error>

// ---- the folder's lock ------------------------------------------------------
// The lock file's name inside the models folder.
inline constexpr const char * k_models_lock_file = ".pelloq.lock";

// How long a caller waits for the lock: 30 s unless a test set another bound.
std::chrono::milliseconds models_lock_wait();
void                      set_models_lock_wait(std::chrono::milliseconds wait);

// A held lock of one models folder; released by release() or the destructor,
// on the thread that took it (the process-wide mutex it holds belongs to that
// thread): neither copied nor moved.
class models_folder_lock {
  public:
    models_folder_lock() = default;
    ~models_folder_lock() { release(); }
    models_folder_lock(models_folder_lock &&)                  = delete;
    models_folder_lock & operator=(models_folder_lock &&)      = delete;
    models_folder_lock(const models_folder_lock &)             = delete;
    models_folder_lock & operator=(const models_folder_lock &) = delete;

    void release();

  private:
    friend std::error_code lock_models_folder(const std::string &, models_folder_lock &, std::chrono::milliseconds);
    int                    fd_ = -1;
};

// Takes the lock of the models folder dir into `out`, waiting at most `wait`.
// Errors: std::errc::no_such_file_or_directory when dir does not exist (there
// is no name to protect: callers go on without the lock); std::errc::timed_out
// when another holder kept it for the whole wait; another error when the lock
// file cannot be opened (a folder that is not writable, a lock file that is no
// regular file). The lock file is opened without following a link and closed
// on exec, so no child program inherits the lock.
std::error_code lock_models_folder(const std::string & dir, models_folder_lock & out,
                                   std::chrono::milliseconds wait = models_lock_wait());

// The message that says the lock could not be had (for a 503 or a command's
// error line): what went wrong, and the folder's lock file by its path when
// show_path (a command's line; answers to requests never show a path).
std::string models_lock_failure(const std::string & dir, const std::error_code & ec, bool show_path = true);

// ---- files ------------------------------------------------------------------
// True when path (links followed) is a regular file that begins with the
// GGUF magic. Opens without blocking, so a pipe or device is never waited on.
bool is_gguf_file(const std::string & path);

// True when the two paths lead (links followed) to the same file.
bool same_model_file(const std::string & a, const std::string & b);

// Makes dest, a path directly inside the models folder dir, another name for
// the model at src:
//   - src inside dir and a link: a link with the same target (a copy of the
//     link, so it does not depend on src's name);
//   - src inside dir and a regular file: a hard link to it, or, where the
//     file system has none, a copy of its bytes;
//   - src outside dir (the extra folders, the Ollama store): a link to its
//     absolute path (nothing in dir may remove such a file).
// replace: dest exists and is replaced (a link that is broken or leads to
// no model); the new entry is made beside it under a temporary name and
// renamed over it, so the link is never written through. Otherwise dest
// must not exist (std::errc::file_exists when it does: made meanwhile by
// something that does not take the lock). Temporary names are
// ".pelloq-<what>-<pid>-<n>.tmp", each created exclusively: a name that
// exists already (left by a process that died) is passed over for the next.
// The caller holds the folder's lock.
std::error_code add_model_name(const std::string & dir, const std::string & src, const std::string & dest,
                               bool replace);

// Removes the entry path of the models folder dir (a link itself, never its
// target). Every other *.gguf name of dir whose chain of links passes
// through this entry (followed to its end, through any folder) keeps what
// it reached: when a hard link of the entry is in dir, those names are
// pointed at it; otherwise the entry moves onto the first of them (by name)
// and the others are pointed at its new name. kept_as receives that name
// ("" when no other name needed the entry). A missing entry is no error. The
// caller holds the folder's lock.
std::error_code remove_model_name(const std::string & dir, const std::string & path, std::string & kept_as);

// A new temporary name of dir for `what` (each call gives another one, in the
// order add_model_name tries them): ".pelloq-<what>-<pid>-<n>.tmp".
std::string next_temporary_name(const std::string & dir, const char * what);

// Removes the temporary names (".pelloq-<what>-<pid>-<n>.tmp") of dir left
// by processes that are gone, and those of this process's own id (left by an
// earlier process that had it: this one has made none yet when it calls
// this). Takes the folder's lock for the walk; returns how many it removed.
int remove_stale_temporaries(const std::string & dir);
