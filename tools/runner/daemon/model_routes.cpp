// The daemon's model-management routes: show, pull (local check), delete, copy.
#include "daemon_routes.h"
#include "json_escape.h"
#include "model_files.h"
#include "model_path.h"
#include "request_json.h"
#include "request_name.h"
#include "utf8_text.h"

#include "gguf.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// True when path lies strictly inside dir (both made absolute and lexically
// normal, compared component by component).
bool strictly_inside(const std::string & dir, const std::string & path) {
    std::error_code ec;
    const fs::path  d = fs::absolute(dir, ec).lexically_normal();
    const fs::path  p = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        return false;
    }
    auto   di = d.begin(), pi = p.begin();
    size_t n_d = 0;
    for (; di != d.end(); ++di, ++pi, ++n_d) {
        if (di->empty() && std::next(di) == d.end()) {
            break;  // a trailing separator of the folder
        }
        if (pi == p.end() || *di != *pi) {
            return false;
        }
    }
    return pi != p.end() && !pi->empty();
}

// Reads the members a management route uses from the body; answers 400
// (false then) when the body is no JSON object.
bool read_body(const httplib::Request & req, std::initializer_list<const char *> keep, request_members & out,
               httplib::Response & res) {
    const std::string why = read_request_members(req.body, keep, out);
    if (!why.empty()) {
        answer(res, 400, "{\"error\":\"" + json_escape(why) + "\"}");
        return false;
    }
    return true;
}

// The model a management request names: its "name" member, or the "model"
// member that current Ollama clients send in its place. Either must be a
// string when given (error set otherwise).
std::string requested_name(const request_members & body, std::string & error) {
    std::string name = string_member(body, "name", error);
    return name.empty() && error.empty() ? string_member(body, "model", error) : name;
}

// Answers 400 with a member's type error; true then.
bool member_error(const std::string & error, httplib::Response & res) {
    if (error.empty()) {
        return false;
    }
    answer(res, 400, "{\"error\":\"" + json_escape(error) + "\"}");
    return true;
}

// Takes the models folder's lock for a request that changes its names.
// Answers 503 (false then) when it cannot be had; a folder that does not
// exist has no names to protect and is no failure.
bool lock_folder(const std::string & dir, models_folder_lock & lock, httplib::Response & res) {
    const std::error_code ec = lock_models_folder(dir, lock);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        answer(res, 503, "{\"error\":\"" + json_escape(models_lock_failure(dir, ec, false)) + "\"}");
        return false;
    }
    return true;
}

// Answers 400 when a name the request gives is refused outright (not UTF-8,
// too long); true then.
bool refused_name(const std::string & name, httplib::Response & res) {
    if (const char * why = request_name_refusal(name)) {
        answer(res, 400, std::string("{\"error\":\"") + why + "\"}");
        return true;
    }
    return false;
}

// The model a show, pull or delete request names ("name", else "model"):
// false after answering 400 for a body that is no JSON object, a member of
// another type, a name the routes refuse, or (when `required`) no name.
bool read_requested_name(const httplib::Request & req, httplib::Response & res, bool required, std::string & name) {
    request_members body;
    if (!read_body(req, { "name", "model" }, body, res)) {
        return false;
    }
    std::string error;
    name = requested_name(body, error);
    if (member_error(error, res)) {
        return false;
    }
    if (required && name.empty()) {
        answer(res, 400, "{\"error\":\"name required\"}");
        return false;
    }
    return !refused_name(name, res);
}

// Names for an error text, each as valid UTF-8, joined by ", " (at most
// model_name_list's count of them).
std::string name_list(const std::vector<std::string> & names) {
    std::vector<std::string> repaired;
    for (const std::string & n : names) {
        repaired.push_back(utf8_repaired(n));
    }
    return model_name_list(repaired);
}

// Answers 400 when the name only begins several model files and names none
// of them in full (which ones, and that the client must choose); true then.
bool several_models(const std::string & name, const model_lookup & found, const char * action,
                    httplib::Response & res) {
    if (found.several.empty()) {
        return false;
    }
    answer(res, 400, several_models_answer(name, found.several, action));
    return true;
}

}  // namespace

std::string several_models_answer(const std::string & name, const std::vector<std::string> & names,
                                  const char * action) {
    return "{\"error\":\"'" + json_escape(utf8_repaired(name)) + "' matches more than one model (" +
           json_escape(name_list(names)) + "): name the one to " + action + " in full\"}";
}

