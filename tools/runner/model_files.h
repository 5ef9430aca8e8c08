// Names of the models folder as files: a second name for a model, and the
// removal of one name. Several names may share one model's bytes (hard
// links of one file, or links to a file of the folder); removing a name
// never takes bytes from a name that remains: when other names of the
// folder still lead to the file, the file stays, under one of them.
//
// Used by the daemon's copy and delete routes and by `pelloq rm`, each on
// entries it has already resolved inside the models folder.
//
// Threads: any; the functions keep no state. Two processes (or two requests)
// changing the same names at once are not ordered against each other: each
// step is a single rename, link or unlink, so a name is always either the
// old entry or the new one, never half of one.
#pragma once

#include <string>
#include <system_error>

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
// no model); the new entry is made beside it and renamed over it, so the
// link is never written through. Otherwise dest must not exist
// (std::errc::file_exists when it appeared meanwhile).
std::error_code add_model_name(const std::string & dir, const std::string & src, const std::string & dest,
                               bool replace);

// Removes the entry path of the models folder dir (a link itself, never its
// target). When other entries of dir are links that lead to path, the file
// is not lost: a hard link of it in dir takes over (the links are pointed at
// it), else it moves onto the first of those links (by name), and the other
// links are pointed at its new name. kept_as receives that file name ("" when
// no other name needed the file). A missing entry is no error.
std::error_code remove_model_name(const std::string & dir, const std::string & path, std::string & kept_as);
