// The pull command and its pieces.
#include "pull.h"

#include "catalog.h"
#include "hf_download.h"
#include "model_files.h"
#include "model_path.h"
#include "utf8_text.h"

#include "child_process.h"
#include "env_rules.h"

#include "ggml-backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

// Turns one model name into an entry in the models folder, trying nearer sources before farther
// ones. pull_pass looks for a local model, then for a catalogue row, whose repository and
// quantization go through pull_pass once more with the lookup off. After that, owner/repo names go
// to pull_repo and plain names to pull_from_publishers, which falls back on ollama_pull. Both hub
// roads check their names, download into the cache and finish in link_downloaded_model. The checks
// must stay ahead of the download, because the same strings later form the link's file name.
const char * const hf_fallback_owners[3] = { "unsloth", "bartowski", "lmstudio-community" };

namespace {

constexpr double   k_catalog_max_age_days = 7.0;
const char * const k_default_quant        = "Q4_K_M";

// The cast matters: a byte above 127 may be a negative char, and isalnum is undefined for negative
// values other than EOF.
bool is_base_char(char c) {
    return isalnum((unsigned char) c) || c == '_';
}

void refresh_stale_catalog() {
    struct stat st;
    // A catalogue file that cannot be examined counts as stale, so a first run fetches one. The
    // update's outcome is not looked at here; the pull goes on either way.
    if (stat(catalog_path().c_str(), &st) != 0 ||
        difftime(time(nullptr), st.st_mtime) / 86400.0 > k_catalog_max_age_days) {
        catalog_update(k_catalog_quiet);
    }
}

// Returns the exit status, so callers can end with this call.
int invalid_quant(const std::string & q) {
    fprintf(stderr, "Invalid quantization '%s': use letters, digits and '_' only (for example Q4_K_M).\n", q.c_str());
    return 1;
}

std::string download_with_env_token(const std::string & repo_ref, bool quiet) {
    return download_hf_model(repo_ref, hf_token_from_env().value_or(std::string()), quiet);
}

// `ollama pull name` with its output discarded; true when it ended with 0.
bool ollama_pull(const std::string & name) {
    const std::string exe = find_on_path("ollama");
    if (exe.empty()) {
        return false;
    }
    // Close-on-exec keeps this descriptor itself out of the child, which sees the null device only
    // as its three standard streams.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        return false;
    }
    vantrel_common::child_options opts;
    opts.stdin_fd  = null_fd;
    opts.stdout_fd = null_fd;
    opts.stderr_fd = null_fd;
    vantrel_common::child_process child;
    const bool                    started = child.start({ exe, "pull", name }, opts);
    // The parent's copy is closed whether or not the child started, so neither road leaks it.
    close(null_fd);
    if (!started) {
        return false;
    }
    // A model pull takes as long as the transfer does; the user ends it with
    // Ctrl-C, which ends the child with us.
    const vantrel_common::child_exit e = child.wait();
    // A child ended by a signal has not exited in this sense and counts as a failure.
    return e.exited && e.code == 0;
}

int could_not_pull(const std::string & name) {
    fprintf(stderr, "Could not pull '%s'.\n\n", name.c_str());
    fputs("Try one of:\n", stderr);
    fputs("  pelloq pull owner/repo          (HuggingFace GGUF repo)\n", stderr);
    fputs("  pelloq pull owner/repo:Q4_K_M   (specific quantization)\n", stderr);
    fputs("  pelloq pull model:tag            (Ollama model)\n", stderr);
    return 1;
}

