// Models folder and model-name resolution in a temporary HOME, with the
// system folders replaced by temporary ones.
#include "catalog/catalog.h"
#include "model_path.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The digest prefix is followed by 64 hex digits ('a' is one), the length that
// ollama_manifest_digest accepts, so k_digest passes as well formed and tests can vary whether its
// blob exists.
const std::string k_digest = "sha256:" + std::string(64, 'a');

// Builds a one-line manifest around the given model digest, which goes in as it stands, so that
// malformed digests can be tested. The config digest (all 'c') comes before it and the template
// digest (all 'b') after it. No test writes a blob for those two, so a reader that took the first
// or the last digest instead of the model layer's would resolve nothing.
std::string manifest_with(const std::string & digest) {
    return R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.docker.container.image.v1+json","digest":"sha256:)" +
           std::string(64, 'c') + R"("},"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":")" +
           digest + R"(","size":4},{"mediaType":"application/vnd.ollama.image.template","digest":"sha256:)" +
           std::string(64, 'b') + R"("}]})";
}

// Gives each test its own home and system folders and puts both in place before the body runs: the
// environment through env, the system folder list through SetUp. A test then creates files, links
// or manifests and asks for a name; an empty string as the answer means that no model was found.
// The home folder holds both the models folder and the Ollama store.
class Resolve : public testing::Test {
  protected:
    // Declared first because models, store and env below are initialised from it; members are
    // built in the order of their declaration.
    temp_dir     home;
    temp_dir     sys;  // stands in for the system folders
    std::string  models = home / ".pelloq/models";
    std::string  store  = home / ".ollama/models";
    // PELLOQ_MODEL_DIR and USERPROFILE start unset, so a value in the developer's own shell cannot
    // add a folder or move the store. Tests that need them set add a further env_override of their
    // own.
    env_override env{
        { { "HOME", home.path() }, { "USERPROFILE", std::nullopt }, { "PELLOQ_MODEL_DIR", std::nullopt } }
    };

    // Only the models folder is created. The three system folders are just named, in search order,
    // so many tests also search folders that do not exist until a file is written there.
    void SetUp() override {
        make_dirs(models);
        set_fixed_model_dirs({ sys / "data", sys / "data/models", sys / "models" });
    }
    // The folder list is not tied to the fixture object, so it is emptied here; otherwise a later
    // test would search this one's temporary folders.
    void TearDown() override { set_fixed_model_dirs({}); }

    void touch(const std::string & path) { write_text(path, "GGUF"); }

    // Joins the parts without checking them: a model of "ns/llama3" gives one folder level more,
    // which the tests on names with separators rely on.
    std::string manifest_path(const std::string & model, const std::string & tag) const {
        return store + "/manifests/" + k_ollama_registry_host + "/library/" + model + "/" + tag;
    }
    // The store names a blob with '-' where the digest has ':'. Index 6 is that colon, right after
    // the six characters of "sha256", so the digest must have at least seven characters.
    std::string blob_path(const std::string & digest) const {
        std::string d = digest;
        d[6]          = '-';
        return store + "/blobs/" + d;
    }
};

}  // namespace

TEST(ModelNameRule, PrefixLengthAndSuffix) {
    struct row {
        const char * file;
        const char * name;
        bool         match;
    };
    // The comparison is exact in case for both the name and the suffix. An empty name matches each
    // model file, but ".gguf" alone is no model, since nothing stands before the suffix; "a.gguf"
    // shows that one character is enough. In the last row the name is longer than the file's stem
    // and must not match.
    const std::vector<row> rows = {
        { "qwen3-8b.gguf", "qwen3", true },
        { "qwen3-8b.gguf", "", true },
        { ".gguf", "", false },
        { "a.gguf", "a", true },
        { "a.gguf", "", true },
        { "qwen3-8b.gguf", "Qwen3", false },
        { "model.GGUF", "model", false },
        { "qwen3.txt", "qwen3", false },
        { "q.gguf", "qwen3-8b", false },
    };
    for (const row & r : rows) {
        EXPECT_EQ(model_file_name_matches(r.file, r.name), r.match) << r.file << " / " << r.name;
    }
}