const char * model_file_problem(const std::string & path, model_check upto, bool * missing) {
    if (missing) {
        *missing = false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (missing) {
            *missing = true;
        }
        return "its file is missing (a link that leads nowhere)";
    }
    if (!S_ISREG(st.st_mode)) {
        return "its file is no regular file";
    }
    // One open for the rest (a pipe or device put there since is never
    // waited on): the file itself, then its magic.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return "its file cannot be opened";
    }
    char       magic[4] = {};
    const bool regular  = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool gguf =
        regular && upto != model_check::presence && read(fd, magic, 4) == 4 && memcmp(magic, "GGUF", 4) == 0;
    close(fd);
    if (!regular) {
        return "its file is no regular file";
    }
    if (st.st_size == 0) {
        return "its file is empty";
    }
    if (upto == model_check::presence) {
        return nullptr;
    }
    if (!gguf) {
        return "its file is not a GGUF model";
    }
    if (upto == model_check::header) {
        gguf_init_params params = { /*no_alloc =*/true, /*ctx =*/nullptr };
        gguf_context *   ctx    = gguf_init_from_file(path.c_str(), params);
        if (!ctx) {
            return "its GGUF header cannot be read (the file is cut short or damaged)";
        }
        gguf_free(ctx);
    }
    return nullptr;
}

