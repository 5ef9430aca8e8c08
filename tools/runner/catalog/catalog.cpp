// The runtime catalogue, its file and download, and the update and models
// commands.
#include "catalog.h"

#include "hub_http.h"
#include "model_path.h"
#include "utf8_text.h"

#include "env_rules.h"
#include "output_file.h"
#include "orvex_hw.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

#ifndef PELLOQ_CATALOG_HOST
// Keeps the list of downloadable models in two layers: rows from a downloaded catalog.json, held
// in the globals below, and a compiled-in table behind them. An update derives the address from
// the environment or this build-time default, fetches and parses the answer in memory, writes the
// file, and then swaps the new rows in. Lookup and listing both put the downloaded rows first.
// Lookup reads the globals as they are, so a load or an update has to come before it for
// downloaded rows to be found.
#define PELLOQ_CATALOG_HOST "catalog.pelloq.invalid"
#endif

std::vector<catalog_entry>           catalog_entries;
// Owns the character buffers read together with the rows. Replace both vectors together, since
// rows carry plain char pointers.
std::vector<std::unique_ptr<char[]>> catalog_strings;
bool                                 catalog_loaded = false;

namespace {

// Reported by update when the download fails: the compiled-in table is
// announced with this count (it has fewer rows).
constexpr int k_builtin_catalog_announced = 90;

// Matches the full alias or the part before its first colon: "foo:7b" is found by "foo:7b" and by
// "foo", but not by "fo" or "foo:". The length test is what rules out shorter prefixes. Case
// matters.
bool alias_matches(const char * alias, const std::string & name) {
    if (name == alias) {
        return true;
    }
    const char * colon = strchr(alias, ':');
    return colon && name.size() == (size_t) (colon - alias) && name.compare(0, name.size(), alias, name.size()) == 0;
}

}  // namespace

std::string data_dir() {
    // Without a home folder the data goes into .pelloq under the current directory.
    const char * home = home_folder(home_order::home_first);
    return std::string(home ? home : ".") + "/.pelloq";
}

std::string catalog_path() {
    return data_dir() + "/catalog.json";
}

