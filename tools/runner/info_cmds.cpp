// info, list, show and rm.
#include "info_cmds.h"

#include "gguf_scan.h"
#include "model_files.h"
#include "model_path.h"
#include "orvex_hw.h"
#include "utf8_text.h"

#include "ggml-backend.h"
#include "gguf.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct gguf_header {
    gguf_context * ctx = nullptr;
    explicit gguf_header(const std::string & path) {
        // A pipe or device would block the reader: only regular files.
        if (opens_as_regular_file(path)) {
            gguf_init_params params = { /*no_alloc =*/true, /*ctx =*/nullptr };
            ctx                     = gguf_init_from_file(path.c_str(), params);
        }
    }
    ~gguf_header() {
        if (ctx) {
            gguf_free(ctx);
        }
    }
    gguf_header(const gguf_header &)             = delete;
    gguf_header & operator=(const gguf_header &) = delete;
};

uint64_t size_or_zero(const fs::path & p) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(p, ec);
    return ec ? 0 : (uint64_t) n;
}

// A *.gguf entry that is a regular file or a link to one (pipes, sockets and
// folders of that name are passed over).
bool is_local_model(const fs::directory_entry & e) {
    return e.path().extension() == ".gguf" && model_file_kind_ok(e.path().string());
}

// Local models of the models folder, in listing order; none when the folder
// is missing or cannot be listed.
std::vector<fs::directory_entry> local_models() {
    std::vector<fs::directory_entry> out;
    std::error_code                  ec;
    fs::directory_iterator           it(get_models_dir(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (is_local_model(*it)) {
            out.push_back(*it);
        }
    }
    return out;
}

std::string modified_text(const fs::path & p) {
    std::error_code ec;
    const auto      ft = fs::last_write_time(p, ec);
    if (ec) {
        return "?";
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(ft));
    std::tm           tm{};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M", &tm);
    return buf;
}

void list_ollama_models() {
    // The store resolution reads: every row listed here resolves there.
    const std::string library = ollama_library_dir();
    if (library.empty()) {
        return;
    }
    std::error_code ec;
    if (!fs::is_directory(library, ec)) {
        return;
    }
    fs::directory_iterator models(library, ec);
    for (; !ec && models != fs::directory_iterator(); models.increment(ec)) {
        std::error_code kind_ec;
        if (!models->is_directory(kind_ec)) {
            continue;
        }
        std::error_code        tag_ec;
        fs::directory_iterator tags(models->path(), tag_ec);
        for (; !tag_ec && tags != fs::directory_iterator(); tags.increment(tag_ec)) {
            const std::string name = models->path().filename().string() + ":" + tags->path().filename().string();
            std::string       path;
            try {
                path = resolve_model_path(name);
            } catch (const fs::filesystem_error &) {
                continue;
            }
            if (path.empty()) {
                // One line for an entry of the store that names no model
                // (a manifest that is no regular file, too large, without a
                // model layer, or whose blob is gone); the walk goes on.
                std::string why;
                if (ollama_model_blob(models->path().filename().string(), tags->path().filename().string(), &why)
                        .empty()) {
                    fflush(stdout);
                    fprintf(stderr, "Skipping Ollama model %s: %s\n", terminal_text(name).c_str(), why.c_str());
                }
                continue;
            }
            const uint64_t    n = size_or_zero(path);
            const std::string s = n == 0 ? std::string("?") : n >= 1000000001ull ? size_gb_text(n) : size_mb_text(n);
            printf("%-35s %10s %10s (local)\n", terminal_text(name).c_str(), s.c_str(), "");
        }
    }
}

}  // namespace

std::string size_gb_text(uint64_t bytes) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.1f GB", (double) bytes * 1e-9);
    return buf;
}

std::string size_mb_text(uint64_t bytes) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.0f MB", (double) bytes * 1e-6);
    return buf;
}

std::string quant_label(const std::string & path) {
    uint32_t ft = 0;
    if (!gguf_scan_u32(path, "general.file_type", &ft)) {
        return "?";
    }
    switch (ft) {
        case 0:
            return "F32";
        case 1:
            return "F16";
        case 2:
            return "Q4_0";
        case 7:
            return "Q8_0";
        case 15:
            return "Q4_K_M";
        default: {
            char buf[16];
            snprintf(buf, sizeof(buf), "Q%u", ft);
            return buf;
        }
    }
}

void cmd_info() {
    ggml_backend_load_all();
    orvex_autoconfig cfg{};
    orvex_autoconfig_detect_hardware(&cfg);

    printf("Pelloq CLI:  v1.0.0\n");
    printf("Engine:         v1.0.0\n");
    if (cfg.gpu_name) {
        printf("GPU:            %s\n", terminal_text(cfg.gpu_name).c_str());
    } else {
        printf("GPU:            none detected\n");
    }
    printf("Models dir:     %s\n", get_models_dir().c_str());

    int      count = 0;
    uint64_t total = 0;
    for (const fs::directory_entry & e : local_models()) {
        ++count;
        total += size_or_zero(e.path());
    }
    printf("Local models:   %d (%.1f GB)\n", count, (double) total * 1e-9);
}