// A tag inside name wins over quant: "owner/name:Q8_0" with quant "Q4_K_M" downloads Q8_0. A bare
// trailing ':' gives an empty quantization, which quant_name_ok refuses.
int pull_repo(const std::string & name, const std::string & quant) {
    printf("Detected HuggingFace repo: %s\n", name.c_str());
    std::string  q     = quant.empty() ? std::string(k_default_quant) : quant;
    std::string  repo  = name;
    const size_t colon = name.find(':');
    if (colon != std::string::npos) {
        q    = name.substr(colon + 1);
        repo = name.substr(0, colon);
    }
    if (!quant_name_ok(q)) {
        return invalid_quant(q);
    }
    if (!repo_name_ok(repo)) {
        fprintf(stderr,
                "Invalid repository name '%s': expected owner/repo made of letters, digits, '_', '.' and '-'.\n",
                repo.c_str());
        return 1;
    }
    printf("Downloading from HuggingFace: %s (quant: %s)\n", repo.c_str(), q.c_str());
    fflush(stdout);

    const std::string path = download_with_env_token(repo + ":" + q, /*quiet=*/false);
    if (path.empty()) {
        fputs("Failed to download from HuggingFace.\n", stderr);
        fputs("Check: repo exists, GGUF files available, network connected.\n", stderr);
        // The hint is left out when a token variable is set, even to an empty value.
        if (!hf_token_from_env()) {
            fputs("For gated models, set HF_TOKEN environment variable.\n", stderr);
        }
        return 1;
    }
    // A '/' would put the link in a subfolder, so "owner/name" with Q4_K_M becomes
    // "owner-name-Q4_K_M.gguf".
    std::string flat = repo;
    for (char & c : flat) {
        if (c == '/') {
            c = '-';
        }
    }
    return link_downloaded_model(path, get_models_dir() + "/" + flat + "-" + q + ".gguf") ? 0 : 1;
}

int pull_from_publishers(const std::string & name, const std::string & quant) {
    // Without a ':' find gives npos and substr takes the whole name. A tag plays no part in the
    // hub search; only ollama_pull below gets the name with it.
    const std::string base = name.substr(0, name.find(':'));
    const std::string q    = quant.empty() ? std::string(k_default_quant) : quant;
    if (!quant_name_ok(q)) {
        return invalid_quant(q);
    }
    for (const std::string & candidate : publisher_candidates(base)) {
        printf("Trying %s:%s...\n", candidate.c_str(), q.c_str());
        fflush(stdout);
        // A name the hub cannot hold is not asked for (and never becomes a
        // link name).
        if (!repo_name_ok(candidate)) {
            // This check covers base as well: the owner already brings the one '/' allowed, so a
            // base with a slash of its own is skipped and the link name stays a single path
            // component.
            continue;
        }
        const std::string path = download_with_env_token(candidate + ":" + q, /*quiet=*/true);
        if (!path.empty()) {
            // The first candidate that downloads ends the search. A failure to link it is the
            // result of the pull, not a reason to ask the next publisher.
            return link_downloaded_model(path, get_models_dir() + "/" + base + "-" + q + ".gguf") ? 0 : 1;
        }
    }
    if (ollama_pull(name)) {
        // A zero exit status alone is not enough: the model must also be found under the name that
        // was asked for.
        const std::string p = resolve_model_path(name);
        if (!p.empty()) {
            printf("Available at: %s\n", terminal_text(p).c_str());
            return 0;
        }
    }
    return could_not_pull(name);
}

