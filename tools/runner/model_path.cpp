// Models folder and model-name resolution.
#include "model_path.h"

#include "json_scan.h"
#include "utf8_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

const char * const k_ollama_registry_host = "registry.ollama.ai";

namespace {

const char * const k_model_media_type = "application/vnd.ollama.image.model";

std::mutex & fixed_dirs_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string> & fixed_dirs_storage() {
    static std::vector<std::string> dirs = { "/data", "/data/models", "/models" };
    return dirs;
}

bool ends_with(const std::string & s, const char * suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The folder's file named name + ".gguf", else the one entry that passes the
// name rule and may be a model file; none found: nothing. Several such
// entries: no path, their names in `several` (an entry named exactly after
// the name, such as a link whose target is gone, is the one meant).
// name has passed model_name_stays_inside. File-system errors propagate.
model_lookup find_in_folder(const std::string & dir, const std::string & name) {
    model_lookup      found;
    const std::string exact = exact_model_file(dir, name);
    if (!exact.empty()) {
        found.path = exact;
        return found;
    }
    if (!fs::exists(dir)) {
        return found;
    }
    const std::string        own = name + ".gguf";
    std::vector<std::string> files;
    for (const fs::directory_entry & e : fs::directory_iterator(dir)) {
        const std::string path = e.path().string();
        const std::string file = e.path().filename().string();
        if (model_file_name_matches(file, name) && model_file_kind_ok(path)) {
            if (file == own) {
                found.path = path;
                return found;
            }
            if (files.empty()) {
                found.path = path;
            }
            files.push_back(file);
        }
    }
    if (files.size() > 1) {
        found.path.clear();
        for (const std::string & f : files) {
            found.several.push_back(f.substr(0, f.size() - 5));
        }
        std::sort(found.several.begin(), found.several.end());
    }
    return found;
}

std::string resolve_in_ollama_store(const std::string & name) {
    const size_t      colon = name.find(':');
    const std::string model = name.substr(0, colon);
    const std::string tag   = colon == std::string::npos ? std::string("latest") : name.substr(colon + 1);
    return ollama_model_blob(model, tag);
}

}  // namespace

std::string exact_model_file(const std::string & dir, const std::string & name) {
    // Followed: a dangling link is no exact hit (a listing may still find it).
    const std::string exact = dir + "/" + name + ".gguf";
    struct stat       st;
    return stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? exact : std::string();
}

std::vector<std::string> model_prefix_matches(const std::string & dir, const std::string & name) {
    std::vector<std::string> out;
    std::error_code          ec;
    fs::directory_iterator   it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        if (model_file_name_matches(it->path().filename().string(), name) && model_file_kind_ok(path)) {
            out.push_back(path);
        }
    }
    return out;
}

std::string models_folder_entry(const std::string & dir, const std::string & name) {
    const std::string entry = dir + "/" + name + ".gguf";
    struct stat       st;
    return lstat(entry.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ? entry : std::string();
}

std::vector<std::string> model_names_starting_with(const std::string & dir, const std::string & name) {
    std::vector<std::string> out;
    const std::string        own = name + ".gguf";
    for (const std::string & path : model_prefix_matches(dir, name)) {
        const std::string file = fs::path(path).filename().string();
        if (file != own) {
            out.push_back(file.substr(0, file.size() - 5));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> fixed_model_dirs() {
    std::lock_guard<std::mutex> lk(fixed_dirs_mutex());
    return fixed_dirs_storage();
}

void set_fixed_model_dirs(std::vector<std::string> dirs) {
    std::lock_guard<std::mutex> lk(fixed_dirs_mutex());
    fixed_dirs_storage() = std::move(dirs);
}

const char * home_folder(home_order order) {
    const char * first  = order == home_order::home_first ? "HOME" : "USERPROFILE";
    const char * second = order == home_order::home_first ? "USERPROFILE" : "HOME";
    const char * v      = getenv(first);
    return v ? v : getenv(second);
}

std::string get_models_dir() {
    const char * home = home_folder(home_order::home_first);
    return std::string(home ? home : ".") + "/.pelloq/models";
}

bool model_file_name_matches(const std::string & file_name, const std::string & name) {
    return file_name.size() >= 6 && file_name.compare(0, name.size(), name) == 0 && ends_with(file_name, ".gguf");
}

std::string ollama_store_root() {
    const char * base = home_folder(home_order::userprofile_first);
    return base ? std::string(base) + "/.ollama/models" : std::string();
}

std::string ollama_library_dir() {
    const std::string root = ollama_store_root();
    return root.empty() ? std::string() : root + "/manifests/" + k_ollama_registry_host + "/library";
}

bool model_name_stays_inside(const std::string & name) {
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos;
}

bool ollama_name_part_ok(const std::string & part) {
    return model_name_stays_inside(part);
}

bool model_file_kind_ok(const std::string & path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        return S_ISREG(st.st_mode);
    }
    // A link whose target is gone: kept, the caller's open fails at once.
    // A link that cannot be followed for another reason (one that points at
    // itself, a loop of links) is no model.
    return (errno == ENOENT || errno == ENOTDIR) && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool opens_as_regular_file(const std::string & path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    const bool  regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}

bool read_regular_file(const std::string & path, uint64_t max_bytes, std::string & text, std::string * why) {
    text.clear();
    auto fail = [&](std::string reason) {
        text.clear();
        if (why) {
            *why = std::move(reason);
        }
        return false;
    };
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(std::string("cannot be read: ") + strerror(errno));
    }
    const std::string too_large = "is larger than " + std::to_string(max_bytes) + " bytes";
    struct stat       st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail("is not a regular file");
    }
    if ((uint64_t) st.st_size > max_bytes) {
        close(fd);
        return fail(too_large);
    }
    // The size may change while it is read: the bound holds for what is read.
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            close(fd);
            return fail(std::string("cannot be read: ") + strerror(err));
        }
        if (n == 0) {
            break;
        }
        if ((uint64_t) n > max_bytes - text.size()) {
            close(fd);
            return fail(too_large);
        }
        text.append(buf, (size_t) n);
    }
    close(fd);
    return true;
}