void cmd_list() {
    printf("%-35s %10s %10s %s\n", "NAME", "SIZE", "QUANT", "MODIFIED");
    for (const fs::directory_entry & e : local_models()) {
        const uint64_t n = size_or_zero(e.path());
        printf("%-35s %10s %10s %s\n", terminal_text(e.path().stem().string()).c_str(),
               (n > 1000000000ull ? size_gb_text(n) : size_mb_text(n)).c_str(), quant_label(e.path().string()).c_str(),
               modified_text(e.path()).c_str());
    }
    list_ollama_models();
}

int cmd_show(const std::string & model) {
    const model_lookup found = look_up_model(model);
    if (report_several_models(found, model)) {
        return 1;
    }
    const std::string & path = found.path;
    if (path.empty()) {
        fprintf(stderr, "Model not found: %s\n", model.c_str());
        fprintf(stderr, "Try: pelloq pull %s\n", model.c_str());
        return 2;
    }
    const gguf_header h(path);
    if (!h.ctx) {
        fprintf(stderr, "Failed to read GGUF: %s\n", terminal_text(path).c_str());
        return 1;
    }
    std::string arch = "?";
    std::string name = "?";
    orvex_gguf_get_str(h.ctx, "general.architecture", &arch);
    orvex_gguf_get_str(h.ctx, "general.name", &name);
    const auto u32 = [&](const char * suffix) {
        uint32_t v = 0;
        return orvex_gguf_get_u32(h.ctx, (arch + suffix).c_str(), &v) ? v : 0u;
    };
    const uint32_t layers       = u32(".block_count");
    const uint32_t embedding    = u32(".embedding_length");
    const uint32_t experts      = u32(".expert_count");
    const uint32_t experts_used = u32(".expert_used_count");
    const uint32_t context      = u32(".context_length");
    const uint32_t heads        = u32(".attention.head_count");
    const uint64_t size         = size_or_zero(path);

    // The file's own texts, and its name, reach the terminal escaped.
    printf("Name:          %s\n", terminal_text(name).c_str());
    printf("Architecture:  %s\n", terminal_text(arch).c_str());
    printf("Layers:        %u\n", layers);
    printf("Embedding:     %u\n", embedding);
    printf("Heads:         %u\n", heads);
    if (experts != 0) {
        printf("Experts:       %u routed", experts);
        if (experts_used != 0) {
            printf(" (%u active)", experts_used);
        }
        printf("\n");
    }
    printf("Context:       %u tokens\n", context);
    printf("Size:          %.1f GB\n", (double) size * 1e-9);
    printf("Location:      %s\n", terminal_text(path).c_str());
    return 0;
}

int cmd_rm(const std::string & model) {
    if (model.empty()) {
        // An empty name would match every model of the folder.
        fprintf(stderr, "Usage: pelloq rm <model>\n");
        return 1;
    }
    const std::string dir = get_models_dir();
    // Only names of the models folder itself: a separator or ".." would
    // reach files outside it.
    if (!model_name_stays_inside(model)) {
        fprintf(stderr, "Model not found in %s: %s\n", dir.c_str(), model.c_str());
        return 2;
    }
    // The folder's names stay as this command sees them from here to the
    // removal (the daemon's copies and deletes, another rm, wait meanwhile).
    models_folder_lock    lock;
    const std::error_code lock_ec = lock_models_folder(dir, lock);
    if (lock_ec && lock_ec != std::errc::no_such_file_or_directory) {
        fprintf(stderr, "Error: %s\n", models_lock_failure(dir, lock_ec).c_str());
        return 1;
    }
    // Only what is named in full: a model, or a link of exactly that name
    // (not followed: a link that dangles or loops goes as it stands). A name
    // that only begins other models removes nothing.
    const std::string target = models_folder_entry(dir, model);
    if (target.empty()) {
        fprintf(stderr, "Model not found in %s: %s\n", dir.c_str(), model.c_str());
        const std::vector<std::string> starting = model_names_starting_with(dir, model);
        if (starting.empty()) {
            return 2;
        }
        fprintf(stderr, "Models whose names begin with it:\n");
        for (const std::string & m : starting) {
            fprintf(stderr, "  %s\n", terminal_text(m).c_str());
        }
        fprintf(stderr, "Name the one to remove in full.\n");
        return 1;
    }

    printf("Removing %s (%.1f GB)... ", terminal_text(target).c_str(), (double) size_or_zero(target) * 1e-9);
    fflush(stdout);
    // A link goes itself (never its target), even when it dangles. Other
    // names of the folder that lead to this file keep it.
    std::string           kept_as;
    const std::error_code ec = remove_model_name(dir, target, kept_as);
    if (ec) {
        printf("failed\n");
        fprintf(stderr, "Error: cannot remove %s: %s\n", terminal_text(target).c_str(), ec.message().c_str());
        return 1;
    }
    if (!kept_as.empty()) {
        printf("done (the file stays as %s, another name for it)\n", terminal_text(kept_as).c_str());
    } else {
        printf("done\n");
    }
    return 0;
}