// Calls itself at most once: the second pass has catalogue_lookup false, so row is null and the
// catalogue branch cannot be taken again.
int pull_pass(const std::string & name, const std::string & quant, bool catalogue_lookup) {
    // A name that only begins several local models is no name to fetch:
    // the user means one of them, or a name of its own.
    if (report_several_models(look_up_model(name), name)) {
        return 1;
    }
    refresh_stale_catalog();

    const std::string present = resolve_model_path(name);
    if (!present.empty()) {
        printf("Model already available: %s\n", present.c_str());
        return 0;
    }

    if (!catalog_loaded) {
        // Set before the load, so a load that fails is not repeated by the second pass; the update
        // is the one fallback.
        catalog_loaded = true;
        if (!catalog_load()) {
            catalog_update(k_catalog_quiet);
        }
    }

    const catalog_entry * row  = catalogue_lookup ? catalog_lookup(name) : nullptr;
    const bool            repo = is_repo_reference(name);

    // A name in owner/repo form is taken literally, even when the catalogue has a row for it.
    if (row && !repo) {
        std::string q = quant;
        if (q.empty()) {
            // GPU memory is asked for only when the user named no quantization, as this loads the
            // ggml backends.
            const uint64_t free_bytes = largest_gpu_free_bytes();
            q                         = quant_for_vram(free_bytes, row->size_b);
            printf("Auto-selected quant: %s (based on %.1f GB VRAM)\n", q.c_str(),
                   (double) free_bytes / (double) (1ull << 30));
        } else if (!quant_name_ok(q)) {
            return invalid_quant(q);
        }
        printf("Resolving %s \xE2\x86\x92 %s:%s\n", name.c_str(), row->hf_repo, q.c_str());
        // The quantization travels as the tag and the quant argument stays empty; pull_repo splits
        // the two apart again. The second pass also repeats the local lookup, now under the
        // repository's name.
        return pull_pass(std::string(row->hf_repo) + ":" + q, std::string(), /*catalogue_lookup=*/false);
    }

    printf("Pulling %s...\n", name.c_str());
    fflush(stdout);
    return repo ? pull_repo(name, quant) : pull_from_publishers(name, quant);
}

}  // namespace

int cmd_pull(const std::string & name, const std::string & quant) {
    return pull_pass(name, quant, /*catalogue_lookup=*/true);
}

bool is_repo_reference(const std::string & name) {
    if (name.empty() || name[0] == '.' || name[0] == '/') {
        return false;
    }
    const size_t slash = name.find('/');
    // The ':' and the parts around the slash are not examined. "owner/" passes here and is refused
    // later by repo_name_ok, while "a/b/c" fails on its second slash.
    return slash != std::string::npos && name.find('/', slash + 1) == std::string::npos;
}

bool quant_name_ok(const std::string & quant) {
    if (quant.empty()) {
        return false;
    }
    for (char c : quant) {
        if (!is_base_char(c)) {
            return false;
        }
    }
    return true;
}

bool repo_name_ok(const std::string & repo) {
    if (repo.empty() || repo.size() > 256) {
        return false;
    }
    int  slashes       = 0;
    // True while the last byte was a separator. In "a/b..c" the second '.' finds it true and
    // fails; in "a/b-" it is still true at the end, which the return refuses.
    bool after_special = true;  // the start counts as a separator
    for (char c : repo) {
        if (is_base_char(c)) {
            after_special = false;
        } else if (c == '/' || c == '.' || c == '-') {
            if (after_special) {
                return false;
            }
            slashes += c == '/';
            after_special = true;
        } else {
            return false;
        }
    }
    return !after_special && slashes == 1;
}

std::vector<std::string> publisher_candidates(const std::string & base) {
    std::string cap = base;
    for (size_t i = 0; i < cap.size(); ++i) {
        // Looking back at cap, which is being changed, is harmless since toupper leaves '-' alone.
        // "tiny-3b-chat" becomes "Tiny-3b-Chat"; the digit stays as it is.
        if (i == 0 || cap[i - 1] == '-') {
            cap[i] = (char) toupper((unsigned char) cap[i]);
        }
    }
    std::vector<std::string> out;
    for (const char * owner : hf_fallback_owners) {
        out.push_back(std::string(owner) + "/" + base + "-GGUF");
    }
    // Without this test a base that is already capitalised would have each repository tried twice.
    if (cap != base) {
        for (const char * owner : hf_fallback_owners) {
            out.push_back(std::string(owner) + "/" + cap + "-GGUF");
        }
    }
    return out;
}

