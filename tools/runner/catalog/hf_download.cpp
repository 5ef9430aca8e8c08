// Model downloads from a hub repository, every answer bounded, into the
// common library's hub cache.
#include "hf_download.h"

#include "hub_http.h"
#include "sha256_stream.h"

#include "env_rules.h"
#include "model_files.h"

#include "common.h"
#include "download.h"
#include "hf-cache.h"
#include "log.h"

#include <nlohmann/json.hpp>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

const char * const hf_download_partial_suffix = ".downloadInProgress";

namespace {

constexpr uint64_t k_refs_max_bytes = 1ull << 20;
constexpr uint64_t k_tree_max_bytes = 64ull << 20;
constexpr int      k_file_timeout_s = 120;
constexpr int      k_file_attempts  = 3;
constexpr int      k_retry_delay_s  = 2;  // doubled after each attempt

// The slowest transfer kept going: a window of k_slow_window_s seconds (or
// PELLOQ_PULL_SLOW_SECONDS) that brings fewer than k_min_rate bytes a second
// ends the attempt, so that a hub that trickles is given up within minutes.
constexpr uint64_t k_min_rate_bytes = 1024;
constexpr int      k_slow_window_s  = 60;

int slow_window_seconds() {
    const int s = env_rules::int_or("PELLOQ_PULL_SLOW_SECONDS", k_slow_window_s);
    return s >= 1 ? s : k_slow_window_s;
}

// Counts the bytes of one transfer in windows of a fixed length; too_slow
// once a whole window brought fewer than the floor's bytes.
class rate_floor {
  public:
    explicit rate_floor(int window_s)
        : window_(std::chrono::seconds(window_s)), need_((uint64_t) window_s * k_min_rate_bytes),
          start_(std::chrono::steady_clock::now()) {}
    // Notes n more bytes; false when the window that just ended was too slow.
    bool add(size_t n) {
        got_ += n;
        const auto now = std::chrono::steady_clock::now();
        if (now - start_ < window_) {
            return true;
        }
        if (got_ < need_) {
            return false;
        }
        start_ = now;
        got_   = 0;
        return true;
    }

