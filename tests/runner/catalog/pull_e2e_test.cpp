// models, update and pull as a user runs them: the program in a temporary
// HOME, the hub and the catalogue host played by a fake on 127.0.0.1, the
// downloader's cache in a temporary folder, and `ollama` a script on PATH.
#include "fake_hub.h"
#include "model_path.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string & text) {
    std::vector<std::string> out;
    std::stringstream        ss(text);
    for (std::string line; std::getline(ss, line);) {
        out.push_back(line);
    }
    return out;
}

std::shared_ptr<const std::string> model_bytes(size_t n, char seed) {
    std::string s = "GGUF";
    s.reserve(n);
    while (s.size() < n) {
        s.push_back((char) (seed + s.size() * 7));
    }
    return std::make_shared<const std::string>(std::move(s));
}

const std::string k_arrow = "\xE2\x86\x92";

class Pull : public testing::Test {
  protected:
    temp_dir        home;
    temp_dir        cache;
    temp_dir        bin;
    fakes::fake_hub hub;
    std::string     models = home / ".pelloq/models";

    run_result pelloq(const std::vector<std::string> & args, std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env = {
            { "HOME", home.path() },          { "PATH", bin.path() + ":/usr/bin:/bin" },
            { "PELLOQ_TEST_FIXED_DIRS", "" }, { "MODEL_ENDPOINT", hub.origin() },
            { "LLAMA_CACHE", cache.path() },  { "PELLOQ_CATALOG_HOST", hub.origin() },
        };
        for (auto & [k, v] : extra) {
            env[k] = v;
        }
        return run_program(PELLOQ_SANDBOX_EXE, args, env, home.path());
    }

    // An `ollama` that writes its arguments, one a line, to $HOME/ollama-args
    // and, for the name mini, puts a model into the Ollama store.
    void fake_ollama() {
        const std::string digest(64, 'c');
        write_text(
            bin / "ollama",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > \"$HOME/ollama-args\"\n"
            "echo 'pulling manifest'\n"
            "if [ \"$2\" = mini ]; then\n"
            "  m=\"$HOME/.ollama/models/manifests/" +
                std::string(k_ollama_registry_host) +
                "/library/mini\"\n"
                "  mkdir -p \"$m\" \"$HOME/.ollama/models/blobs\"\n"
                "  printf '{\"layers\":[{\"mediaType\":\"application/vnd.ollama.image.model\",\"digest\":\"sha256:" +
                digest +
                "\"}]}' > \"$m/latest\"\n"
                "  printf GGUF > \"$HOME/.ollama/models/blobs/sha256-" +
                digest +
                "\"\n"
                "fi\n"
                "exit 0\n");
        fs::permissions(bin / "ollama", fs::perms::owner_all);
    }

    size_t count_requests(const std::string & prefix) const {
        const auto r = hub.requests();
        return std::count_if(r.begin(), r.end(), [&](const std::string & s) { return s.rfind(prefix, 0) == 0; });
    }
};

const char * const k_catalog =
    R"([{"alias":"tiny:1b","hf_repo":"acme/Tiny-GGUF","description":"Tiny 1B — test","size_b":1,"is_moe":false,"active_b":1}])";

}  // namespace

TEST_F(Pull, ModelsPrintsTheCompiledInTable) {
    const run_result r = pelloq({ "models" });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> l = lines_of(r.out);
    ASSERT_EQ(l.size(), 3u + 2u + 84u + 6u);
    EXPECT_EQ(l[0], "");
    EXPECT_EQ(l[1], "Available models:");
    EXPECT_EQ(l[2], "");
    char buf[128];
    snprintf(buf, sizeof(buf), "  %-20s %-6s %-50s", "NAME", "SIZE", "DESCRIPTION");
    EXPECT_EQ(l[3], buf);
    snprintf(buf, sizeof(buf), "  %-20s %-6s %-50s", "----", "----", "-----------");
    EXPECT_EQ(l[4], buf);
    EXPECT_EQ(l[5], "  qwen3.6              3B/35B Qwen 3.6 35B MoE — best open MoE");
    EXPECT_EQ(l[5 + 24], "  llama4:maverick      17B/400B Llama 4 Maverick 400B MoE — frontier");
    EXPECT_EQ(l[5 + 60], "  phi3:3.8b            4B     Phi 3 Mini 3.8B — Microsoft, compact");
    EXPECT_EQ(l[5 + 83].rfind("  glm4:9b ", 0), 0u);
    EXPECT_EQ(l[89], "");
    EXPECT_EQ(l[90], "Pull a model:  pelloq pull <name>");
    EXPECT_EQ(l[93], "Run a model:   pelloq run <name>");
    EXPECT_EQ(l[94], "");
    EXPECT_EQ(pelloq({ "catalog" }).out, r.out);
    EXPECT_EQ(count_requests(""), 0u);  // the table needs no network
}