std::string ollama_model_blob(const std::string & model, const std::string & tag, std::string * why) {
    auto fail = [why](std::string reason) {
        if (why) {
            *why = std::move(reason);
        }
        return std::string();
    };
    const std::string library = ollama_library_dir();
    if (library.empty()) {
        return fail("there is no Ollama store (neither USERPROFILE nor HOME is set)");
    }
    if (!ollama_name_part_ok(model) || !ollama_name_part_ok(tag)) {
        return fail("the name leaves the store");
    }
    // A pipe, a device or an endless file as the manifest answers at once;
    // so does a name the file system cannot hold (a part longer than a file
    // name).
    std::string text, read_why;
    if (!read_regular_file(library + "/" + model + "/" + tag, k_ollama_manifest_max_bytes, text, &read_why)) {
        return fail("its manifest " + read_why);
    }
    std::string digest = ollama_manifest_digest(text);
    if (digest.empty()) {
        return fail("its manifest names no model layer");
    }
    digest[6]              = '-';  // the blob's file name: "sha256-" and the hex digits
    const std::string blob = ollama_store_root() + "/blobs/" + digest;
    struct stat       st;
    if (stat(blob.c_str(), &st) != 0) {
        return fail("its model blob " + digest + " cannot be read: " + strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("its model blob " + digest + " is not a regular file");
    }
    return blob;
}

std::string ollama_manifest_digest(const std::string & manifest) {
    const std::string digest = json_marked_object_text(manifest, k_model_media_type, "sha256:");
    // Exactly "sha256:" and 64 hex digits: anything else could name a path
    // outside the blob folder.
    if (digest.size() != 7 + 64) {
        return std::string();
    }
    for (size_t i = 7; i < digest.size(); ++i) {
        if (!isxdigit((unsigned char) digest[i])) {
            return std::string();
        }
    }
    return digest;
}

model_lookup look_up_model(const std::string & name) {
    model_lookup found;
    // 1. An existing file or folder of that name (a pipe or device is none,
    // nor a link that cannot be followed).
    {
        std::error_code ec;
        if (fs::is_regular_file(name, ec) || fs::is_directory(name, ec)) {
            found.path = name;
            return found;
        }
    }

    // Everything below joins the name to a folder: it must stay inside.
    if (!model_name_stays_inside(name)) {
        return found;
    }

    // 2, 3. The models folder: exact file, then the one prefix match.
    found = find_in_folder(get_models_dir(), name);
    if (!found.path.empty() || !found.several.empty()) {
        return found;
    }

    // 4. PELLOQ_MODEL_DIR; a folder that cannot be read ends only this step.
    if (const char * extra = getenv("PELLOQ_MODEL_DIR")) {
        try {
            if (fs::exists(extra)) {
                found = find_in_folder(extra, name);
                if (!found.path.empty() || !found.several.empty()) {
                    return found;
                }
            }
        } catch (const fs::filesystem_error &) {
            found = model_lookup();
        }
    }

    // 5. System folders.
    for (const std::string & dir : fixed_model_dirs()) {
        try {
            if (!fs::exists(dir)) {
                continue;
            }
            found = find_in_folder(dir, name);
            if (!found.path.empty() || !found.several.empty()) {
                return found;
            }
        } catch (const fs::filesystem_error &) {
            found = model_lookup();
        }
    }

    // 6. The Ollama store.
    found.path = resolve_in_ollama_store(name);
    return found;
}

std::string resolve_model_path(const std::string & name) {
    return look_up_model(name).path;
}

std::string model_name_list(const std::vector<std::string> & names, size_t shown) {
    std::string list;
    for (size_t i = 0; i < names.size() && i < shown; ++i) {
        list += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > shown) {
        list += ", and " + std::to_string(names.size() - shown) + " more";
    }
    return list;
}

bool report_several_models(const model_lookup & found, const std::string & name) {
    if (found.several.empty()) {
        return false;
    }
    std::vector<std::string> shown;
    for (const std::string & n : found.several) {
        shown.push_back(terminal_text(n));
    }
    fflush(stdout);
    fprintf(stderr, "Error: '%s' matches more than one model (%s): name the one to use in full\n",
            terminal_text(name).c_str(), model_name_list(shown).c_str());
    return true;
}