void handle_show(daemon_state & state, const httplib::Request & req, httplib::Response & res) {
    std::string name;
    if (!read_requested_name(req, res, false, name)) {
        return;
    }
    if (name.empty()) {
        // The model that runs now, read without waiting for a start.
        std::string running, running_path;
        if (listed_engine_child(state, running, running_path)) {
            name = running;
        }
    }
    const model_lookup found = look_up_request_model(name);
    if (several_models(name, found, "show", res)) {
        return;
    }
    const std::string & path = found.path;
    if (path.empty()) {
        answer(res, 404, "{\"error\":\"model not found: " + json_escape(name) + "\"}");
        return;
    }
    std::string shown = name;
    if (shown.empty()) {
        const size_t slash = path.find_last_of("/\\");
        shown              = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    // A file that `pelloq show` cannot read is described by what is wrong
    // with it, not as a model.
    bool missing = false;
    if (const char * why = model_file_problem(path, model_check::header, &missing)) {
        answer(res, missing ? 404 : 500,
               "{\"error\":\"" + std::string(missing ? "model not found: " : "failed to read GGUF: ") +
                   json_escape(shown) + ": " + why + "\"}");
        return;
    }
    std::error_code ec;
    uintmax_t       size = fs::file_size(path, ec);
    if (ec) {
        size = 0;
    }
    answer(res, 200,
           "{\"modelfile\":\"FROM " + json_escape(shown) +
               "\",\"parameters\":\"\",\"template\":\"\",\"details\":{\"format\":\"gguf\",\"family\":\"unknown\","
               "\"parameter_size\":\"" +
               std::to_string((uint64_t) size / 1048576) +
               "MB\",\"quantization_level\":\"unknown\"},\"model_info\":{\"general.file_size\":" +
               std::to_string((uint64_t) size) + "}}");
}

void handle_pull(const httplib::Request & req, httplib::Response & res) {
    std::string name;
    if (!read_requested_name(req, res, true, name)) {
        return;
    }
    const model_lookup found = look_up_request_model(name);
    if (several_models(name, found, "pull", res)) {
        return;
    }
    if (!found.path.empty()) {
        answer(res, 200, "{\"status\":\"success\",\"digest\":\"local\"}");
        return;
    }
    answer(res, 404,
           "{\"error\":\"model not available locally. Use 'pelloq pull " + json_escape(name) + "' from CLI.\"}");
}

void handle_delete(daemon_state & state, const httplib::Request & req, httplib::Response & res) {
    std::string name;
    if (!read_requested_name(req, res, true, name)) {
        return;
    }
    const std::string  dir = get_models_dir();
    models_folder_lock lock;
    if (!lock_folder(dir, lock, res)) {
        return;
    }
    // Only what is named in full is removed: a model, or a link of exactly
    // that name (whatever it leads to). A name that only begins other
    // models removes nothing and says which ones it begins.
    const bool        plain = request_model_name_ok(name);
    const std::string path  = plain ? models_folder_entry(dir, name) : std::string();
    if (path.empty()) {
        const std::vector<std::string> starting =
            plain ? model_names_starting_with(dir, name) : std::vector<std::string>();
        if (!starting.empty()) {
            answer(res, 404,
                   "{\"error\":\"model not found: '" + json_escape(name) +
                       "' is not the full name of a model; models whose names begin with it: " +
                       json_escape(name_list(starting)) + "\"}");
            return;
        }
        const std::string elsewhere = resolve_request_model_path(name);
        if (!elsewhere.empty() && !strictly_inside(dir, elsewhere)) {
            answer(res, 403, "{\"error\":\"can only delete models in " + json_escape(dir) + "\"}");
            return;
        }
        answer(res, 404, "{\"error\":\"model not found\"}");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(state.lock);
        if (state.running && name == state.model_name) {
            stop_engine_child(state);
        }
    }
    // Other names of the folder that reach this entry keep what they reach.
    std::string           kept_as;
    const std::error_code ec = remove_model_name(dir, path, kept_as);
    if (ec) {
        answer(res, 500, "{\"error\":\"failed to delete: " + json_escape(ec.message()) + "\"}");
        return;
    }
    res.status = 200;
}

void handle_copy(const httplib::Request & req, httplib::Response & res) {
    request_members body;
    if (!read_body(req, { "source", "destination" }, body, res)) {
        return;
    }
    std::string       error;
    const std::string source      = string_member(body, "source", error);
    const std::string destination = string_member(body, "destination", error);
    if (member_error(error, res)) {
        return;
    }
    if (source.empty() || destination.empty()) {
        answer(res, 400, "{\"error\":\"source and destination required\"}");
        return;
    }
    if (refused_name(source, res)) {
        return;
    }
    if (const char * why = request_name_refusal(destination)) {
        answer(res, 400, std::string("{\"error\":\"destination ") + why + "\"}");
        return;
    }
    // From the source's resolution to the new name, the folder's names stay
    // as this request sees them.
    const std::string  dir = get_models_dir();
    models_folder_lock lock;
    if (!lock_folder(dir, lock, res)) {
        return;
    }
    const model_lookup found = look_up_request_model(source);
    if (several_models(source, found, "copy", res)) {
        return;
    }
    const std::string & src = found.path;
    // A link whose target is gone names no model to copy.
    struct stat src_st;
    if (src.empty() || stat(src.c_str(), &src_st) != 0 || !S_ISREG(src_st.st_mode)) {
        answer(res, 404, "{\"error\":\"source model not found\"}");
        return;
    }
    // The new name is a file directly inside the models folder.
    if (!request_model_name_ok(destination)) {
        answer(res, 400, "{\"error\":\"destination must be a plain model name\"}");
        return;
    }
    const std::string file = destination + ".gguf";
    if (file.size() > NAME_MAX) {
        answer(res, 400, "{\"error\":\"destination name too long\"}");
        return;
    }
    const std::string dest = dir + "/" + file;
    // What is there already: a model (the same or another one) is left as
    // it was; a link that leads to no model (its target gone, a loop, a
    // folder, a file that is no GGUF model) is replaced by the copy; any
    // other entry (a folder, a pipe, a file that is no model) is refused.
    // (Only a file or a link is opened to look: the source is a regular
    // file, so no other entry is the same file.)
    auto        model_at_dest = [&] { return same_model_file(src, dest) || is_gguf_file(dest); };
    bool        replace       = false;
    struct stat st;
    if (lstat(dest.c_str(), &st) == 0) {
        if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && model_at_dest()) {
            res.status = 200;
            return;
        }
        if (!S_ISLNK(st.st_mode)) {
            answer(res, 400, "{\"error\":\"destination exists and is not a model file\"}");
            return;
        }
        replace = true;
    }
    std::error_code ec = add_model_name(dir, src, dest, replace);
    if (ec == std::errc::filename_too_long) {
        answer(res, 400, "{\"error\":\"destination name too long\"}");
        return;
    }
    // Only an existing destination is "made meanwhile" (by something that
    // does not take the lock), and only a model there makes it a success.
    if (ec == std::errc::file_exists && model_at_dest()) {
        ec.clear();
    } else if (ec == std::errc::file_exists) {
        answer(res, 409, "{\"error\":\"copy failed: the destination was made meanwhile and is no model\"}");
        return;
    }
    if (ec) {
        answer(res, 500, "{\"error\":\"copy failed: " + json_escape(ec.message()) + "\"}");
        return;
    }
    // A copy that is answered 200 leaves a name that reaches the bytes.
    struct stat made;
    if (stat(dest.c_str(), &made) != 0 || !S_ISREG(made.st_mode)) {
        answer(res, 500, "{\"error\":\"copy failed: the new name leads to no model\"}");
        return;
    }
    res.status = 200;
}
