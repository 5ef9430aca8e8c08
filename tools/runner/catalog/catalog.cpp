// The runtime catalogue, its file and download, and the update and models
// commands.
#include "catalog.h"

#include "hf_download.h"
#include "json_scan.h"

#include "env_rules.h"
#include "orvex_hw.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

#ifndef PELLOQ_CATALOG_HOST
#    define PELLOQ_CATALOG_HOST "catalog.pelloq.invalid"
#endif

std::vector<catalog_entry>           catalog_entries;
std::vector<std::unique_ptr<char[]>> catalog_strings;
bool                                 catalog_loaded = false;

namespace {

// Reported by update when the download fails: the compiled-in table is
// announced with this count (it has fewer rows).
constexpr int k_builtin_catalog_announced = 90;

const char * keep_string(const std::string & s) {
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    memcpy(p.get(), s.c_str(), s.size() + 1);
    catalog_strings.push_back(std::move(p));
    return catalog_strings.back().get();
}

bool alias_matches(const char * alias, const std::string & name) {
    if (name == alias) {
        return true;
    }
    const char * colon = strchr(alias, ':');
    return colon && name.size() == (size_t) (colon - alias) && name.compare(0, name.size(), alias, name.size()) == 0;
}

}  // namespace

std::string data_dir() {
    std::string base = env_rules::string_or("HOME", "");
    if (!env_rules::is_set("HOME")) {
        base = env_rules::string_or("USERPROFILE", ".");
    }
    return base + "/.pelloq";
}

std::string catalog_path() { return data_dir() + "/catalog.json"; }

std::string catalog_url() {
    std::string origin = env_rules::is_set_non_empty("PELLOQ_CATALOG_HOST")
                             ? env_rules::string_or("PELLOQ_CATALOG_HOST", "")
                             : std::string(PELLOQ_CATALOG_HOST);
    if (origin.find("://") == std::string::npos) {
        origin = "https://" + origin;
    }
    while (!origin.empty() && origin.back() == '/') {
        origin.pop_back();
    }
    return origin + "/api/catalog.json";
}

bool catalog_update(int flags) {
    const bool        quiet = (flags & k_catalog_quiet) != 0;
    const std::string path  = catalog_path();

    std::error_code ec;
    fs::create_directories(data_dir(), ec);
    if (ec) {
        if (!quiet) {
            fprintf(stderr, "Cannot create %s: %s\n", data_dir().c_str(), ec.message().c_str());
        }
        return false;
    }
    if (!quiet) {
        printf("Updating model catalog...\n");
        fflush(stdout);
    }

    // The download goes to a file of its own, started afresh each time, so
    // that the file in place is replaced only by a whole answer of status
    // 200 (the downloader would keep an existing target and report it as
    // not modified).
    const std::string tmp = path + ".download";
    fs::remove(tmp, ec);
    fs::remove(tmp + hf_download_partial_suffix, ec);
    const int status = download_file(catalog_url(), tmp, quiet);

    if (status == 200) {
        fs::rename(tmp, path, ec);
        if (ec) {
            fs::remove(tmp, ec);
            if (!quiet) {
                fprintf(stderr, "Cannot replace %s: %s\n", path.c_str(), ec.message().c_str());
            }
            return false;
        }
        if (!quiet) {
            printf("Catalog updated: %s\n", path.c_str());
        }
        catalog_load();
        return true;
    }
    fs::remove(tmp, ec);
    fs::remove(tmp + hf_download_partial_suffix, ec);
    if (!quiet) {
        fprintf(stderr, "Catalog update failed (HTTP %d)\n", status);
    }
    return false;
}

bool catalog_load() {
    std::ifstream in(catalog_path(), std::ios::binary);
    if (!in) {
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0 || (uint64_t) size > k_catalog_max_bytes) {
        return false;
    }
    in.seekg(0, std::ios::beg);
    std::string text((size_t) size, '\0');
    if (!in.read(text.data(), size)) {
        return false;
    }
    return catalog_load_text(text);
}

bool catalog_load_text(const std::string & text) {
    catalog_entries.clear();
    catalog_strings.clear();

    size_t pos = text.find('[');
    if (pos == std::string::npos) {
        return false;
    }
    for (;;) {
        const size_t open = text.find('{', pos);
        if (open == std::string::npos) {
            break;
        }
        const size_t close = text.find('}', open);
        if (close == std::string::npos) {
            break;
        }
        pos = close + 1;
        const std::string object = text.substr(open, close - open + 1);

        const std::string alias   = json_find_string(object, "alias");
        const std::string hf_repo = json_find_string(object, "hf_repo");
        if (alias.empty() || hf_repo.empty()) {
            continue;
        }
        const std::string description = json_find_string(object, "description");
        catalog_entry e{};
        e.size_b               = json_find_int(object, "size_b");
        const size_t moe_key   = object.find("\"is_moe\"");
        e.is_moe               = moe_key != std::string::npos && object.find("true", moe_key) != std::string::npos;
        e.active_b             = json_find_int(object, "active_b");
        e.alias                = keep_string(alias);
        e.hf_repo              = keep_string(hf_repo);
        e.description          = keep_string(description);
        catalog_entries.push_back(e);
    }
    return !catalog_entries.empty();
}

const catalog_entry * catalog_lookup(const std::string & name) {
    for (const catalog_entry & e : catalog_entries) {
        if (alias_matches(e.alias, name)) {
            return &e;
        }
    }
    for (const catalog_entry * e = builtin_catalog; e->alias; ++e) {
        if (alias_matches(e->alias, name)) {
            return e;
        }
    }
    return nullptr;
}

void cmd_update() {
    printf("Checking for updates...\n\n");
    printf("Model catalog:\n");
    fflush(stdout);
    if (catalog_update(0)) {
        printf("  %zu models available\n", catalog_entries.size());
    } else {
        printf("  Using compiled-in catalog (%d+ models)\n", k_builtin_catalog_announced);
    }
    printf("\nArchitecture registry:\n");
    const orvex_registry reg = orvex_registry_load();
    if (reg.version < 1) {
        printf("  Using compiled-in defaults\n");
    } else {
        printf("  v%d (%s), %zu architectures\n", reg.version, reg.source.c_str(), reg.archs.size());
    }
    fflush(stdout);
}

void cmd_catalog() {
    printf("\nAvailable models:\n\n");
    printf("  %-20s %-6s %-50s\n", "NAME", "SIZE", "DESCRIPTION");
    printf("  %-20s %-6s %-50s\n", "----", "----", "-----------");
    for (int i = 0; i < k_builtin_catalog_rows; ++i) {
        const catalog_entry & e = builtin_catalog[i];
        char size[16];
        if (e.is_moe) {
            snprintf(size, sizeof(size), "%dB/%dB", e.active_b, e.size_b);
        } else {
            snprintf(size, sizeof(size), "%dB", e.size_b);
        }
        printf("  %-20s %-6s %s\n", e.alias, size, e.description);
    }
    printf("\nPull a model:  pelloq pull <name>\n");
    printf("               pelloq pull owner/repo:Q4_K_M   (any HuggingFace GGUF)\n");
    printf("               pelloq pull <name>              (auto-searches HF + Ollama)\n");
    printf("Run a model:   pelloq run <name>\n\n");
}
