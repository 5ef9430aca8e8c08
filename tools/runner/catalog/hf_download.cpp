// Model downloads from a hub repository, every answer bounded, into the
// common library's hub cache.
#include "hf_download.h"

#include "hf_fetch.h"
#include "hub_http.h"

#include "output_file.h"
#include "utf8_text.h"

#include "common.h"
#include "download.h"
#include "log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

const char * const hf_download_partial_suffix = ".downloadInProgress";

namespace {

constexpr uint64_t k_refs_max_bytes = 1ull << 20;
constexpr uint64_t k_tree_max_bytes = 64ull << 20;

// For the span of one download: lowers the common library's log threshold
// below its error level when quiet (the setter is not thread-safe: nothing
// of the library runs on other threads meanwhile), and at the end waits until
// the library's log thread has printed what the download logged, so that
// those lines come before the caller's own.
class library_log_scope {
  public:
    explicit library_log_scope(bool quiet) : quiet_(quiet), saved_(common_log_get_verbosity_thold()) {
        fflush(stdout);
        if (quiet_) {
            common_log_set_verbosity_thold(LOG_LEVEL_OUTPUT - 1);
        }
    }
    ~library_log_scope() {
        common_log_flush(common_log_main());
        if (quiet_) {
            common_log_set_verbosity_thold(saved_);
        }
    }
    library_log_scope(const library_log_scope &)             = delete;
    library_log_scope & operator=(const library_log_scope &) = delete;

  private:
    bool quiet_;
    int  saved_;
};

bool is_hex(const std::string & s, size_t len) {
    return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) { return isxdigit((unsigned char) c) != 0; });
}

// A path that stays inside the folder it is joined to.
bool is_inner_path(const std::string & p) {
    if (p.empty() || p[0] == '/' || p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) {
        return false;
    }
    for (const fs::path & part : fs::path(p)) {
        if (part == ".." || part == ".") {
            return false;
        }
    }
    return true;
}

bool is_branch_name(const std::string & s) {
    return !s.empty() && s != "." && s != ".." && s.size() <= 255 && std::all_of(s.begin(), s.end(), [](char c) {
        return isalnum((unsigned char) c) || c == '.' || c == '-' || c == '_';
    });
}

std::optional<uint64_t> json_size(const nlohmann::json & item) {
    if (item.contains("size") && item["size"].is_number_unsigned()) {
        return item["size"].get<uint64_t>();
    }
    return std::nullopt;
}

// The cache folder the library's hub cache uses (its rule, read the same way).
fs::path hub_cache_dir() {
    const struct {
        const char * var;
        const char * sub;
    } rules[] = {
        { "LLAMA_CACHE", "" },
        { "HF_HUB_CACHE", "" },
        { "HUGGINGFACE_HUB_CACHE", "" },
        { "HF_HOME", "hub" },
        { "XDG_CACHE_HOME", "huggingface/hub" },
        { "HOME", ".cache/huggingface/hub" },
    };
    for (const auto & r : rules) {
        const char * v = getenv(r.var);
        if (v && *v) {
            return *r.sub ? fs::path(v) / r.sub : fs::path(v);
        }
    }
    return fs::path();
}

fs::path repo_cache_dir(const std::string & repo) {
    std::string folder = "models--" + repo;
    for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at + 2)) {
        folder.replace(at, 1, "--");
    }
    return hub_cache_dir() / folder;
}

// Split sets: "<prefix>-00001-of-00003.gguf".
struct split_info {
    std::string prefix;
    int         index = 1;
    int         count = 1;
};

split_info split_of(const std::string & path) {
    split_info s;
    s.prefix               = path;
    const std::string tail = "-00000-of-00000.gguf";
    if (path.size() <= tail.size()) {
        return s;
    }
    const std::string t = path.substr(path.size() - tail.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        const bool digit = tail[i] == '0';
        if (digit ? !isdigit((unsigned char) t[i]) : tolower((unsigned char) t[i]) != tail[i]) {
            return s;
        }
    }
    s.prefix = path.substr(0, path.size() - tail.size());
    s.index  = atoi(t.substr(1, 5).c_str());
    s.count  = atoi(t.substr(10, 5).c_str());
    return s;
}

bool is_model_gguf(const std::string & path) {
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".gguf") != 0) {
        return false;
    }
    for (const char * sidecar : { "mmproj", "imatrix", "mtp-", "eagle3-", "dflash-", "dspark-" }) {
        if (name.find(sidecar) != std::string::npos) {
            return false;
        }
    }
    return true;
}

std::string upper(std::string s) {
    for (char & c : s) {
        c = (char) toupper((unsigned char) c);
    }
    return s;
}