std::string catalog_url() {
    // A variable that is set but empty counts as unset, so the build-time host applies.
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
    // A bracketed IPv6 address contains colons itself, so it is cut after the ']': "[::1]:8000"
    // gives "[::1]". The plain cut at the first colon would leave only "[".
    if (!host.empty() && host[0] == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    for (char & c : host) {
        c = (char) tolower((unsigned char) c);
    }
    // A trailing dot marks a fully qualified name, so "x.invalid." must be treated like
    // "x.invalid".
    while (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    const std::string reserved = ".invalid";
    return !host.empty() && host != "invalid" &&
           !(host.size() > reserved.size() &&
             host.compare(host.size() - reserved.size(), reserved.size(), reserved) == 0);
}

// Returns true once the new file is committed and its rows are in memory. A failure returns false
// before the globals are touched, so rows loaded earlier stay usable. The quiet flag silences
// progress, skipped rows and errors alike, which leaves the return value as the only sign.
bool catalog_update(int flags) {
    const bool        quiet = (flags & k_catalog_quiet) != 0;
    const std::string path  = catalog_path();
    auto              fail  = [quiet](const std::string & line) {
        if (!quiet) {
            // Flushes buffered progress first, so that it appears ahead of the error when both
            // streams go to the same place.
            fflush(stdout);
            fputs(line.c_str(), stderr);
        }
        return false;
    };

    std::error_code ec;
    // The error_code overload reports failure without throwing, and a directory that already
    // exists is no error.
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

    // The answer is read into memory (at most the size the loader reads) and
    // replaces the catalogue only when it is a whole answer of status 200
    // that the reader takes as a catalogue; the file is written beside it
    // and renamed over it.
    const std::string  url = catalog_url();
    std::string        text;
    const fetch_result r = http_fetch_text(url, {}, k_catalog_max_bytes, text);
    // How the transfer ended is checked before the status, so these two cases get their own
    // messages rather than an HTTP number.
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
    std::vector<catalog_entry>           rows;
    std::vector<std::unique_ptr<char[]>> strings;
    catalog_read_report                  report;
    if (!catalog_read_text(text, rows, strings, report)) {
        return fail("Catalog update failed: the answer from " + url + " " + report.refused + "\n");
    }
    output_file out(path);
    std::string why;
    // The chain stops at the first step that fails, so why describes that step.
    if (!out.open(why) || !out.write(text.data(), text.size(), why) || !out.commit(why, text.size())) {
        return fail("Catalog update failed: cannot write " + path + ": " + why + "\n");
    }
    if (!quiet) {
        fflush(stdout);
        for (const std::string & line : report.skipped) {
            fprintf(stderr, "Catalog %s\n", line.c_str());
        }
        // The report can count more skipped rows than it has lines for; with 25 counted and 20
        // listed, this prints 5 more.
        if (report.skipped_count > report.skipped.size()) {
            fprintf(stderr, "Catalog: %zu more entries skipped\n", report.skipped_count - report.skipped.size());
        }
        printf("Catalog updated: %s\n", path.c_str());
    }
    // The rows just read are the file's: no second read.
    catalog_entries = std::move(rows);
    // Moving the vector leaves each buffer at its address, so pointers in the new rows stay valid.
    // The previous rows and buffers are released by these two assignments, so an entry pointer
    // obtained from an earlier lookup must not be used after an update.
    catalog_strings = std::move(strings);
    return true;
}

// The first match wins, so a short name picks the earliest row of its family: with "foo:7b" before
// "foo:13b", "foo" gives the 7b row. A downloaded row beats a compiled-in one even when it matches
// just by its short name. Returns null when neither layer matches; the entry stays owned by the
// catalogue.
const catalog_entry * catalog_lookup(const std::string & name) {
    for (const catalog_entry & e : catalog_entries) {
        if (alias_matches(e.alias, name)) {
            return &e;
        }
    }
    // The compiled-in table ends with a row whose alias is null.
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
    // Flags of 0 let the update print its own error, so the branches below just say which
    // catalogue is in use instead.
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
    // A version below 1 is reported as the compiled-in defaults.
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
    // The catalogue pull reads: the rows of the kept catalogue.json first
    // (they win a lookup), then the compiled-in rows that no kept row of the
    // same alias hides.
    catalog_load();
    auto print_row = [](const catalog_entry & e) {
        char size[16];
        // A mixture-of-experts row shows active before total size: 3 and 30 give "3B/30B", which
        // exactly fills the six-character column.
        if (e.is_moe) {
            snprintf(size, sizeof(size), "%dB/%dB", e.active_b, e.size_b);
        } else {
            snprintf(size, sizeof(size), "%dB", e.size_b);
        }
        printf("  %-20s %-6s %s\n", terminal_text(e.alias).c_str(), size, terminal_text(e.description).c_str());
    };
    // Holds strings rather than char pointers, so equal aliases from the two layers compare by
    // content.
    std::set<std::string> runtime_aliases;
    for (const catalog_entry & e : catalog_entries) {
        print_row(e);
        runtime_aliases.insert(e.alias);
    }
    for (int i = 0; i < k_builtin_catalog_rows; ++i) {
        // Compares whole aliases: a downloaded "foo:7b" hides the compiled-in "foo:7b" but not
        // "foo:13b".
        if (runtime_aliases.count(builtin_catalog[i].alias) == 0) {
            print_row(builtin_catalog[i]);
        }
    }
    printf("\nPull a model:  pelloq pull <name>\n");
    printf("               pelloq pull owner/repo:Q4_K_M   (any HuggingFace GGUF)\n");
    printf("               pelloq pull <name>              (auto-searches HF + Ollama)\n");
    printf("Run a model:   pelloq run <name>\n\n");
}
