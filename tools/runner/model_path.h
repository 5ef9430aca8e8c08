// Where pelloq keeps its models and how a typed model name becomes a file:
// an existing path, a file of the models folder (exact or by prefix), the
// PELLOQ_MODEL_DIR folder, the system model folders, or a model of the local
// Ollama store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Which of the two home variables is asked first.
enum class home_order { home_first, userprofile_first };
// The user's home folder: the first of $HOME and $USERPROFILE that is set
// (empty counts as set), in the given order; null when neither is.
const char * home_folder(home_order order);

// home_folder(home_first) (else ".") + "/.pelloq/models". Creates nothing.
std::string get_models_dir();

// What a name resolves to: the model file's path, or, when the name only
// begins several model files of the folder whose listing would supply it
// (and no file of that folder is named exactly after it), no path and those
// files' names without ".gguf", sorted. A name given in full is never taken
// for several. Otherwise as resolve_model_path.
struct model_lookup {
    std::string              path;
    std::vector<std::string> several;
};
model_lookup look_up_model(const std::string & name);

// Path of an existing model file for name, or "" when nothing was found (or
// the name is only the beginning of several models, see look_up_model).
// A name that is itself the path of an existing file or folder comes back
// as it stands; every other name is looked up inside the model folders and
// the Ollama store only, so a name with a path separator or ".." finds
// nothing there. Only regular files (or links to them) are taken as models;
// pipes, sockets, devices and folders named *.gguf are passed over.
// File-system errors outside the guarded folder listings reach the caller as
// std::filesystem::filesystem_error.
std::string resolve_model_path(const std::string & name);

// names joined by ", ", at most `shown` of them, then ", and N more".
std::string model_name_list(const std::vector<std::string> & names, size_t shown = 20);

// For commands: when `found` holds several models for name, prints
// "Error: 'NAME' matches more than one model (A, B): name the one to use in
// full" to standard error (texts escaped for the terminal) and returns true;
// false (nothing printed) otherwise.
bool report_several_models(const model_lookup & found, const std::string & name);

// True for a name that can be joined to a folder without leaving it: one
// without '/', '\\' or "..". Names from users that fail it name no model.
bool model_name_stays_inside(const std::string & name);

// True when the folder entry at path may be a model file: a regular file, a
// link to one, or a link whose target is gone (opening it then fails at
// once). False for folders, pipes, sockets, devices and links that loop.
// Never throws.
bool model_file_kind_ok(const std::string & path);

// dir + "/" + name + ".gguf" when that is a regular file (links followed),
// else "". Never throws.
std::string exact_model_file(const std::string & dir, const std::string & name);

// For what removes a name (the daemon's delete, `pelloq rm`): the entry
// dir + "/" + name + ".gguf" itself when it is a regular file or a link,
// whatever the link leads to (a dangling or looping link is removable as it
// stands); "" for anything else (none, a folder, a pipe). Links are not
// followed and no prefix is tried. Never throws.
std::string models_folder_entry(const std::string & dir, const std::string & name);

// The names (file names without ".gguf", sorted) of the entries of dir that
// the prefix rule picks for name (model_prefix_matches), but for name's own
// entry: what a refusal of a name that is only a prefix lists. Never throws.
std::vector<std::string> model_names_starting_with(const std::string & dir, const std::string & name);

// The entries of dir, in listing order, that the prefix rule picks for name
// and that may be model files (model_file_kind_ok). None when dir cannot be
// listed. Never throws.
std::vector<std::string> model_prefix_matches(const std::string & dir, const std::string & name);

// True when path opens, without blocking, as a regular file (links
// followed). Callers test it right before reading a model header so that a
// pipe or device named like a model never blocks them.
bool opens_as_regular_file(const std::string & path);

// Reads the whole file at path into text when it opens, without blocking, as
// a regular file (links followed) of at most max_bytes; a pipe or device is
// never waited on and an endless file is never read past the bound. On
// failure text is empty and why (when given) receives the reason: the
// system's message for an open or read error, "not a regular file", or
// "larger than N bytes". Never throws.
bool read_regular_file(const std::string & path, uint64_t max_bytes, std::string & text, std::string * why = nullptr);

// The prefix rule of folder listings: file_name begins with name, has at
// least 6 characters and ends in ".gguf" (all byte comparisons).
bool model_file_name_matches(const std::string & file_name, const std::string & name);

// System folders searched after PELLOQ_MODEL_DIR: "/data", "/data/models",
// "/models". Replaceable so that tests never look at the real ones.
std::vector<std::string> fixed_model_dirs();
void                     set_fixed_model_dirs(std::vector<std::string> dirs);

// ---- Ollama store -----------------------------------------------------------
// The folder the Ollama store names after its default public registry.
extern const char * const k_ollama_registry_host;

// home_folder(userprofile_first) + "/.ollama/models"; "" when neither is set.
// The one place the store is located: resolution and `list` both ask here.
std::string ollama_store_root();

// The store's folder of manifests of the default registry's library
// (ollama_store_root() + "/manifests/" + k_ollama_registry_host + "/library"),
// one folder per model holding one manifest per tag; "" without a store.
std::string ollama_library_dir();

// The digest ("sha256:" and 64 hex digits) of the model layer of a manifest
// text, found by a plain text scan; "" when the manifest names none or the
// digest has any other form.
std::string ollama_manifest_digest(const std::string & manifest);

// Largest manifest the store readers read (real ones are a few KB).
constexpr uint64_t k_ollama_manifest_max_bytes = 1ull << 20;

// The model file the store holds for model:tag: the blob its manifest (in
// ollama_library_dir()) names as the model layer. The manifest is read only
// when it is a regular file of at most k_ollama_manifest_max_bytes (a pipe,
// a device or an endless file answers at once), and the blob is taken when
// it is a regular file (links followed). "" otherwise, and why (when
// given) receives the reason in a few words. This is the store step of
// resolve_model_path, and what `list` asks about the store's entries.
// Never throws.
std::string ollama_model_blob(const std::string & model, const std::string & tag, std::string * why = nullptr);

// True for a model or tag name that stays inside its store folder (the rule
// of model_name_stays_inside).
bool ollama_name_part_ok(const std::string & part);