TEST_F(Resolve, ModelsFolderAndSearchFolders) {
    touch(models + "/qwen3-8b.gguf");
    // Makes "qwen3-8b" both a full name and a prefix of two files, so the row for it fails if
    // prefixes are tried before the exact file.
    touch(models + "/qwen3-8b-q4_k_m.gguf");
    touch(models + "/llama-7b-q4.gguf");
    touch(models + "/model.GGUF");
    touch(sys / "models/phi-3.gguf");
    touch(sys / "data/models/gemma-2b.gguf");
    // Lies in the home folder, which is not searched, so it can be found only by its path.
    touch(home / "local.gguf");
    make_dirs(home / "a-folder");

    struct row {
        std::string name, expect;
    };
    const std::vector<row> rows = {
        { home / "local.gguf", home / "local.gguf" },  // an existing path as it stands
        { home / "a-folder", home / "a-folder" },      // folders too
        { "qwen3-8b", models + "/qwen3-8b.gguf" },     // exact file beats prefix
        { "llama", models + "/llama-7b-q4.gguf" },     // prefix, platform separator
        { "Llama", "" },                               // listings compare case
        { "model", "" },                               // .GGUF is no model file name here
        { "phi", sys / "models/phi-3.gguf" },          // system folders, in order
        { "gemma-2b", sys / "data/models/gemma-2b.gguf" },
        { "nothing", "" },
    };
    for (const row & r : rows) {
        EXPECT_EQ(resolve_model_path(r.name), r.expect) << r.name;
    }
}

// A name that only begins several model files of the folder that would
// supply it names none of them: no path, and their names. A name given in
// full, or a prefix of one model, resolves as before; the folders keep their
// order (the first folder with a match decides).
TEST_F(Resolve, PrefixesOfSeveralModelsNameNone) {
    // "dense" and "hybrid" are full names that also begin another model's name: the full name has
    // to win, while a shorter prefix such as "hy" stays ambiguous.
    for (const char * f : { "deep.gguf", "dense.gguf", "dense-noeog.gguf", "hybrid.gguf", "hybrid-mtp.gguf" }) {
        touch(models + "/" + f);
    }
    make_dirs(home / "extra");
    touch(home / "extra/xl-a.gguf");
    touch(home / "extra/xl-b.gguf");
    // Shares "hy" with the hybrid models of the models folder. "hy" must list only those two,
    // while "hye", which matches nothing there, goes on to this file.
    touch(home / "extra/hyena.gguf");
    touch(sys / "models/sys-one.gguf");
    touch(sys / "models/sys-two.gguf");
    touch(sys / "data/only-sys.gguf");
    // A dangling link named in full is the one meant, beside other matches.
    fs::create_symlink(home / "gone.gguf", models + "/gone.gguf");
    // Gives "gon" two matches. It also makes "gone" a prefix of two names, so the dangling link
    // must be recognised as the full name from the listing, because a test that follows the link
    // fails.
    touch(models + "/gone-too.gguf");
    env_override extra({ { "PELLOQ_MODEL_DIR", home / "extra" } });

    struct row {
        std::string              name;
        std::string              path;     // "" when none
        std::vector<std::string> several;  // the names listed instead
    };
    // The lists are compared in order, and that order is by name without the suffix. Sorted as
    // file names, "dense-noeog.gguf" would come before "dense.gguf", since '-' is below '.'.
    const std::vector<row> rows = {
        { "de", "", { "deep", "dense", "dense-noeog" } },
        { "d", "", { "deep", "dense", "dense-noeog" } },
        { "dense", models + "/dense.gguf", {} },  // in full
        { "dense-", models + "/dense-noeog.gguf", {} },
        { "dee", models + "/deep.gguf", {} },
        { "hy", "", { "hybrid", "hybrid-mtp" } },  // the models folder decides: hyena is not looked at
        { "hybrid", models + "/hybrid.gguf", {} },
        { "hybrid-m", models + "/hybrid-mtp.gguf", {} },
        { "xl", "", { "xl-a", "xl-b" } },  // PELLOQ_MODEL_DIR
        { "xl-a", home / "extra/xl-a.gguf", {} },
        { "hye", home / "extra/hyena.gguf", {} },
        { "sys", "", { "sys-one", "sys-two" } },  // a system folder
        { "sys-t", sys / "models/sys-two.gguf", {} },
        { "only", sys / "data/only-sys.gguf", {} },
        { "gone", models + "/gone.gguf", {} },
        { "gon", "", { "gone", "gone-too" } },
    };
    for (const row & r : rows) {
        // Both entry points must agree: look_up_model gives a path or the competing names, and
        // resolve_model_path gives the same path, thus an empty one for an ambiguous name.
        const model_lookup found = look_up_model(r.name);
        EXPECT_EQ(found.path, r.path) << r.name;
        EXPECT_EQ(found.several, r.several) << r.name;
        EXPECT_EQ(resolve_model_path(r.name), r.path) << r.name;
    }
    // Long lists are cut in the texts that show them.
    std::vector<std::string> many;
    // Names m0 to m22: the list shows the first 20, m0 to m19, and counts the other 3.
    for (int i = 0; i < 23; ++i) {
        many.push_back("m" + std::to_string(i));
    }
    EXPECT_EQ(model_name_list({ "a", "b" }), "a, b");
    const std::string cut = model_name_list(many);
    // rfind with position 0 can match only at the start, so this tests how the text begins.
    EXPECT_EQ(cut.rfind("m0, m1, ", 0), 0u);
    EXPECT_NE(cut.find(", m19, and 3 more"), std::string::npos) << cut;
    EXPECT_EQ(cut.find("m20"), std::string::npos) << cut;
}