const char * quant_for_vram(uint64_t free_bytes, int32_t size_b) {
    // The factor is 1/1280, so a GiB counts as 0.8. With 24 GiB free, v is 24576 / 1280 = 19.2:
    // size 8 needs more than 8.8 and gets Q8_0, size 32 needs 17.6 and gets Q4_K_M, size 40 misses
    // 22 but passes 18 and gets Q3_K_S, and size 70 passes only 18.9 and gets IQ2_XS.
    const float v = (float) (free_bytes >> 20) * 0.00078125f;
    const float s = (float) size_b;
    if (v > 1.1f * s) {
        return "Q8_0";
    }
    if (v > 0.55f * s) {
        return "Q4_K_M";
    }
    if (v > 0.45f * s) {
        return "Q3_K_S";
    }
    if (v > 0.35f * s) {
        return "Q2_K";
    }
    if (v > 0.27f * s) {
        return "IQ2_XS";
    }
    // Also the answer without a GPU: v is then 0, which is not above the threshold of any size
    // from 0 up.
    return "Q4_K_M";
}

uint64_t largest_gpu_free_bytes() {
    // Backends built as separate libraries register their devices here, so this must come before
    // the devices are counted.
    ggml_backend_load_all();
    uint64_t best = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_GPU) {
            continue;
        }
        size_t free_b = 0, total_b = 0;
        ggml_backend_dev_memory(dev, &free_b, &total_b);
        // Takes the largest single device; memory of several GPUs is not added up.
        if (free_b > best) {
            best = free_b;
        }
    }
    return best;
}

std::optional<std::string> hf_token_from_env() {
    for (const char * var : { "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN" }) {
        if (env_rules::is_set(var)) {
            return env_rules::string_or(var, "");
        }
    }
    return std::nullopt;
}

bool link_downloaded_model(const std::string & downloaded, const std::string & link) {
    std::error_code   ec;
    // A relative link target is resolved from the link's own folder, not from the working
    // directory, so the path is made absolute first. If that fails, the path is used as given.
    const fs::path    abs    = fs::absolute(downloaded, ec);
    const std::string target = ec ? downloaded : abs.lexically_normal().string();
    printf("Downloaded: %s\n", terminal_text(target).c_str());

    const std::string dir = get_models_dir();
    fs::create_directories(dir, ec);
    // Declared outside the branch that takes it, so that it lives on through the test and the
    // linking below.
    models_folder_lock lock;
    std::string        why;
    if (ec) {
        why = "Cannot create " + dir + ": " + ec.message();
    } else {
        // The name is added under the models folder's lock, from the test of
        // the entry below to the new link (never around the download): a
        // delete or copy of the same name waits for it.
        ec = lock_models_folder(dir, lock);
        if (ec) {
            why = models_lock_failure(dir, ec);
        }
    }
    if (!ec) {
        // symlink_status looks at the entry itself, while exists follows it. A link with a missing
        // file is thus present for the first and absent for the second, which is the case to
        // replace.
        const fs::file_status st = fs::symlink_status(link, ec);
        // An entry from an earlier pull stays, unless it is a link whose
        // file is gone: the name would then not open. Such a link is
        // replaced in one rename.
        const bool replace = fs::is_symlink(st) && !fs::exists(link, ec);
        if (fs::exists(st) && !replace) {
            return true;
        }
        // Overwrites whatever the two probes left in ec, so only the linking decides the result.
        ec = add_model_name(dir, target, link, replace);
        if (!ec) {
            printf("Linked: %s\n", terminal_text(link).c_str());
            return true;
        }
        why = "Cannot link " + link + ": " + ec.message();
    }
    // The model is in the cache, but the name the pull was to make is not.
    printf("Available via HF cache: %s\n", terminal_text(target).c_str());
    fflush(stdout);
    fprintf(stderr, "%s\n", terminal_text(why).c_str());
    return false;
}

std::string find_on_path(const std::string & name) {
    const std::string path  = env_rules::string_or("PATH", "");
    size_t            start = 0;
    for (;;) {
        const size_t      end       = path.find(':', start);
        const std::string dir       = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat       st;
        // stat follows symbolic links, so a link to a program is accepted. The regular-file test
        // is needed because folders usually pass the X_OK check too.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        // Tested after the candidate, so the last folder, which has no ':' behind it, is still
        // searched.
        if (end == std::string::npos) {
            return std::string();
        }
        start = end + 1;
    }
}
