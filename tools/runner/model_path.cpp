// Models folder and model-name resolution.
#include "model_path.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

const char * const k_ollama_registry_host = "registry.ollama.ai";

namespace {

const char * const k_model_media_type = "application/vnd.ollama.image.model";

std::mutex & fixed_dirs_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string> & fixed_dirs_storage() {
    static std::vector<std::string> dirs = {"/data", "/data/models", "/models"};
    return dirs;
}

bool ends_with(const std::string & s, const char * suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The folder's file named name + ".gguf", else the first entry in listing
// order that passes the name rule and accept; "" when none. File-system errors
// propagate.
template <typename Accept>
std::string find_in_folder(const std::string & dir, const std::string & name, Accept accept) {
    const std::string exact = dir + "/" + name + ".gguf";
    if (fs::exists(exact)) {
        return exact;
    }
    if (!fs::exists(dir)) {
        return std::string();
    }
    for (const fs::directory_entry & e : fs::directory_iterator(dir)) {
        if (model_file_name_matches(e.path().filename().string(), name) && accept(e)) {
            return e.path().string();
        }
    }
    return std::string();
}

std::string resolve_in_ollama_store(const std::string & name) {
    const std::string root = ollama_store_root();
    if (root.empty()) {
        return std::string();
    }
    const size_t colon = name.find(':');
    const std::string model = name.substr(0, colon);
    const std::string tag   = colon == std::string::npos ? std::string("latest") : name.substr(colon + 1);
    if (!ollama_name_part_ok(model) || !ollama_name_part_ok(tag)) {
        return std::string();
    }
    const std::string manifest =
        root + "/manifests/" + k_ollama_registry_host + "/library/" + model + "/" + tag;
    if (!fs::exists(manifest)) {
        return std::string();
    }
    std::ifstream in(manifest, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string digest = ollama_manifest_digest(text.str());
    if (digest.empty()) {
        return std::string();
    }
    for (char & c : digest) {
        if (c == ':') {
            c = '-';
        }
    }
    const std::string blob = root + "/blobs/" + digest;
    return fs::exists(blob) ? blob : std::string();
}

}  // namespace

std::vector<std::string> fixed_model_dirs() {
    std::lock_guard<std::mutex> lk(fixed_dirs_mutex());
    return fixed_dirs_storage();
}

void set_fixed_model_dirs(std::vector<std::string> dirs) {
    std::lock_guard<std::mutex> lk(fixed_dirs_mutex());
    fixed_dirs_storage() = std::move(dirs);
}

std::string get_models_dir() {
    const char * home = getenv("HOME");
    if (!home) {
        home = getenv("USERPROFILE");
    }
    return std::string(home ? home : ".") + "/.pelloq/models";
}

bool model_file_name_matches(const std::string & file_name, const std::string & name) {
    return file_name.size() >= 6 && file_name.compare(0, name.size(), name) == 0 && ends_with(file_name, ".gguf");
}

std::string ollama_store_root() {
    const char * base = getenv("USERPROFILE");
    if (!base) {
        base = getenv("HOME");
    }
    return base ? std::string(base) + "/.ollama/models" : std::string();
}

bool ollama_name_part_ok(const std::string & part) {
    return part.find('/') == std::string::npos && part.find('\\') == std::string::npos &&
           part.find("..") == std::string::npos;
}

std::string ollama_manifest_digest(const std::string & manifest) {
    const size_t media = manifest.find(k_model_media_type);
    if (media == std::string::npos) {
        return std::string();
    }
    const size_t brace = manifest.rfind('{', media);
    if (brace == std::string::npos) {
        return std::string();
    }
    const size_t start = manifest.find("sha256:", brace);
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t quote = manifest.find('"', start);
    if (quote == std::string::npos) {
        return std::string();
    }
    const std::string digest = manifest.substr(start, quote - start);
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

std::string resolve_model_path(const std::string & name) {
    // 1. An existing file or folder of that name.
    if (fs::exists(name)) {
        return name;
    }

    // 2, 3. The models folder: exact file, then the first prefix match.
    const auto any_kind = [](const fs::directory_entry &) { return true; };
    const std::string in_models = find_in_folder(get_models_dir(), name, any_kind);
    if (!in_models.empty()) {
        return in_models;
    }

    // 4. PELLOQ_MODEL_DIR; a folder that cannot be read ends only this step.
    if (const char * extra = getenv("PELLOQ_MODEL_DIR")) {
        try {
            if (fs::exists(extra)) {
                const std::string hit = find_in_folder(extra, name, any_kind);
                if (!hit.empty()) {
                    return hit;
                }
            }
        } catch (const fs::filesystem_error &) {
        }
    }

    // 5. System folders: regular files (links followed) or links themselves.
    for (const std::string & dir : fixed_model_dirs()) {
        try {
            if (!fs::exists(dir)) {
                continue;
            }
            const std::string hit = find_in_folder(dir, name, [](const fs::directory_entry & e) {
                return e.is_regular_file() || e.is_symlink();
            });
            if (!hit.empty()) {
                return hit;
            }
        } catch (const fs::filesystem_error &) {
        }
    }

    // 6. The Ollama store.
    return resolve_in_ollama_store(name);
}