TEST_F(Resolve, EmptyNameTakesTheFirstListedModel) {
    // With a single file the answer does not depend on the order of the listing.
    touch(models + "/only-one.gguf");
    EXPECT_EQ(resolve_model_path(""), models + "/only-one.gguf");
}

TEST_F(Resolve, UnreadableExtraFolderDoesNotStopTheSearch) {
    touch(sys / "models/found-later.gguf");
    // A file where a folder is expected: listing it fails.
    write_text(home / "not-a-folder", "x");
    // The failing folder is searched between an empty models folder and the system folder that has
    // the model, or after them; either way the error must not reach the caller.
    env_override extra({ { "PELLOQ_MODEL_DIR", home / "not-a-folder" } });
    EXPECT_EQ(resolve_model_path("found"), sys / "models/found-later.gguf");

    make_dirs(home / "extra");
    touch(home / "extra/mixtral-8x7b.gguf");
    env_override readable({ { "PELLOQ_MODEL_DIR", home / "extra" } });
    EXPECT_EQ(resolve_model_path("mixtral"), home / "extra/mixtral-8x7b.gguf");
    EXPECT_EQ(resolve_model_path("mixtral-8x7b"), home / "extra/mixtral-8x7b.gguf");
}

TEST_F(Resolve, DanglingLinks) {
    // The target is never created, so the link exists as a folder entry but cannot be opened.
    fs::create_symlink(home / "gone.gguf", models + "/dangling-model.gguf");
    // the exact test follows the link and fails; the listing takes it
    EXPECT_EQ(resolve_model_path("dangling-model"), models + "/dangling-model.gguf");
    // create_symlink does not create missing parent folders, so the folder has to be there first.
    make_dirs(sys / "models");
    fs::create_symlink(home / "gone.gguf", sys / "models/sys-link.gguf");
    EXPECT_EQ(resolve_model_path("sys-li"), sys / "models/sys-link.gguf");
}

// Links that cannot be followed (to themselves, to each other) are no
// models: passed over by the exact test, the listings and as a path, without
// an error, while the search goes on.
TEST_F(Resolve, LinkLoopsArePassedOver) {
    // A relative target is looked up from the link's own folder, so this link points at itself,
    // and the next two point at each other.
    fs::create_symlink("a-loop.gguf", models + "/a-loop.gguf");
    fs::create_symlink("a-pong.gguf", models + "/a-ping.gguf");
    fs::create_symlink("a-ping.gguf", models + "/a-pong.gguf");
    touch(models + "/a-real.gguf");
    make_dirs(sys / "models");
    fs::create_symlink("sys-loop.gguf", sys / "models/sys-loop.gguf");
    for (const char * name : { "a-loop", "a-ping", "sys-loop" }) {
        EXPECT_EQ(resolve_model_path(name), "") << name;
        EXPECT_FALSE(model_file_kind_ok(models + "/" + name + ".gguf")) << name;
    }
    EXPECT_EQ(resolve_model_path(models + "/a-loop.gguf"), "");
    // Four entries begin with "a-". If the three looping links counted as matches, the prefix
    // would be ambiguous and the answer empty; only a-real is left.
    EXPECT_EQ(resolve_model_path("a-"), models + "/a-real.gguf");
    EXPECT_EQ(model_prefix_matches(models, "a-"), std::vector<std::string>{ models + "/a-real.gguf" });
}