std::string lower(std::string s) {
    for (char & c : s) {
        c = (char) tolower((unsigned char) c);
    }
    return s;
}

// The tag, in any case, followed by '.' or '-' somewhere in the path.
bool has_tag(const std::string & path, const std::string & tag) {
    const std::string p = upper(path), t = upper(tag);
    for (size_t at = p.find(t); at != std::string::npos; at = p.find(t, at + 1)) {
        const size_t end = at + t.size();
        if (end < p.size() && (p[end] == '.' || p[end] == '-')) {
            return true;
        }
    }
    return false;
}

http_header_list hub_headers(const std::string & token, bool json) {
    http_header_list h;
    if (json) {
        h.emplace_back("Accept", "application/json");
    }
    if (!token.empty()) {
        h.emplace_back("Authorization", "Bearer " + token);
    }
    return h;
}

// Writes text to path through an exclusive temporary beside it (never
// through a link or into a pipe that has the temporary's name), renamed over
// path once it is whole.
bool write_small_file(const fs::path & path, const std::string & text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    output_file out(path.string());
    std::string why;
    return out.open(why) && out.write(text.data(), text.size(), why) && out.commit(why, text.size());
}

// Brings one file of the repository, whose declared size is known, into the
// cache; returns the path of its snapshot entry, or "" on failure.
std::string fetch_file(const std::string & endpoint, const std::string & repo, const std::string & commit,
                       const hub_file & file, const std::string & token, bool quiet) {
    const fs::path repo_dir = repo_cache_dir(repo);
    hub_file_place place;
    place.repo       = repo;
    place.final_path = (repo_dir / "snapshots" / commit / file.path).string();
    place.blob       = file.oid.empty() ? place.final_path : (repo_dir / "blobs" / file.oid).string();
    return fetch_hub_file(endpoint + repo + "/resolve/" + commit + "/" + file.path, hub_headers(token, false), file,
                          place, quiet);
}

// The cache's answer when the hub gives none.
std::string cached_model(const std::string & repo_ref) {
    try {
        const std::string p = common_download_resolve_path(repo_ref);
        std::error_code   ec;
        return !p.empty() && fs::is_regular_file(p, ec) ? p : std::string();
    } catch (...) {
        return std::string();
    }
}

// The cache's answer after the hub gave none; when the cache has nothing
// either and the hub did not answer at all, says so.
std::string cached_or_unreachable(const std::string & repo_ref, const fetch_result & r, const std::string & endpoint,
                                  const download_reporter & say) {
    const std::string p = cached_model(repo_ref);
    if (p.empty() && r.end == fetch_end::unreachable) {
        say("Could not reach the hub at %s\n", terminal_text(endpoint).c_str());
    }
    return p;
}

}  // namespace

std::optional<std::vector<hub_file>> parse_hub_tree(const std::string & text) {
    const nlohmann::json tree = nlohmann::json::parse(text, nullptr, false);
    if (!tree.is_array()) {
        return std::nullopt;
    }
    std::vector<hub_file> files;
    for (const nlohmann::json & item : tree) {
        if (!item.is_object() || !item.contains("type") || item["type"] != "file" || !item.contains("path") ||
            !item["path"].is_string()) {
            continue;
        }
        hub_file f;
        f.path = item["path"].get<std::string>();
        if (!is_inner_path(f.path)) {
            continue;
        }
        const nlohmann::json * src = &item;
        if (item.contains("lfs") && item["lfs"].is_object()) {
            src = &item["lfs"];
        }
        if (src->contains("oid") && (*src)["oid"].is_string()) {
            f.oid = (*src)["oid"].get<std::string>();
        }
        if (!f.oid.empty() && !is_hex(f.oid, 40) && !is_hex(f.oid, 64)) {
            continue;
        }
        // An LFS object's id is the sha256 of its content.
        if (src != &item && is_hex(f.oid, 64)) {
            f.sha256 = lower(f.oid);
        }
        f.size = json_size(*src);
        files.push_back(std::move(f));
    }
    return files;
}

std::string parse_hub_refs(const std::string & text, std::string & branch) {
    branch.clear();
    const nlohmann::json refs = nlohmann::json::parse(text, nullptr, false);
    if (!refs.is_object() || !refs.contains("branches") || !refs["branches"].is_array()) {
        return std::string();
    }
    std::string commit;
    for (const nlohmann::json & b : refs["branches"]) {
        if (!b.is_object() || !b.contains("name") || !b["name"].is_string() || !b.contains("targetCommit") ||
            !b["targetCommit"].is_string()) {
            continue;
        }
        const std::string name = b["name"].get<std::string>();
        const std::string c    = b["targetCommit"].get<std::string>();
        if (!is_branch_name(name) || !is_hex(c, 40)) {
            continue;
        }
        if (name == "main") {
            branch = name;
            return c;
        }
        if (commit.empty()) {
            branch = name;
            commit = c;
        }
    }
    return commit;
}