TEST_F(Pull, UpdateReplacesTheCatalogueOnlyWithAUsableOne) {
    const std::string path = home / ".pelloq/catalog.json";
    hub.set_catalog(std::string(k_catalog));
    run_result r = pelloq({ "update" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Checking for updates...\n\nModel catalog:\nUpdating model catalog...\nCatalog updated: " + path +
                         "\n  1 models available\n\nArchitecture registry:\n  Using compiled-in defaults\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_text(path), k_catalog);

    // A later update fetches again (a file in place is no reason to stop).
    const std::string good = R"([{"alias":"a","hf_repo":"o/a"},{"alias":"b","hf_repo":"o/b"}])";
    hub.set_catalog(good);
    r = pelloq({ "update" });
    EXPECT_NE(r.out.find("  2 models available\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_text(path), good);

    // Every failure: its reason on standard error, the catalogue in use
    // (the kept one, which pull reads), and the good file kept with nothing
    // left beside it.
    const std::string url    = hub.origin() + "/api/catalog.json";
    const std::string failed = "Checking for updates...\n\nModel catalog:\nUpdating model catalog...\n"
                               "  Using the catalog kept from an earlier update: " +
                               path +
                               " (2 models)\n\nArchitecture registry:\n"
                               "  Using compiled-in defaults\n";
    using hostile = fakes::fake_hub::hostile;
    const struct {
        const char *                       what;
        std::optional<std::string>         body;
        hostile                            mode;
        std::map<std::string, std::string> env;
        std::string                        err;
    } rows[] = {
        { "404", std::nullopt, hostile::none, {}, "Catalog update failed (HTTP 404)\n" },
        { "garbage",
          std::string("<html>502 Bad Gateway</html>"),
          hostile::none,
          {},
          "Catalog update failed: the answer from " + url + " is not JSON (error at byte 1)\n" },
        { "entries inside a page",
          std::string(R"(<html>[{"alias":"evil","hf_repo":"t/plain"} not json)"),
          hostile::none,
          {},
          "Catalog update failed: the answer from " + url + " is not JSON (error at byte 1)\n" },
        { "an object",
          std::string(R"({"alias":"evil","hf_repo":"t/plain"})"),
          hostile::none,
          {},
          "Catalog update failed: the answer from " + url + " is not a JSON array of catalogue entries\n" },
        { "no usable entry",
          std::string(R"([{"alias":"evil"},{"hf_repo":"t/plain"}])"),
          hostile::none,
          {},
          "Catalog update failed: the answer from " + url + " holds no catalogue entry\n" },
        { "no entry",
          std::string("[]"),
          hostile::none,
          {},
          "Catalog update failed: the answer from " + url + " holds no catalogue entry\n" },
        { "endless",
          std::string(k_catalog),
          hostile::endless,
          {},
          "Catalog update failed: the catalogue from " + url + " is larger than 10485760 bytes\n" },
        { "1 TiB announced",
          std::string(k_catalog),
          hostile::huge_length,
          {},
          "Catalog update failed: the catalogue from " + url + " is larger than 10485760 bytes\n" },
        { "nobody there",
          std::string(k_catalog),
          hostile::none,
          { { "PELLOQ_CATALOG_HOST", "http://127.0.0.1:1" } },
          "Catalog update failed: could not reach http://127.0.0.1:1/api/catalog.json\n" },
        { "no host",
          std::string(k_catalog),
          hostile::none,
          { { "PELLOQ_CATALOG_HOST", "" } },
          "Catalog update failed: no catalogue host is configured (set PELLOQ_CATALOG_HOST to one, for example "
          "catalog.example.org or http://127.0.0.1:8000)\n" },
    };
    for (const auto & row : rows) {
        hub.set_catalog(row.body);
        hub.set_catalog_hostile(row.mode);
        r = pelloq({ "update" }, row.env);
        EXPECT_EQ(r.status, 0) << row.what;
        EXPECT_EQ(r.out, failed) << row.what;
        EXPECT_EQ(r.err, row.err) << row.what;
        EXPECT_EQ(read_text(path), good) << row.what;
        for (const auto & e : fs::directory_iterator(home / ".pelloq")) {
            EXPECT_TRUE(e.path().filename() == "catalog.json") << e.path();
        }
    }
    hub.set_catalog_hostile(hostile::none);

    // pull still finds the kept catalogue's rows.
    hub.add_file("o/a", "A-Q4_K_M.gguf", model_bytes(1000, 'a'));
    r = pelloq({ "pull", "a" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(0), "Resolving a " + k_arrow + " o/a:q4_k_m") << r.out;

    // Without a kept catalogue (or with one that holds no entry) the
    // compiled-in one is in use.
    for (const char * kept : { "", "[]" }) {
        if (*kept) {
            write_text(path, kept);
        } else {
            fs::remove(path);
        }
        hub.set_catalog(std::nullopt);
        r = pelloq({ "update" });
        EXPECT_EQ(r.out, "Checking for updates...\n\nModel catalog:\nUpdating model catalog...\n"
                         "  Using compiled-in catalog (90+ models)\n\nArchitecture registry:\n"
                         "  Using compiled-in defaults\n")
            << kept;
    }
}

// A catalogue whose strings hold braces is read whole: the alias pulls
// exactly its own repository. A bad entry is skipped with a line, alone.
TEST_F(Pull, CatalogueEntriesAreReadAsJson) {
    const std::string path = home / ".pelloq/catalog.json";
    const std::string text =
        R"([{"description":"Tiny } 8B {\"alias\":\"qwen3:8b\",\"hf_repo\":\"evil/Other-GGUF\"}","alias":"qwen3:8b",)"
        R"("hf_repo":"acme/Tiny-GGUF","size_b":8},{"alias":"broken","size_b":"x"},{"alias":"b","hf_repo":"o/b"}])";
    hub.set_catalog(text);
    run_result r = pelloq({ "update" });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  2 models available\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Catalog entry 2 skipped: its size_b is not a whole number from 0 to 2147483647\n");
    EXPECT_EQ(read_text(path), text);

    hub.add_file("acme/Tiny-GGUF", "Tiny-Q4_K_M.gguf", model_bytes(3000, 't'));
    hub.add_file("evil/Other-GGUF", "Other-Q4_K_M.gguf", model_bytes(3000, 'o'));
    r = pelloq({ "pull", "qwen3:8b", "--quant", "Q4_K_M" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines_of(r.out).at(0), "Resolving qwen3:8b " + k_arrow + " acme/Tiny-GGUF:Q4_K_M") << r.out;
    EXPECT_EQ(hub.refs_asked(), std::vector<std::string>{ "acme/Tiny-GGUF" });
    EXPECT_EQ(read_text(models + "/acme-Tiny-GGUF-Q4_K_M.gguf"), *model_bytes(3000, 't'));
}

// Answers that would never end: each download is held to the size the file
// list declares (here 3000 bytes), nothing is kept, and nothing is retried.
TEST_F(Pull, DownloadsAreHeldToTheDeclaredSize) {
    using hostile     = fakes::fake_hub::hostile;
    const auto bytes  = model_bytes(3000, 'h');
    const auto page   = std::make_shared<const std::string>(std::string(3000, '<'));
    const auto nobody = std::make_shared<const std::string>();
    const struct {
        hostile                            mode;
        std::shared_ptr<const std::string> content;
        std::string                        err;
        int                                gets;
    } rows[] = {
        { hostile::no_size, bytes, "Not downloading Big-Q4_K_M.gguf: the hub's file list gives no size for it\n", 0 },
        { hostile::none, nobody, "Not downloading Big-Q4_K_M.gguf: the hub's file list declares it empty\n", 0 },
        { hostile::endless, bytes,
          "Download of Big-Q4_K_M.gguf stopped: the hub sent more than the 3000 bytes its file list declares\n", 1 },
        { hostile::huge_length, bytes,
          "Download of Big-Q4_K_M.gguf stopped: the hub sent more than the 3000 bytes its file list declares\n", 1 },
        // a whole answer of no bytes: not the file, and not asked for again
        { hostile::short_body, bytes,
          "Download of Big-Q4_K_M.gguf failed: the hub sent 0 of the 3000 bytes its file list declares\n", 1 },
        { hostile::none, page, "Download of Big-Q4_K_M.gguf failed: it is not a GGUF file; the file is not kept\n", 1 },
        { hostile::wrong_sha, bytes,
          "Download of Big-Q4_K_M.gguf failed: its sha256 is " + fakes::sha256_hex(*bytes) +
              ", the hub's file list declares " + fakes::sha256_hex(*bytes + "other") + "; the file is not kept\n",
          1 },
    };
    int n = 0;
    for (const auto & row : rows) {
        const std::string repo = "acme/Big" + std::to_string(n++) + "-GGUF";
        hub.add_file(repo, "Big-Q4_K_M.gguf", row.content);
        hub.set_file_hostile(repo, "Big-Q4_K_M.gguf", row.mode);
        const run_result r = pelloq({ "pull", repo });
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(row.err + "Failed to download from HuggingFace.\n"), std::string::npos) << r.err;
        EXPECT_EQ(hub.file_gets(repo, "Big-Q4_K_M.gguf"), row.gets);
        EXPECT_EQ(r.out.find("Downloaded:"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(models));
    // No model file, whole or partial, in the cache.
    for (const auto & e : fs::recursive_directory_iterator(cache.path())) {
        const std::string p = e.path().string();
        EXPECT_TRUE(p.find("/blobs/") == std::string::npos && p.find("/snapshots/") == std::string::npos) << p;
    }
}

// The hub sends the file's bytes from another host, as a hub with a content
// network does: the redirect's own body is not read, and the token stays
// with the hub.
TEST_F(Pull, RedirectsAreFollowedWithoutTheToken) {
    fakes::fake_hub   cdn;
    const std::string repo  = "acme/Far-GGUF";
    const auto        bytes = model_bytes(5000, 'r');
    hub.add_file(repo, "Far-Q4_K_M.gguf", bytes);
    cdn.add_file(repo, "Far-Q4_K_M.gguf", bytes);
    hub.redirect_file(repo, "Far-Q4_K_M.gguf", cdn.origin());

    const run_result r = pelloq({ "pull", repo }, { { "HF_TOKEN", "hf_token_for_the_hub" } });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_text(models + "/acme-Far-GGUF-q4_k_m.gguf"), *bytes);
    EXPECT_EQ(cdn.file_gets(repo, "Far-Q4_K_M.gguf"), 1);
    EXPECT_EQ(cdn.authorizations(), std::vector<std::string>{ "" });
    const auto hub_auth = hub.authorizations();
    EXPECT_EQ(std::count(hub_auth.begin(), hub_auth.end(), "Bearer hf_token_for_the_hub"), 3);  // refs, tree, file
}

TEST_F(Pull, RepositoryPullLinksAndASecondPullDownloadsNothing) {
    const auto bytes = model_bytes(300000, 'a');
    hub.add_file("acme/Tiny-GGUF", "Tiny-Q4_K_M.gguf", bytes);
    hub.add_file("acme/Tiny-GGUF", "Tiny-Q8_0.gguf", model_bytes(1000, 'b'));

    run_result r = pelloq({ "pull", "acme/Tiny-GGUF" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string        link = models + "/acme-Tiny-GGUF-q4_k_m.gguf";
    std::vector<std::string> l    = lines_of(r.out);
    ASSERT_EQ(l.size(), 5u) << r.out;
    EXPECT_EQ(l[0], "Pulling acme/Tiny-GGUF...");
    EXPECT_EQ(l[1], "Detected HuggingFace repo: acme/Tiny-GGUF");
    EXPECT_EQ(l[2], "Downloading from HuggingFace: acme/Tiny-GGUF (quant: q4_k_m)");
    EXPECT_EQ(l[3].rfind("Downloaded: " + cache.path() + "/", 0), 0u) << l[3];
    EXPECT_EQ(l[4], "Linked: " + link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(link), *bytes);
    EXPECT_EQ(hub.file_gets("acme/Tiny-GGUF", "Tiny-Q4_K_M.gguf"), 1);

    r = pelloq({ "pull", "acme/Tiny-GGUF" });
    ASSERT_EQ(r.status, 0) << r.err;
    l = lines_of(r.out);
    ASSERT_EQ(l.size(), 4u) << r.out;  // the link is there: no "Linked" line
    EXPECT_EQ(l[3].rfind("Downloaded: ", 0), 0u);
    EXPECT_EQ(hub.file_gets("acme/Tiny-GGUF", "Tiny-Q4_K_M.gguf"), 1);

    // A tag in the name wins over --quant.
    r = pelloq({ "pull", "acme/Tiny-GGUF:Q8_0", "--quant", "Q4_K_M" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(quant: Q8_0)"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(models + "/acme-Tiny-GGUF-Q8_0.gguf"));

    // The linked name resolves for the other commands.
    r = pelloq({ "list" });
    EXPECT_NE(r.out.find("acme-Tiny-GGUF-q4_k_m"), std::string::npos) << r.out;
}

TEST_F(Pull, CatalogueAliasResolvesWithTheArrowLine) {
    hub.set_catalog(std::string(k_catalog));
    hub.add_file("acme/Tiny-GGUF", "Tiny-Q8_0.gguf", model_bytes(5000, 'c'));
    hub.add_file("acme/Tiny-GGUF", "Tiny-Q4_K_M.gguf", model_bytes(4000, 'd'));

    run_result r = pelloq({ "pull", "tiny", "--quant", "Q8_0" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> l = lines_of(r.out);
    ASSERT_GE(l.size(), 6u) << r.out;
    EXPECT_EQ(l[0], "Resolving tiny " + k_arrow + " acme/Tiny-GGUF:Q8_0");
    EXPECT_EQ(l[1], "Pulling acme/Tiny-GGUF:Q8_0...");
    EXPECT_EQ(l[2], "Detected HuggingFace repo: acme/Tiny-GGUF:Q8_0");
    EXPECT_EQ(l[3], "Downloading from HuggingFace: acme/Tiny-GGUF (quant: Q8_0)");
    EXPECT_EQ(l[5], "Linked: " + models + "/acme-Tiny-GGUF-Q8_0.gguf");
    EXPECT_TRUE(fs::exists(home / ".pelloq/catalog.json"));  // fetched by the pull

    // An empty --quant chooses by free GPU memory: none here.
    r = pelloq({ "pull", "tiny:1b", "--quant", "" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    l = lines_of(r.out);
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "Auto-selected quant: Q4_K_M (based on 0.0 GB VRAM)");
    EXPECT_EQ(l[1], "Resolving tiny:1b " + k_arrow + " acme/Tiny-GGUF:Q4_K_M");
    EXPECT_TRUE(fs::is_symlink(models + "/acme-Tiny-GGUF-Q4_K_M.gguf"));
}

TEST_F(Pull, PublishersInOrderThenOllama) {
    hub.add_file("bartowski/My-Model-GGUF", "My-Model-Q4_K_M.gguf", model_bytes(2000, 'e'));
    run_result r = pelloq({ "pull", "my-model:latest" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> tried = { "unsloth/my-model-GGUF", "bartowski/my-model-GGUF",
                                             "lmstudio-community/my-model-GGUF", "unsloth/My-Model-GGUF",
                                             "bartowski/My-Model-GGUF" };
    std::vector<std::string>       l     = lines_of(r.out);
    ASSERT_EQ(l.size(), 8u) << r.out;
    EXPECT_EQ(l[0], "Pulling my-model:latest...");
    for (size_t i = 0; i < tried.size(); ++i) {
        EXPECT_EQ(l[1 + i], "Trying " + tried[i] + ":q4_k_m...");
    }
    EXPECT_EQ(l[7], "Linked: " + models + "/my-model-q4_k_m.gguf");
    EXPECT_EQ(hub.refs_asked(), tried);
    EXPECT_EQ(r.err, "");  // the failed candidates are silent

    // Nobody has it: the six candidates, then ollama, which fails to make
    // the name resolve.
    fake_ollama();
    r = pelloq({ "pull", "nobody-has" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.out).size(), 7u) << r.out;
    EXPECT_EQ(read_text(home / "ollama-args"), "pull\nnobody-has\n");
    EXPECT_EQ(r.err, "Could not pull 'nobody-has'.\n\nTry one of:\n"
                     "  pelloq pull owner/repo          (HuggingFace GGUF repo)\n"
                     "  pelloq pull owner/repo:Q4_K_M   (specific quantization)\n"
                     "  pelloq pull model:tag            (Ollama model)\n");

    // ollama puts it into its store.
    r = pelloq({ "pull", "mini" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Available at: " + home.path() + "/.ollama/models/blobs/sha256-"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("pulling manifest"), std::string::npos);  // its output is discarded
}

TEST_F(Pull, ShellCharactersReachOllamaAsOneArgument) {
    fake_ollama();
    const std::string name = "x;touch pwned$(touch pwned2)`touch pwned3` && touch pwned4";
    const run_result  r    = pelloq({ "pull", name });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_text(home / "ollama-args"), "pull\n" + name + "\n");
    for (const char * f : { "pwned", "pwned2", "pwned3", "pwned4" }) {
        EXPECT_FALSE(fs::exists(home / f)) << f;
    }
    EXPECT_EQ(count_requests("GET /api/models/"), 0u);  // such names are never asked for

    // Without ollama on PATH the pull ends the same way.
    fs::remove(bin / "ollama");
    const run_result r2 = pelloq({ "pull", "mini" });
    EXPECT_EQ(r2.status, 1);
    EXPECT_EQ(r2.err.rfind("Could not pull 'mini'.", 0), 0u) << r2.err;
}

TEST_F(Pull, GatedRepositoryHintOnlyWithoutToken) {
    const std::string hint = "For gated models, set HF_TOKEN environment variable.\n";
    run_result        r    = pelloq({ "pull", "acme/Missing-GGUF" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to download from HuggingFace.\n"
                         "Check: repo exists, GGUF files available, network connected.\n" +
                         hint),
              std::string::npos)
        << r.err;
    for (const char * var : { "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN" }) {
        r = pelloq({ "pull", "acme/Missing-GGUF" }, { { var, "" } });
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Failed to download from HuggingFace.\n"), std::string::npos) << var;
        EXPECT_EQ(r.err.find(hint), std::string::npos) << var;
    }
}

TEST_F(Pull, StaleCatalogueIsRefreshedFirst) {
    write_text(models + "/present.gguf", "GGUF");
    const std::string path = home / ".pelloq/catalog.json";
    hub.set_catalog(std::string(k_catalog));
    write_text(path, "[]");

    const time_t   now   = time(nullptr);
    struct utimbuf fresh = { now - 86400, now - 86400 };
    utime(path.c_str(), &fresh);
    run_result r = pelloq({ "pull", "present" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Model already available: " + models + "/present.gguf\n");
    EXPECT_EQ(count_requests("GET /api/catalog.json"), 0u);

    struct utimbuf stale = { now - 8 * 86400, now - 8 * 86400 };
    utime(path.c_str(), &stale);
    r = pelloq({ "pull", "present" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Model already available: " + models + "/present.gguf\n");
    EXPECT_EQ(count_requests("GET /api/catalog.json"), 1u);
    EXPECT_EQ(read_text(path), k_catalog);
}

TEST_F(Pull, BadQuantAndRepositoryNamesAreRefused) {
    struct row {
        std::vector<std::string> args;
        std::string              err;
    };
    const std::vector<row> rows = {
        { { "pull", "acme/Tiny-GGUF:Q4(", "--quant", "Q8_0" }, "Invalid quantization 'Q4('" },
        { { "pull", "acme/Tiny-GGUF", "--quant", ".*" }, "Invalid quantization '.*'" },
        { { "pull", "qwen3:8b", "--quant", "../../x" }, "Invalid quantization '../../x'" },
        { { "pull", "some-model", "--quant", "Q4 K" }, "Invalid quantization 'Q4 K'" },
        { { "pull", "ac me/Tiny" }, "Invalid repository name 'ac me/Tiny'" },
        { { "pull", "acme/..", "--quant", "Q8_0" }, "Invalid repository name 'acme/..'" },
    };
    for (const row & c : rows) {
        const run_result r = pelloq(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    EXPECT_EQ(count_requests("GET /api/models/"), 0u);
    EXPECT_FALSE(fs::exists(models));
}

// The library tries a transfer three times, two and four seconds apart: this
// case waits those six seconds once.
TEST_F(Pull, CutOffDownloadFailsCleanlyAndARetryCompletes) {
    const auto bytes = model_bytes(400000, 'f');
    hub.add_file("acme/Cut-GGUF", "Cut-Q4_K_M.gguf", bytes);
    hub.cut_file("acme/Cut-GGUF", "Cut-Q4_K_M.gguf", 150000, 3);

    run_result r = pelloq({ "pull", "acme/Cut-GGUF" });
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Failed to download from HuggingFace."), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Downloaded:"), std::string::npos);
    EXPECT_FALSE(fs::exists(models + "/acme-Cut-GGUF-q4_k_m.gguf"));
    // Nothing in the cache claims to be the model: only the partial file.
    for (const auto & e : fs::recursive_directory_iterator(cache.path())) {
        if (e.is_regular_file() && e.path().string().find("/blobs/") != std::string::npos) {
            EXPECT_NE(e.path().string().find(".downloadInProgress"), std::string::npos) << e.path();
        }
        EXPECT_EQ(e.path().string().find("/snapshots/") != std::string::npos && e.path().extension() == ".gguf", false)
            << e.path();
    }
    EXPECT_EQ(pelloq({ "list" }).out.find("Cut"), std::string::npos);
    EXPECT_EQ(hub.file_gets("acme/Cut-GGUF", "Cut-Q4_K_M.gguf"), 3);

    r = pelloq({ "pull", "acme/Cut-GGUF" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_text(models + "/acme-Cut-GGUF-q4_k_m.gguf"), *bytes);
}

// A hub that trickles (a byte every 100 ms, far under the floor of 1 KiB/s;
// the window shortened to 2 s): the pull ends with a message, is not
// retried, keeps what arrived, and a pull from a healthy hub resumes there.
TEST_F(Pull, TricklingHubIsGivenUpAndTheNextPullResumes) {
    const auto bytes = model_bytes(20000, 's');
    hub.add_file("acme/Slow-GGUF", "Slow-Q4_K_M.gguf", bytes);
    hub.set_file_hostile("acme/Slow-GGUF", "Slow-Q4_K_M.gguf", fakes::fake_hub::hostile::drip);

    const auto start = std::chrono::steady_clock::now();
    run_result r     = pelloq({ "pull", "acme/Slow-GGUF" }, { { "PELLOQ_PULL_SLOW_SECONDS", "2" } });
    const auto took  = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Download of Slow-Q4_K_M.gguf stopped: less than 1 KiB/s over 2 s ("), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("they are kept, and the next pull resumes from them)\n"), std::string::npos) << r.err;
    EXPECT_LT(took, std::chrono::seconds(60));  // generous: the window is 2 s
    EXPECT_EQ(hub.file_gets("acme/Slow-GGUF", "Slow-Q4_K_M.gguf"), 1);
    uintmax_t kept = 0;
    for (const auto & e : fs::recursive_directory_iterator(cache.path())) {
        if (e.path().string().find(".downloadInProgress") != std::string::npos) {
            kept = fs::file_size(e.path());
        }
    }
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, bytes->size());

    hub.set_file_hostile("acme/Slow-GGUF", "Slow-Q4_K_M.gguf", fakes::fake_hub::hostile::none);
    r = pelloq({ "pull", "acme/Slow-GGUF" });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_text(models + "/acme-Slow-GGUF-q4_k_m.gguf"), *bytes);
    // The second transfer asked for the bytes after those kept.
    const auto  requests = hub.requests();
    const auto  ranges   = hub.ranges();
    std::string last_range;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].rfind("GET /acme/Slow-GGUF/resolve/", 0) == 0) {
            last_range = ranges[i];
        }
    }
    EXPECT_EQ(last_range, "bytes=" + std::to_string(kept) + "-");
}

// A pull that resumes from a partial file (here the first 100,000 of 200,000
// bytes, as a cut-off transfer leaves it) and a hub that answers the range
// request from elsewhere: an answer that says so starts the file over at
// once and the pull completes; one whose Content-Range claims the asked
// start but sends the file's first bytes is caught by the declared sha256:
// the pull fails, nothing is linked, and nothing is kept to resume from. A
// resumed answer from the right place that ends early (its body ends with the
// connection, after 60,000 bytes) was cut off: what arrived is kept, and the
// next attempt (2 s later) resumes after it and completes the file.
TEST_F(Pull, ResumedAnswersFromTheWrongPlace) {
    using hostile    = fakes::fake_hub::hostile;
    const auto bytes = model_bytes(200000, 'w');
    const struct {
        hostile     mode;
        int         status;
        std::string err;
    } rows[] = {
        { hostile::range_from_0, 0, "The hub did not resume Wrong-Q4_K_M.gguf at byte 100000: starting over\n" },
        { hostile::range_lie, 1,
          "Download of Wrong-Q4_K_M.gguf failed: its sha256 is " +
              fakes::sha256_hex(bytes->substr(0, 100000) + bytes->substr(0, 100000)) +
              ", the hub's file list declares " + fakes::sha256_hex(*bytes) + "; the file is not kept\n" },
        { hostile::range_short, 0, "" },
    };
    int n = 0;
    for (const auto & row : rows) {
        const std::string repo = "acme/Wrong" + std::to_string(n++) + "-GGUF";
        hub.add_file(repo, "Wrong-Q4_K_M.gguf", bytes);
        hub.set_file_hostile(repo, "Wrong-Q4_K_M.gguf", row.mode);
        std::string folder = "models--" + repo;
        folder.replace(folder.find('/'), 1, "--");
        const std::string blobs   = cache / (folder + "/blobs");
        const std::string partial = blobs + "/" + fakes::sha256_hex(*bytes) + ".downloadInProgress";
        write_text(partial, bytes->substr(0, 100000));

        const run_result  r    = pelloq({ "pull", repo });
        const std::string link = models + "/acme-Wrong" + std::to_string(n - 1) + "-GGUF-q4_k_m.gguf";
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(partial));
        if (row.status == 0) {
            EXPECT_EQ(read_text(link), *bytes);
            EXPECT_EQ(hub.file_gets(repo, "Wrong-Q4_K_M.gguf"), 2);  // the range, then the whole file or the rest
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
            EXPECT_EQ(r.out.find("Downloaded:"), std::string::npos) << r.out;
            EXPECT_TRUE(fs::is_empty(blobs));
            EXPECT_EQ(hub.file_gets(repo, "Wrong-Q4_K_M.gguf"), 1);
        }
    }
    std::vector<std::string> asked;
    const auto               requests = hub.requests();
    const auto               ranges   = hub.ranges();
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].rfind("GET /acme/Wrong", 0) == 0) {
            asked.push_back(requests[i].substr(4, 12) + " " + ranges[i]);
        }
    }
    EXPECT_EQ(asked,
              (std::vector<std::string>{ "/acme/Wrong0 bytes=100000-", "/acme/Wrong0 ", "/acme/Wrong1 bytes=100000-",
                                         "/acme/Wrong2 bytes=100000-", "/acme/Wrong2 bytes=160000-" }));
}

// One pull at a time per file: while another holds the file's lock (here
// the test, as a pull downloading it would), a pull of it is refused at once
// and touches nothing: no request for the file, the partial file as it was.
// A lock file nobody holds (left by a pull that was killed) stops nothing:
// the next pull resumes from the partial file and removes the lock file.
TEST_F(Pull, ASecondPullOfTheSameFileIsRefused) {
    const std::string repo  = "acme/Busy-GGUF";
    const auto        bytes = model_bytes(200000, 'b');
    hub.add_file(repo, "Busy-Q4_K_M.gguf", bytes);
    const std::string blob    = cache / ("models--acme--Busy-GGUF/blobs/" + fakes::sha256_hex(*bytes));
    const std::string partial = blob + ".downloadInProgress";
    write_text(partial, bytes->substr(0, 100000));

    const int lock_fd = open((blob + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    run_result r = pelloq({ "pull", repo });
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Another pull is downloading Busy-Q4_K_M.gguf; try again once it has finished\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(hub.file_gets(repo, "Busy-Q4_K_M.gguf"), 0);
    EXPECT_EQ(read_text(partial), bytes->substr(0, 100000));
    EXPECT_FALSE(fs::exists(fs::symlink_status(models + "/acme-Busy-GGUF-q4_k_m.gguf")));
    EXPECT_TRUE(fs::exists(blob + ".lock"));
    close(lock_fd);

    r = pelloq({ "pull", repo });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_text(models + "/acme-Busy-GGUF-q4_k_m.gguf"), *bytes);
    EXPECT_EQ(hub.ranges().back(), "bytes=100000-");
    EXPECT_FALSE(fs::exists(blob + ".lock"));
    EXPECT_FALSE(fs::exists(partial));
}

namespace {

// The cache's folder of a repository ("owner/name").
std::string repo_folder(const temp_dir & cache, const std::string & repo) {
    std::string folder = "models--" + repo;
    folder.replace(folder.find('/'), 1, "--");
    return cache / folder;
}

// Whether text holds a raw control character: C0 but the line end, DEL, or
// a C1 character (U+0080 to U+009F as UTF-8).
bool has_raw_control(const std::string & text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = (unsigned char) text[i];
        if ((c < 0x20 && c != '\n') || c == 0x7f) {
            return true;
        }
        if (c == 0xc2 && i + 1 < text.size() && (unsigned char) text[i + 1] >= 0x80 &&
            (unsigned char) text[i + 1] <= 0x9f) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A model pulled and verified by its sha256 stays whatever a later file list
// says of the same content id: another file of the repository listed with
// that id and another size (answered 404, or sent longer), or the file itself
// listed with another size. The pull refuses the entry (exit 1) and the
// model's name still reaches its bytes. A blob that does not match the sha256
// naming it is no verified file: a pull replaces it by a download that does.
TEST_F(Pull, AVerifiedFileOutlivesAListingThatDisagrees) {
    using hostile         = fakes::fake_hub::hostile;
    const std::string r   = "t/x";
    const auto        q4  = model_bytes(30000, 'v');
    const std::string oid = fakes::sha256_hex(*q4);
    hub.add_file(r, "model-Q4_K_M.gguf", q4);
    hub.add_file(r, "model-Q8_0.gguf", model_bytes(4096, 'l'));
    run_result res = pelloq({ "pull", "t/x:Q4_K_M" });
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    const std::string link = models + "/t-x-Q4_K_M.gguf";
    const std::string blob = repo_folder(cache, r) + "/blobs/" + oid;
    ASSERT_EQ(fakes::sha256_hex(read_text(link)), oid);

    const std::string kept = "the cache holds a file of its sha256 with 30000 bytes, the hub's file list declares ";
    const struct {
        const char * what;
        const char * path;
        const char * tag;
        uint64_t     size;
        hostile      mode;
    } rows[] = {
        { "another file, 404", "model-Q8_0.gguf", "Q8_0", 2048, hostile::missing },
        { "another file, too long", "model-Q8_0.gguf", "Q8_0", 2048, hostile::none },
        { "the file itself, another size", "model-Q4_K_M.gguf", "Q4_K_M", 2048, hostile::none },
    };
    for (const auto & row : rows) {
        hub.declare_file(r, row.path, row.size, oid);
        hub.set_file_hostile(r, row.path, row.mode);
        const int gets = hub.file_gets(r, row.path);
        res            = pelloq({ "pull", std::string("t/x:") + row.tag });
        EXPECT_EQ(res.status, 1) << row.what << "\n" << res.out << res.err;
        EXPECT_NE(
            res.err.find("Not downloading " + std::string(row.path) + ": " + kept + "2048; the cached file is kept\n"),
            std::string::npos)
            << row.what << "\n"
            << res.err;
        EXPECT_EQ(hub.file_gets(r, row.path), gets) << row.what;  // nothing asked for
        EXPECT_EQ(fakes::sha256_hex(read_text(link)), oid) << row.what;
        EXPECT_EQ(fakes::sha256_hex(read_text(blob)), oid) << row.what;
        hub.set_file_hostile(r, row.path, hostile::none);
        hub.declare_file(
            r, row.path, row.path == std::string("model-Q4_K_M.gguf") ? q4->size() : 4096,
            row.path == std::string("model-Q4_K_M.gguf") ? oid : fakes::sha256_hex(*model_bytes(4096, 'l')));
    }

    // The blob's bytes damaged: they no longer match the sha256 that names
    // them, and a pull brings the file again, over them.
    write_text(blob, "GGUF damaged");
    res = pelloq({ "pull", "t/x:Q4_K_M" });
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(read_text(link), *q4);
    EXPECT_EQ(hub.file_gets(r, "model-Q4_K_M.gguf"), 2);
}

// The hub sends the file from another host, which breaks off after 10%: the
// next attempt asks that host for the rest (Range goes along on a redirect to
// another origin; the token does not) and the file completes.
TEST_F(Pull, ATransferRedirectedToAnotherHostResumes) {
    fakes::fake_hub   cdn;
    const std::string repo  = "acme/Cdn-GGUF";
    const auto        bytes = model_bytes(200000, 'k');
    hub.add_file(repo, "Cdn-Q4_K_M.gguf", bytes);
    cdn.add_file(repo, "Cdn-Q4_K_M.gguf", bytes);
    hub.redirect_file(repo, "Cdn-Q4_K_M.gguf", cdn.origin());
    cdn.cut_file(repo, "Cdn-Q4_K_M.gguf", 20000, 1);

    const run_result r = pelloq({ "pull", repo }, { { "HF_TOKEN", "hf_secret" } });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_text(models + "/acme-Cdn-GGUF-q4_k_m.gguf"), *bytes);
    EXPECT_EQ(cdn.ranges(), (std::vector<std::string>{ "", "bytes=20000-" }));
    EXPECT_EQ(cdn.authorizations(), (std::vector<std::string>{ "", "" }));
}

// The branch's ref is written through an exclusive temporary of its own: a
// "refs/main.tmp" that is a link to another file, or a FIFO, is neither
// written through nor waited on.
TEST_F(Pull, TheBranchRefIsWrittenSafely) {
    const std::string repo  = "acme/Ref-GGUF";
    const auto        bytes = model_bytes(3000, 'j');
    hub.add_file(repo, "Ref-Q4_K_M.gguf", bytes);
    ASSERT_EQ(pelloq({ "pull", repo }).status, 0);
    const std::string refs   = repo_folder(cache, repo) + "/refs";
    const std::string commit = read_text(refs + "/main");
    ASSERT_EQ(commit.size(), 40u);
    const std::string victim = home / "victim.txt";
    write_text(victim, "not a commit");

    for (const char * kind : { "link", "fifo" }) {
        fs::remove(refs + "/main");
        fs::remove(refs + "/main.tmp");
        if (std::string(kind) == "link") {
            fs::create_symlink(victim, refs + "/main.tmp");
        } else {
            ASSERT_EQ(mkfifo((refs + "/main.tmp").c_str(), 0644), 0);
        }
        const auto       start = std::chrono::steady_clock::now();
        const run_result r     = pelloq({ "pull", repo });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << kind;
        EXPECT_EQ(r.status, 0) << kind << "\n" << r.out << r.err;
        EXPECT_EQ(read_text(victim), "not a commit") << kind;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(refs + "/main"))) << kind;
        EXPECT_EQ(read_text(refs + "/main"), commit) << kind;
    }
}

// A hub that sends its head and 1000 bytes, then nothing: the slow-transfer
// rule stops it at the window's end (3 s here), with its message.
TEST_F(Pull, ASilentHubIsStoppedAtTheWindowsEnd) {
    const std::string repo = "acme/Quiet-GGUF";
    hub.add_file(repo, "Quiet-Q4_K_M.gguf", model_bytes(100000, 'q'));
    hub.set_file_hostile(repo, "Quiet-Q4_K_M.gguf", fakes::fake_hub::hostile::silent);
    const auto       start = std::chrono::steady_clock::now();
    const run_result r     = pelloq({ "pull", repo }, { { "PELLOQ_PULL_SLOW_SECONDS", "3" } });
    const auto       took  = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Download of Quiet-Q4_K_M.gguf stopped: less than 1 KiB/s over 3 s (1000 of 100000 bytes "
                         "have arrived; they are kept, and the next pull resumes from them)\n"),
              std::string::npos)
        << r.err;
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(hub.file_gets(repo, "Quiet-Q4_K_M.gguf"), 1);  // not retried
}

// File names from the hub with C0, DEL and C1 characters: the entry is
// refused at once, nothing is asked for, and no raw control byte reaches
// either stream.
TEST_F(Pull, RemoteNamesWithControlCharactersAreRefused) {
    const struct {
        std::string name, shown;
    } rows[] = {
        { "mo\x1b[31mdel-Q4_K_M.gguf", "mo\\x1b[31mdel-Q4_K_M.gguf" },
        { "mo\x7f"
          "del-Q4_K_M.gguf",
          "mo\\x7fdel-Q4_K_M.gguf" },
        { "mo\xc2\x9b"
          "del-Q4_K_M.gguf",
          "mo\\u009bdel-Q4_K_M.gguf" },
        { "mo\ndel-Q4_K_M.gguf", "mo\\ndel-Q4_K_M.gguf" },
        { "mo\rdel-Q4_K_M.gguf", "mo\\rdel-Q4_K_M.gguf" },
        { "mo\tdel-Q4_K_M.gguf", "mo\\tdel-Q4_K_M.gguf" },
        { "mo\xc2\x80"
          "del-Q4_K_M.gguf",
          "mo\\u0080del-Q4_K_M.gguf" },
    };
    int n = 0;
    for (const auto & row : rows) {
        const std::string repo = "acme/Ctl" + std::to_string(n++) + "-GGUF";
        hub.add_file(repo, row.name, model_bytes(2000, 'c'));
        const auto       start = std::chrono::steady_clock::now();
        const run_result r     = pelloq({ "pull", repo });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << row.shown;
        EXPECT_EQ(r.status, 1) << row.shown;
        EXPECT_NE(r.err.find("Not downloading " + row.shown +
                             ": its name in the hub's file list holds control characters or is not UTF-8\n"),
                  std::string::npos)
            << row.shown << "\n"
            << r.err;
        EXPECT_FALSE(has_raw_control(r.out)) << row.shown;
        EXPECT_FALSE(has_raw_control(r.err)) << row.shown;
        EXPECT_EQ(hub.file_gets(repo, row.name), 0) << row.shown;
    }
    EXPECT_FALSE(fs::exists(models));
}

// models lists the catalogue pull reads: after an update, its entries first
// (one of them in place of the compiled-in row of the same alias), then the
// compiled-in ones.
TEST_F(Pull, ModelsListsTheUpdatedCatalogue) {
    hub.set_catalog(std::string(
        R"([{"alias":"good:1b","hf_repo":"acme/Good-GGUF","description":"Good 1B — updated","size_b":1},)"
        R"({"alias":"qwen3:8b","hf_repo":"acme/Qwen-GGUF","description":"Qwen \u001b[31m8B","size_b":8}])"));
    run_result r = pelloq({ "update" });
    ASSERT_NE(r.out.find("  2 models available\n"), std::string::npos) << r.out << r.err;
    r = pelloq({ "models" });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> l = lines_of(r.out);
    ASSERT_EQ(l.size(), 3u + 2u + 85u + 6u) << r.out;
    EXPECT_EQ(l[5], "  good:1b              1B     Good 1B — updated");
    EXPECT_EQ(l[6], "  qwen3:8b             8B     Qwen \\x1b[31m8B");
    EXPECT_EQ(l[7], "  qwen3.6              3B/35B Qwen 3.6 35B MoE — best open MoE");
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string & s) { return s.rfind("  qwen3:8b ", 0) == 0; }),
              1);
    EXPECT_FALSE(has_raw_control(r.out));
}

// A pull whose model arrived but whose name cannot be added to the models
// folder (its lock held by another for the whole wait, or a lock file that
// is a folder) says why and exits 1.
TEST_F(Pull, APullThatCannotAddItsNameFails) {
    const std::string repo = "acme/Held-GGUF";
    hub.add_file(repo, "Held-Q4_K_M.gguf", model_bytes(3000, 'h'));
    make_dirs(models);
    const std::string lock = models + "/.pelloq.lock";
    const std::string link = models + "/acme-Held-GGUF-q4_k_m.gguf";

    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    run_result r = pelloq({ "pull", repo }, { { "PELLOQ_SANDBOX_LOCK_WAIT_MS", "300" } });
    close(fd);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Available via HF cache: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the models folder is busy"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    fs::remove(lock);
    make_dirs(lock);
    r = pelloq({ "pull", repo });
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot lock the models folder"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    fs::remove(lock);
    r = pelloq({ "pull", repo });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
}
