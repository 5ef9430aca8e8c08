// HTTPS engines: certificates are always verified; a self-signed certificate
// works once it is trusted through SSL_CERT_FILE and fails otherwise.
#include "child_process.h"
#include "fake_engine.h"
#include "proxy_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using quellix::ordered_json;

namespace {

// A fresh self-signed certificate for 127.0.0.1 made with openssl; false when
// openssl is not at hand.
bool make_certificate(const fs::path & dir, const std::string & stem) {
    const int                     devnull = ::open("/dev/null", O_WRONLY);
    vantrel_common::child_options opts;
    opts.stdout_fd = devnull;
    opts.stderr_fd = devnull;
    vantrel_common::child_process openssl;
    const bool                    started =
        openssl.start({ "/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", (dir / (stem + ".key")).string(), "-out", (dir / (stem + ".pem")).string() },
                      opts);
    ::close(devnull);
    if (!started) {
        return false;
    }
    // An empty result means the 60 seconds ran out with openssl still running, so it is killed and
    // reaped before giving up.
    auto ex = openssl.wait_for(std::chrono::seconds(60));
    if (!ex) {
        openssl.kill_and_wait();
        return false;
    }
    // Death by a signal also counts as failure, so both parts are needed: a normal exit and code
    // 0.
    return ex->exited && ex->code == 0;
}

// Each test gets two certificates: "engine", which the fake engine presents, and "other", which it
// never does. The one passed to trust() decides whether the connection can be verified.
class ProxyTls : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder. Tests within one process use the same path in turn, as TearDown removes it.
        dir_ = fs::temp_directory_path() / ("vantrel-tls-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // A skip here keeps the test body from running, but TearDown still runs and removes the
        // folder.
        if (!make_certificate(dir_, "engine") || !make_certificate(dir_, "other")) {
            GTEST_SKIP() << "openssl could not make a test certificate";
        }
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        // With an error code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Sets the trusted store before any thread of the test exists.
    void trust(const std::string & stem) { ::setenv("SSL_CERT_FILE", (dir_ / (stem + ".pem")).c_str(), 1); }

    fakes::engine_options tls_engine() const {
        fakes::engine_options o;
        o.cert_file = (dir_ / "engine.pem").string();
        o.key_file  = (dir_ / "engine.key").string();
        return o;
    }

    static ordered_json body() {
        ordered_json b;
        b["messages"] = ordered_json::array({ ordered_json{ { "role", "user" }, { "content", "hi" } } });
        return b;
    }

    fs::path dir_;
};

}  // namespace

TEST_F(ProxyTls, TrustedSelfSignedCertificateWorks) {
    trust("engine");
    fakes::fake_engine engine(tls_engine());
    // The added slash checks that a base URL ending in one still reaches the same paths. The key
    // "k" is what the Authorization check below looks for.
    auto               b = quellix::make_proxy_backend({ 1, engine.url() + "/", "k" });
    // Without this check the test could pass over plain HTTP and prove nothing about certificates.
    ASSERT_EQ(engine.url().rfind("https://", 0), 0u);

    EXPECT_EQ(b->complete(body())["choices"][0]["message"]["content"], "Hello world");
    std::vector<std::string> events;
    const auto               r = b->stream(body(), [&](const std::string & ev) {
        events.push_back(ev);
        return true;
    });
    EXPECT_EQ(events, engine.expected_events(true));
    EXPECT_TRUE(r.error.is_null());
    EXPECT_TRUE(b->healthy());
    // One request each from complete(), stream() and healthy(), in that order, so index 0 below is
    // the complete() call.
    ASSERT_EQ(engine.requests().size(), 3u);
    EXPECT_EQ(engine.requests()[0].header("Authorization"), "Bearer k");
}

TEST_F(ProxyTls, UntrustedCertificateFails) {
    // The store holds a well-formed certificate, just not the engine's, so the failure comes from
    // the mismatch and not from a missing or unreadable store.
    trust("other");
    fakes::fake_engine engine(tls_engine());
    auto               b = quellix::make_proxy_backend({ 2, engine.url(), "" });

    EXPECT_EQ(b->complete(body()).dump(), R"({"error":"vllm connection failed"})");
    std::vector<std::string> events;
    const auto               r = b->stream(body(), [&](const std::string & ev) {
        events.push_back(ev);
        return true;
    });
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(r.failed_before_any_event());
    EXPECT_FALSE(b->healthy());
    EXPECT_TRUE(engine.requests().empty());  // nothing was sent over the unverified connection
}