  private:
    std::chrono::steady_clock::duration   window_;
    uint64_t                              need_;
    std::chrono::steady_clock::time_point start_;
    uint64_t                              got_ = 0;
};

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

// The failure reasons of one download: to standard error unless quiet.
struct reporter {
    bool quiet;
    void operator()(const char * fmt, ...) const __attribute__((format(printf, 2, 3))) {
        if (quiet) {
            return;
        }
        fflush(stdout);
        va_list ap;
        va_start(ap, fmt);
        vfprintf(stderr, fmt, ap);
        va_end(ap);
    }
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

// Writes text to path through a file beside it.
bool write_small_file(const fs::path & path, const std::string & text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const fs::path tmp = path.string() + ".tmp";
    FILE *         f   = fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0 || !ok) {
        fs::remove(tmp, ec);
        return false;
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

uint64_t regular_file_size(const fs::path & p) {
    std::error_code ec;
    const uint64_t  n = fs::is_regular_file(p, ec) ? fs::file_size(p, ec) : 0;
    return ec ? 0 : n;
}

// A progress line on standard output while it is a terminal.
class progress_line {
  public:
    progress_line(bool quiet, const std::string & name, uint64_t total)
        : on_(!quiet && isatty(1)), name_(name), total_(total) {}
    void update(uint64_t have) {
        if (!on_ || total_ == 0) {
            return;
        }
        const int pct = (int) (have * 100 / total_);
        if (pct != last_) {
            last_ = pct;
            printf("\rDownloading %s %3d%%", name_.c_str(), pct);
            fflush(stdout);
        }
    }
    ~progress_line() {
        if (on_ && last_ >= 0) {
            printf("\n");
            fflush(stdout);
        }
    }

  private:
    bool        on_;
    std::string name_;
    uint64_t    total_;
    int         last_ = -1;
};

enum class fetch_outcome {
    whole,    // the partial file holds the declared size
    failed,   // given up, with a message
    retry,    // cut off: another attempt may resume
    restart,  // the partial file was thrown away (the hub resumed elsewhere): start over at once
};

// One attempt at bringing `partial` up to `size` bytes from url. hash, when
// given, follows the partial file's bytes: a file resumed from is hashed over
// what is on disk first, then every byte as it is written.
fetch_outcome fetch_attempt(const std::string & url, const http_header_list & headers, const fs::path & partial,
                            uint64_t size, const std::string & name, progress_line & progress, const reporter & say,
                            sha256_stream * hash) {
    std::error_code ec;
    uint64_t        have = regular_file_size(partial);
    if (hash && hash->bytes() != have && !hash->reset_from_file(partial, have)) {
        fs::remove(partial, ec);  // unreadable: nothing to resume from
        hash->reset();
        have = 0;
    }
    if (have == size && have > 0) {
        return fetch_outcome::whole;  // a whole file whose rename was cut short
    }
    FILE * f = fopen(partial.c_str(), have > 0 ? "ab" : "wb");
    if (f == nullptr) {
        say("Cannot write %s\n", partial.c_str());
        return fetch_outcome::failed;
    }
    bool          write_failed = false;
    bool          elsewhere    = false;  // a 206 that does not continue the partial file
    fetch_request req;
    req.url            = url;
    req.headers        = headers;
    req.read_timeout_s = k_file_timeout_s;
    if (have > 0) {
        req.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    }
    req.body_limit = [&](const fetch_head & head) -> int64_t {
        if (head.status == 206 && have > 0) {
            if (content_range_resumes(head.content_range, have, size)) {
                return (int64_t) (size - have);
            }
            elsewhere = true;
            return -1;
        }
        if (head.status == 200) {
            // The whole file again: start the partial file over.
            if (have > 0 && (fflush(f) != 0 || ftruncate(fileno(f), 0) != 0 || fseek(f, 0, SEEK_SET) != 0)) {
                write_failed = true;
                return -1;
            }
            have = 0;
            if (hash) {
                hash->reset();
            }
            return (int64_t) size;
        }
        return -1;
    };
    uint64_t   got    = 0;
    const int  window = slow_window_seconds();
    rate_floor floor(window);
    bool       too_slow = false;
    req.sink            = [&](const char * data, size_t n) {
        if (fwrite(data, 1, n, f) != n) {
            write_failed = true;
            return false;
        }
        if (hash) {
            hash->update(data, n);
        }
        got += n;
        progress.update(have + got);
        if (!floor.add(n)) {
            too_slow = true;
            return false;
        }
        return true;
    };
    const fetch_result r = http_fetch(req);
    if (fclose(f) != 0) {
        write_failed = true;
    }
    if (write_failed) {
        say("Cannot write %s\n", partial.c_str());
        fs::remove(partial, ec);
        return fetch_outcome::failed;
    }
    if (elsewhere) {
        // Bytes from another offset (or of unknown place) would not continue
        // the file: what was kept goes, and the file is asked for whole.
        say("The hub did not resume %s at byte %llu: starting over\n", name.c_str(), (unsigned long long) have);
        fs::remove(partial, ec);
        if (hash) {
            hash->reset();
        }
        if (ec) {
            say("Cannot write %s\n", partial.c_str());
            return fetch_outcome::failed;
        }
        return fetch_outcome::restart;
    }
    if (r.end == fetch_end::too_large) {
        say("Download of %s stopped: the hub sent more than the %llu bytes its file list declares\n", name.c_str(),
            (unsigned long long) size);
        fs::remove(partial, ec);
        return fetch_outcome::failed;
    }
    if (too_slow) {
        // Not retried: a hub this slow would take the whole attempt again.
        say("Download of %s stopped: less than 1 KiB/s over %d s (%llu of %llu bytes have arrived; they are kept, "
            "and the next pull resumes from them)\n",
            name.c_str(), window, (unsigned long long) regular_file_size(partial), (unsigned long long) size);
        return fetch_outcome::failed;
    }
    if (r.end == fetch_end::declined) {
        say("Download of %s failed (HTTP %d)\n", name.c_str(), r.status);
        if (r.status == 416) {
            fs::remove(partial, ec);  // a range the hub does not have: start over next time
        }
        return fetch_outcome::failed;
    }
    const uint64_t now = regular_file_size(partial);
    if (r.end == fetch_end::done && now != size) {
        // A whole answer of another length than the list declares is another
        // file (or none): not kept, not retried.
        say("Download of %s failed: the hub sent %llu of the %llu bytes its file list declares\n", name.c_str(),
            (unsigned long long) now, (unsigned long long) size);
        fs::remove(partial, ec);
        return fetch_outcome::failed;
    }
    return now == size ? fetch_outcome::whole : fetch_outcome::retry;
}

// The finished partial file against what the list declares of it: its
// sha256 (hash, when the list gives one) and the GGUF magic. On a mismatch
// says why and removes the file, so that no later pull resumes from it.
bool partial_file_checks_out(const fs::path & partial, const hub_file & file, const std::string & name,
                             sha256_stream * hash, const reporter & say) {
    std::error_code ec;
    const uint64_t  size = file.size.value_or(0);
    if (hash) {
        if (hash->bytes() != size && !hash->reset_from_file(partial, size)) {
            say("Cannot read %s\n", partial.c_str());
            fs::remove(partial, ec);
            return false;
        }
        const std::string got = hash->hex();
        if (got != file.sha256) {
            say("Download of %s failed: its sha256 is %s, the hub's file list declares %s; the file is not kept\n",
                name.c_str(), got.empty() ? "unknown" : got.c_str(), file.sha256.c_str());
            fs::remove(partial, ec);
            return false;
        }
    }
    if (!is_gguf_file(partial.string())) {
        say("Download of %s failed: it is not a GGUF file; the file is not kept\n", name.c_str());
        fs::remove(partial, ec);
        return false;
    }
    return true;
}

// Brings one file of the repository, whose declared size is known, into the
// cache; returns the path of its snapshot entry, or "" on failure.
std::string fetch_file(const std::string & endpoint, const std::string & repo, const std::string & commit,
                       const hub_file & file, const std::string & token, bool quiet) {
    const reporter  say{ quiet };
    const uint64_t  size     = file.size.value_or(0);
    const fs::path  repo_dir = repo_cache_dir(repo);
    const fs::path  final_p  = repo_dir / "snapshots" / commit / file.path;
    const fs::path  blob     = file.oid.empty() ? final_p : repo_dir / "blobs" / file.oid;
    std::error_code ec;

    if (fs::is_regular_file(final_p, ec) && regular_file_size(final_p) == size) {
        return final_p.string();
    }
    // A snapshot entry of another size (or one whose file is gone) names no
    // good file; a blob of another size is no good either.
    if (fs::exists(fs::symlink_status(final_p, ec))) {
        fs::remove(final_p, ec);
    }
    if (fs::exists(fs::symlink_status(blob, ec)) && regular_file_size(blob) != size) {
        fs::remove(blob, ec);
    }

    if (!fs::is_regular_file(blob, ec)) {
        fs::create_directories(blob.parent_path(), ec);
        const fs::path partial = blob.string() + hf_download_partial_suffix;
        // The partial file is this downloader's own: another kind of entry
        // of that name (a link, a pipe) is not written through, and a file
        // longer than the declared size holds no part of it.
        const fs::file_status partial_kind = fs::symlink_status(partial, ec);
        if ((fs::exists(partial_kind) && !fs::is_regular_file(partial_kind)) || regular_file_size(partial) > size) {
            fs::remove(partial, ec);
        }
        const std::string      url     = endpoint + repo + "/resolve/" + commit + "/" + file.path;
        const std::string      name    = fs::path(file.path).filename().string();
        const http_header_list headers = hub_headers(token, false);
        progress_line          progress(quiet, name, size);
        // The hash is taken only where there is one to compare with.
        sha256_stream   hash_state;
        sha256_stream * hash  = file.sha256.empty() ? nullptr : &hash_state;
        fetch_outcome   out   = fetch_outcome::retry;
        int             delay = k_retry_delay_s;
        for (int attempt = 0; attempt < k_file_attempts && out == fetch_outcome::retry; ++attempt) {
            if (attempt > 0) {
                std::this_thread::sleep_for(std::chrono::seconds(delay));
                delay *= 2;
            }
            out = fetch_attempt(url, headers, partial, size, name, progress, say, hash);
            if (out == fetch_outcome::restart) {
                // At once, asking for no range: this one cannot restart again.
                out = fetch_attempt(url, headers, partial, size, name, progress, say, hash);
                if (out == fetch_outcome::restart) {
                    out = fetch_outcome::failed;
                }
            }
        }
        if (out != fetch_outcome::whole) {
            if (out == fetch_outcome::retry) {
                say("Download of %s failed: %llu of %llu bytes arrived\n", name.c_str(),
                    (unsigned long long) regular_file_size(partial), (unsigned long long) size);
            }
            // A partial file is kept to resume from, unless nothing arrived.
            if (regular_file_size(partial) == 0) {
                fs::remove(partial, ec);
            }
            return std::string();
        }
        if (!partial_file_checks_out(partial, file, name, hash, say)) {
            return std::string();
        }
        fs::rename(partial, blob, ec);
        if (ec) {
            say("Cannot write %s\n", blob.c_str());
            fs::remove(partial, ec);
            return std::string();
        }
    }

    hf_cache::hf_file f;
    f.path                 = file.path;
    f.repo_id              = repo;
    f.oid                  = file.oid;
    f.local_path           = blob.string();
    f.final_path           = final_p.string();
    const std::string done = hf_cache::finalize_file(f);
    if (!fs::is_regular_file(done, ec) || regular_file_size(done) != size) {
        say("Cannot place %s in the cache\n", done.c_str());
        return std::string();
    }
    return done;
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
                                  const reporter & say) {
    const std::string p = cached_model(repo_ref);
    if (p.empty() && r.end == fetch_end::unreachable) {
        say("Could not reach the hub at %s\n", endpoint.c_str());
    }
    return p;
}

}  // namespace

bool content_range_resumes(const std::string & value, uint64_t start, uint64_t size) {
    if (start >= size) {
        return false;
    }
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t");
    if (b == std::string::npos || e - b + 1 < 6 || strncasecmp(value.c_str() + b, "bytes", 5) != 0 ||
        (value[b + 5] != ' ' && value[b + 5] != '\t')) {
        return false;
    }
    b                       = value.find_first_not_of(" \t", b + 5);
    const std::string range = value.substr(b, e - b + 1);
    const std::string span  = std::to_string(start) + "-" + std::to_string(size - 1) + "/";
    return range == span + std::to_string(size) || range == span + "*";
}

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
    library_log_scope log_scope(quiet);
    const reporter    say{ quiet };
    const size_t      colon = repo_ref.find(':');
    const std::string repo  = repo_ref.substr(0, colon);
    const std::string tag   = colon == std::string::npos ? std::string() : repo_ref.substr(colon + 1);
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
    // Nothing is fetched before every part is known to have a declared size.
    for (const hub_file & f : chosen) {
        if (!f.size) {
            say("Not downloading %s: the hub's file list gives no size for it\n", f.path.c_str());
            return std::string();
        }
        if (*f.size == 0) {
            say("Not downloading %s: the hub's file list declares it empty\n", f.path.c_str());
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