TEST_F(Resolve, HomeAndUserProfile) {
    temp_dir profile;
    {
        // With both variables set the two orders differ: the models and data folders follow HOME,
        // the Ollama store follows USERPROFILE.
        env_override both({ { "USERPROFILE", profile.path() } });
        // home_folder returns a C string, or null when neither variable is set. Wrapping it
        // compares the text and not the pointers.
        EXPECT_EQ(std::string(home_folder(home_order::home_first)), home.path());
        EXPECT_EQ(std::string(home_folder(home_order::userprofile_first)), profile.path());
        EXPECT_EQ(get_models_dir(), home.path() + "/.pelloq/models");
        EXPECT_EQ(data_dir(), home.path() + "/.pelloq");
        EXPECT_EQ(ollama_store_root(), profile.path() + "/.ollama/models");
    }
    {
        env_override only_profile({ { "HOME", std::nullopt }, { "USERPROFILE", profile.path() } });
        EXPECT_EQ(get_models_dir(), profile.path() + "/.pelloq/models");
        EXPECT_EQ(data_dir(), profile.path() + "/.pelloq");
    }
    {
        // Only HOME needs removing here: the fixture unset USERPROFILE, and the value from the
        // blocks above ended with their scope.
        env_override neither({ { "HOME", std::nullopt } });
        EXPECT_EQ(home_folder(home_order::home_first), nullptr);
        EXPECT_EQ(home_folder(home_order::userprofile_first), nullptr);
        // With no home at all, the models and data folders fall back to the current directory, but
        // the store has no fallback and its root is empty.
        EXPECT_EQ(get_models_dir(), "./.pelloq/models");
        EXPECT_EQ(data_dir(), "./.pelloq");
        EXPECT_EQ(ollama_store_root(), "");
    }
    {
        // Set but empty counts as set.
        env_override empty({ { "HOME", std::string() }, { "USERPROFILE", profile.path() } });
        EXPECT_EQ(std::string(home_folder(home_order::home_first)), "");
        // The empty value is used as the prefix, so the path starts at the file system's root, and
        // USERPROFILE is not consulted.
        EXPECT_EQ(get_models_dir(), "/.pelloq/models");
    }
}

TEST_F(Resolve, OllamaStore) {
    write_text(manifest_path("llama3", "8b"), manifest_with(k_digest));
    write_text(blob_path(k_digest), "GGUF");
    // A name without a tag is looked up as "latest", so "llama3" needs this manifest; the "8b" one
    // would not serve it.
    write_text(manifest_path("llama3", "latest"), manifest_with(k_digest));
    EXPECT_EQ(resolve_model_path("llama3:8b"), blob_path(k_digest));
    EXPECT_EQ(resolve_model_path("llama3"), blob_path(k_digest));
    EXPECT_EQ(resolve_model_path("llama3:70b"), "");

    // the store follows USERPROFILE when both are set
    temp_dir     profile;
    // The new profile folder has no store, so the name that resolved above now finds nothing,
    // although HOME and its store are unchanged.
    env_override both({ { "USERPROFILE", profile.path() } });
    EXPECT_EQ(resolve_model_path("llama3:8b"), "");
}

TEST_F(Resolve, BadManifestsYieldNothing) {
    const std::string other = "sha256:" + std::string(64, 'd');
    // This blob exists, so the rows that name it can fail only because of the manifest's form, not
    // for want of a file.
    write_text(blob_path(other), "GGUF");
    // what a digest carrying a path would reach
    make_dirs(store + "/blobs/sha256-");
    // The target of the row "digest with a path". Joined to the store, that digest walks from
    // blobs/sha256- up through blobs, models and .ollama to the home folder, then down to this
    // file. The sha256- folder has to exist, or the walk would fail by itself and the row would
    // prove nothing.
    touch(models + "/target.gguf");
    struct row {
        const char * what;
        std::string  manifest;
    };
    const std::vector<row> rows = {
        { "missing blob", manifest_with(k_digest) },
        { "no model layer",
          R"({"layers":[{"mediaType":"application/vnd.ollama.image.template","digest":")" + other + R"("}]})" },
        { "media type before any brace", R"("application/vnd.ollama.image.model" "digest":")" + other + "\"}" },
        { "no digest", R"({"layers":[{"mediaType":"application/vnd.ollama.image.model"}]})" },
        { "unclosed digest", R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":")" + other },
        { "short digest", manifest_with("sha256:" + std::string(63, 'd')) },
        { "digest with a path", manifest_with("sha256:/../../../../.pelloq/models/target.gguf") },
        { "empty", "" },
    };
    for (const row & r : rows) {
        // Each row overwrites the same manifest, so nothing is left over from the row before.
        write_text(manifest_path("bad", "latest"), r.manifest);
        EXPECT_EQ(resolve_model_path("bad"), "") << r.what;
    }
}