std::vector<hub_file> choose_model_files(const std::vector<hub_file> & files, const std::string & tag) {
    std::vector<std::string> tags;
    if (!tag.empty()) {
        tags.push_back(tag);
    } else {
        tags = { "Q4_K_M", "Q8_0", "" };  // "": the first model file of any tag
    }
    const hub_file * primary = nullptr;
    for (const std::string & t : tags) {
        for (const hub_file & f : files) {
            const split_info s = split_of(f.path);
            if (is_model_gguf(f.path) && (s.count <= 1 || s.index == 1) && (t.empty() || has_tag(f.path, t))) {
                primary = &f;
                break;
            }
        }
        if (primary) {
            break;
        }
    }
    if (primary == nullptr) {
        return {};
    }
    std::vector<hub_file> out = { *primary };
    const split_info      ps  = split_of(primary->path);
    if (ps.count > 1) {
        for (const hub_file & f : files) {
            const split_info s = split_of(f.path);
            if (&f != primary && s.count == ps.count && s.prefix == ps.prefix) {
                out.push_back(f);
            }
        }
    }
    return out;
}

std::string download_hf_model(const std::string & repo_ref, const std::string & token, bool quiet) {
    library_log_scope       log_scope(quiet);
    const download_reporter say{ quiet };
    const size_t            colon = repo_ref.find(':');
    const std::string       repo  = repo_ref.substr(0, colon);
    const std::string       tag   = colon == std::string::npos ? std::string() : repo_ref.substr(colon + 1);
    if (hub_cache_dir().empty()) {
        say("No folder for the download cache: set LLAMA_CACHE or HOME\n");
        return std::string();
    }
    const std::string endpoint = common_get_model_endpoint();

    std::string        body;
    const fetch_result refs =
        http_fetch_text(endpoint + "api/models/" + repo + "/refs", hub_headers(token, true), k_refs_max_bytes, body);
    std::string       branch;
    const std::string commit = refs.end == fetch_end::done ? parse_hub_refs(body, branch) : std::string();
    if (commit.empty()) {
        if (refs.end == fetch_end::too_large) {
            say("The hub's answer for %s is larger than %llu bytes: not read\n", repo.c_str(),
                (unsigned long long) k_refs_max_bytes);
        }
        // No usable answer from the hub: the cache may hold the model.
        return cached_or_unreachable(repo_ref, refs, endpoint, say);
    }

    const fetch_result tree = http_fetch_text(endpoint + "api/models/" + repo + "/tree/" + commit + "?recursive=true",
                                              hub_headers(token, true), k_tree_max_bytes, body);
    if (tree.end == fetch_end::too_large) {
        say("The hub's file list for %s is larger than %llu bytes: not read\n", repo.c_str(),
            (unsigned long long) k_tree_max_bytes);
    }
    const std::optional<std::vector<hub_file>> files =
        tree.end == fetch_end::done ? parse_hub_tree(body) : std::nullopt;
    if (!files) {
        return cached_or_unreachable(repo_ref, tree, endpoint, say);
    }
    const std::vector<hub_file> chosen = choose_model_files(*files, tag);
    if (chosen.empty()) {
        say("No GGUF file%s%s in %s\n", tag.empty() ? "" : " of quantization ", tag.c_str(), repo.c_str());
        return std::string();
    }
    // Nothing is fetched before every part is known to have a name that
    // shows as it is and a declared size.
    for (const hub_file & f : chosen) {
        const std::string shown = terminal_text(f.path);
        if (shown != f.path) {
            say("Not downloading %s: its name in the hub's file list holds control characters or is not UTF-8\n",
                shown.c_str());
            return std::string();
        }
        if (!f.size) {
            say("Not downloading %s: the hub's file list gives no size for it\n", shown.c_str());
            return std::string();
        }
        if (*f.size == 0) {
            say("Not downloading %s: the hub's file list declares it empty\n", shown.c_str());
            return std::string();
        }
    }

    std::string primary;
    for (const hub_file & f : chosen) {
        const std::string done = fetch_file(endpoint, repo, commit, f, token, quiet);
        if (done.empty()) {
            return std::string();
        }
        if (primary.empty()) {
            primary = done;
        }
    }
    // The branch's commit, as the library keeps it, for lookups without the hub.
    write_small_file(repo_cache_dir(repo) / "refs" / branch, commit);
    return primary;
}
