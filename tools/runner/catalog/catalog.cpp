// The runtime catalogue, its file and download, and the update and models
// commands.
#include "catalog.h"

#include "hub_http.h"
#include "json_scan.h"
#include "model_path.h"
#include "utf8_text.h"

#include "env_rules.h"
#include "orvex_hw.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

#ifndef PELLOQ_CATALOG_HOST
#define PELLOQ_CATALOG_HOST "catalog.pelloq.invalid"
#endif

std::vector<catalog_entry>           catalog_entries;
std::vector<std::unique_ptr<char[]>> catalog_strings;
bool                                 catalog_loaded = false;

namespace {

// Reported by update when the download fails: the compiled-in table is
// announced with this count (it has fewer rows).
constexpr int k_builtin_catalog_announced = 90;

// Reads a catalogue text into rows whose strings live in `strings`; true when
// there is at least one row. Clears both first.
bool parse_catalog(const std::string & text, std::vector<catalog_entry> & rows,
                   std::vector<std::unique_ptr<char[]>> & strings) {
    rows.clear();
    strings.clear();
    auto keep = [&strings](const std::string & str) {
        std::unique_ptr<char[]> p(new char[str.size() + 1]);
        memcpy(p.get(), str.c_str(), str.size() + 1);
        strings.push_back(std::move(p));
        return (const char *) strings.back().get();
    };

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
        pos                      = close + 1;
        const std::string object = text.substr(open, close - open + 1);

        const std::string alias   = json_find_string(object, "alias");
        const std::string hf_repo = json_find_string(object, "hf_repo");
        if (alias.empty() || hf_repo.empty()) {
            continue;
        }
        const std::string description = json_find_string(object, "description");
        catalog_entry     e{};
        e.size_b      = json_find_int(object, "size_b");
        e.is_moe      = json_true_after(object, "is_moe");
        e.active_b    = json_find_int(object, "active_b");
        e.alias       = keep(alias);
        e.hf_repo     = keep(hf_repo);
        e.description = keep(description);
        rows.push_back(e);
    }
    return !rows.empty();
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
    const char * home = home_folder(home_order::home_first);
    return std::string(home ? home : ".") + "/.pelloq";
}

std::string catalog_path() {
    return data_dir() + "/catalog.json";
}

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

bool catalog_host_configured() {
    std::string host = catalog_url();
    host             = host.substr(host.find("://") + 3);
    host             = host.substr(0, host.find_first_of("/?#"));
    host             = host.substr(host.rfind('@') == std::string::npos ? 0 : host.rfind('@') + 1);
    if (!host.empty() && host[0] == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    for (char & c : host) {
        c = (char) tolower((unsigned char) c);
    }
    while (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    const std::string reserved = ".invalid";
    return !host.empty() && host != "invalid" &&
           !(host.size() > reserved.size() &&
             host.compare(host.size() - reserved.size(), reserved.size(), reserved) == 0);
}

bool catalog_update(int flags) {
    const bool        quiet = (flags & k_catalog_quiet) != 0;
    const std::string path  = catalog_path();
    auto              fail  = [quiet](const std::string & line) {
        if (!quiet) {
            fflush(stdout);
            fputs(line.c_str(), stderr);
        }
        return false;
    };

    std::error_code ec;
    fs::create_directories(data_dir(), ec);
    if (ec) {
        return fail("Cannot create " + data_dir() + ": " + ec.message() + "\n");
    }
    if (!quiet) {
        printf("Updating model catalog...\n");
        fflush(stdout);
    }
    if (!catalog_host_configured()) {
        return fail("Catalog update failed: no catalogue host is configured (set PELLOQ_CATALOG_HOST to one, "
                    "for example catalog.example.org or http://127.0.0.1:8000)\n");
    }

    // The answer goes to a file beside the catalogue and replaces it only
    // when it is a whole answer of status 200, within the size the loader
    // reads, that holds at least one entry.
    const std::string  url          = catalog_url();
    const std::string  tmp          = path + ".download";
    bool               write_failed = false;
    const fetch_result r            = http_fetch_file(url, {}, k_catalog_max_bytes, tmp, write_failed);
    if (write_failed) {
        fs::remove(tmp, ec);
        return fail("Catalog update failed: cannot write " + tmp + "\n");
    }
    if (r.end == fetch_end::unreachable) {
        return fail("Catalog update failed: could not reach " + url + "\n");
    }
    if (r.end == fetch_end::too_large) {
        return fail("Catalog update failed: the catalogue from " + url + " is larger than " +
                    std::to_string(k_catalog_max_bytes) + " bytes\n");
    }
    if (r.status != 200) {
        return fail("Catalog update failed (HTTP " + std::to_string(r.status) + ")\n");
    }
    std::string text;
    {
        std::ifstream in(tmp, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<catalog_entry>           rows;
    std::vector<std::unique_ptr<char[]>> strings;
    if (!parse_catalog(text, rows, strings)) {
        fs::remove(tmp, ec);
        return fail("Catalog update failed: the answer from " + url + " holds no catalogue entry\n");
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return fail("Cannot replace " + path + ": " + ec.message() + "\n");
    }
    if (!quiet) {
        printf("Catalog updated: %s\n", path.c_str());
    }
    catalog_load();
    return true;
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
    std::vector<catalog_entry>           rows;
    std::vector<std::unique_ptr<char[]>> strings;
    const bool                           any = parse_catalog(text, rows, strings);
    // Moving the storage keeps every string at its address.
    catalog_entries = std::move(rows);
    catalog_strings = std::move(strings);
    return any;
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
    } else if (catalog_load()) {
        // The catalogue kept from an earlier update is what pull reads.
        printf("  Using the catalog kept from an earlier update: %s (%zu models)\n", catalog_path().c_str(),
               catalog_entries.size());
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
        char                  size[16];
        if (e.is_moe) {
            snprintf(size, sizeof(size), "%dB/%dB", e.active_b, e.size_b);
        } else {
            snprintf(size, sizeof(size), "%dB", e.size_b);
        }
        printf("  %-20s %-6s %s\n", terminal_text(e.alias).c_str(), size, terminal_text(e.description).c_str());
    }
    printf("\nPull a model:  pelloq pull <name>\n");
    printf("               pelloq pull owner/repo:Q4_K_M   (any HuggingFace GGUF)\n");
    printf("               pelloq pull <name>              (auto-searches HF + Ollama)\n");
    printf("Run a model:   pelloq run <name>\n\n");
}