// Store files that are no regular files, or endless, are never waited on
// nor read past their bound: each answers at once with its reason.
TEST_F(Resolve, StoreFilesAreReadOnlyAsBoundedRegularFiles) {
    write_text(blob_path(k_digest), "GGUF");
    const std::string manifest = manifest_path("m", "latest");
    // mkfifo and create_symlink do not create parent folders, unlike the helper that writes text.
    make_dirs(fs::path(manifest).parent_path());
    std::string big = manifest_with(k_digest);
    // Trailing spaces are valid after JSON, so the padded manifest still resolves at exactly the
    // limit, and one space more is refused for its size alone.
    big.resize(k_ollama_manifest_max_bytes, ' ');
    // Each row carries a function, since the manifest has to be a different kind of file each
    // time. The functions return void, which the ASSERT macros inside them require.
    const struct {
        const char *          what;
        std::function<void()> make;
        std::string           why;  // "" when the manifest resolves
    } rows[] = {
        { "fifo", [&] { ASSERT_EQ(mkfifo(manifest.c_str(), 0600), 0); }, "its manifest is not a regular file" },
        { "link to /dev/zero", [&] { fs::create_symlink("/dev/zero", manifest); },
          "its manifest is not a regular file" },
        { "folder", [&] { make_dirs(manifest); }, "its manifest is not a regular file" },
        { "exactly 1 MiB", [&] { write_text(manifest, big); }, "" },
        { "one byte more", [&] { write_text(manifest, big + " "); }, "its manifest is larger than 1048576 bytes" },
        { "a link that loops", [&] { fs::create_symlink(manifest, manifest); },
          "its manifest cannot be read: Too many levels of symbolic links" },
        { "blob a fifo",
          [&] {
              write_text(manifest, manifest_with("sha256:" + std::string(64, 'e')));
              // Opening a fifo for reading normally waits for a writer, and there is none here, so
              // a plain open of the blob would hang the test.
              ASSERT_EQ(mkfifo(blob_path("sha256:" + std::string(64, 'e')).c_str(), 0600), 0);
          },
          "its model blob sha256-" + std::string(64, 'e') + " is not a regular file" },
        { "blob missing", [&] { write_text(manifest, manifest_with("sha256:" + std::string(64, '9'))); },
          "its model blob sha256-" + std::string(64, '9') + " cannot be read: No such file or directory" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        // The previous row may have left a file, a fifo, a folder or a link. remove_all handles
        // them all and removes a link itself, so /dev/zero is not touched.
        fs::remove_all(manifest);
        r.make();
        // A marker, to show that the reason is left alone when the model resolves and is replaced
        // when it does not.
        std::string why = "unchanged";
        EXPECT_EQ(ollama_model_blob("m", "latest", &why), r.why.empty() ? blob_path(k_digest) : "");
        EXPECT_EQ(resolve_model_path("m"), r.why.empty() ? blob_path(k_digest) : "");
        EXPECT_EQ(why, r.why.empty() ? "unchanged" : r.why);
    }
    std::string why;
    EXPECT_EQ(ollama_model_blob("..", "latest", &why), "");
    EXPECT_EQ(why, "the name leaves the store");
}

TEST(RegularFileReader, ReadsRegularFilesToTheirBound) {
    temp_dir          dir;
    const std::string file = dir / "f";
    write_text(file, "12345");
    std::string text, why;
    // The bound is inclusive: five bytes pass with a limit of 5 and fail with a limit of 4.
    EXPECT_TRUE(read_regular_file(file, 5, text, &why));
    EXPECT_EQ(text, "12345");
    EXPECT_FALSE(read_regular_file(file, 4, text, &why));
    // After a refusal the text is empty; it keeps neither the earlier content nor the first four
    // bytes.
    EXPECT_EQ(text, "");
    EXPECT_EQ(why, "is larger than 4 bytes");
    EXPECT_FALSE(read_regular_file(dir / "none", 9, text, &why));
    EXPECT_EQ(why, "cannot be read: No such file or directory");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A fifo, a device and a folder get the same reason, and for the first two the call has to
    // return without waiting or reading on.
    for (const std::string & p : { dir / "fifo", std::string("/dev/zero"), dir.path() }) {
        EXPECT_FALSE(read_regular_file(p, 9, text, &why)) << p;
        EXPECT_EQ(why, "is not a regular file") << p;
    }
}

TEST_F(Resolve, OllamaNamesStayInsideTheStore) {
    // valid manifests that only a name with a separator or ".." would reach
    write_text(blob_path(k_digest), "GGUF");
    write_text(manifest_path("ns/llama3", "latest"), manifest_with(k_digest));
    // Sits beside "library", not in it: joined as it stands, "../escaped" would go from library up
    // to the registry folder and find this manifest.
    write_text(store + "/manifests/" + k_ollama_registry_host + "/escaped/latest", manifest_with(k_digest));
    for (const char * name : { "ns/llama3", "ns\\llama3", "../escaped", "..:latest", "llama3:../../escaped/latest" }) {
        EXPECT_EQ(resolve_model_path(name), "") << name;
    }
}

TEST_F(Resolve, NamesWithSeparatorsOrDotsStayInside) {
    // a model outside every search folder, reachable only by walking up
    touch(home / "elsewhere/keep.gguf");
    touch(models + "/inside.gguf");
    make_dirs(sys / "models/sub");
    touch(sys / "models/sub/deep.gguf");
    // Makes sub/deep.gguf lie below the extra folder too, so "sub/deep" is refused for its
    // separator in that search as well as in the system folders.
    env_override extra({ { "PELLOQ_MODEL_DIR", sys / "models" } });
    // (".." itself names an existing folder and comes back as a path)
    for (const std::string name :
         { "../../elsewhere/keep", "../keep", "./../../elsewhere/keep", "inside/../../../elsewhere/keep", "sub/deep",
           "sub\\deep", "..inside", "x/../inside" }) {
        EXPECT_EQ(resolve_model_path(name), "") << name;
    }
    // plain names still resolve; an existing path is still taken as it stands
    EXPECT_EQ(resolve_model_path("inside"), models + "/inside.gguf");
    // The rule on separators is for names only; a path to an existing regular file is accepted
    // wherever it lies.
    EXPECT_EQ(resolve_model_path(home / "elsewhere/keep.gguf"), home / "elsewhere/keep.gguf");
}

TEST_F(Resolve, OnlyRegularFilesAreModels) {
    ASSERT_EQ(mkfifo((models + "/pipe.gguf").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family         = AF_UNIX;
    const std::string spath = models + "/sock.gguf";
    // Strictly less, because the copy below includes the terminating null byte.
    ASSERT_LT(spath.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, spath.c_str(), spath.size() + 1);
    // Binding is what creates the socket's entry in the models folder.
    ASSERT_EQ(bind(sock, (sockaddr *) &addr, sizeof(addr)), 0);
    make_dirs(models + "/folder.gguf");
    fs::create_symlink(models + "/pipe.gguf", models + "/pipelink.gguf");
    touch(models + "/regular.gguf");
    // A link is judged by what it points to, but the path given back is the link's own, as the
    // check on "reglink" shows.
    fs::create_symlink(models + "/regular.gguf", models + "/reglink.gguf");

    for (const char * name : { "pipe", "sock", "folder", "pipelink" }) {
        EXPECT_EQ(resolve_model_path(name), "") << name;
    }
    EXPECT_EQ(resolve_model_path("reglink"), models + "/reglink.gguf");
    EXPECT_EQ(resolve_model_path("regular"), models + "/regular.gguf");
    // a prefix listing passes over them too, and so does an explicit path
    EXPECT_EQ(resolve_model_path("pip"), "");
    EXPECT_EQ(resolve_model_path("fold"), "");
    EXPECT_EQ(resolve_model_path(models + "/pipe.gguf"), "");
    // Must answer without blocking, although no process has the fifo open for writing.
    EXPECT_FALSE(opens_as_regular_file(models + "/pipe.gguf"));
    EXPECT_TRUE(opens_as_regular_file(models + "/reglink.gguf"));
    close(sock);
}

TEST(OllamaDigest, OnlyShaDigestsOfSixtyFourHexDigits) {
    // 64 digits in mixed case; the digest is expected back unchanged, not folded to lower case.
    const std::string hex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    struct row {
        std::string text, expect;
    };
    // After the accepted digest come one digit too many (65), 63 digits with a final 'g', and
    // none. The long one is refused as a whole, not cut down to 64.
    const std::vector<row> rows = {
        { manifest_with("sha256:" + hex), "sha256:" + hex },
        { manifest_with("sha256:" + hex + "0"), "" },
        { manifest_with("sha256:" + hex.substr(0, 63) + "g"), "" },
        { manifest_with("sha256:"), "" },
    };
    for (const row & r : rows) {
        EXPECT_EQ(ollama_manifest_digest(r.text), r.expect);
    }
}
