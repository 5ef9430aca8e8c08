/*
 * Runs an in-process HTTP server on the loopback address that imitates a model hub, so that a
 * downloader can be tested against normal and misbehaving answers. A client asks for a repo's
 * commit, then its file tree, then the bytes of a file, which may come through a redirect to the
 * /cdn/ route. The handlers run on the server's threads and share the file entries, catalogue and
 * request logs with the test's own calls, all under one mutex. Bodies are streamed after a handler
 * has returned and released that mutex, so their callbacks capture shared pointers and never touch
 * an entry. Files must be added before their faults are set.
 */
#include "fake_hub.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace fakes {

namespace {

// The starting value is a parameter so that hex_of can chain one hash into the next. The
// multiplication wraps modulo 2^64, which is well defined for unsigned types.
uint64_t fnv1a(const std::string & s, uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : s) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

std::string hex_of(const std::string & seed, size_t digits) {
    std::string out;
    uint64_t    h = fnv1a(seed);
    while (out.size() < digits) {
        char buf[17];
        snprintf(buf, sizeof(buf), "%016llx", (unsigned long long) h);
        out += buf;
        h = fnv1a(buf, h);
    }
    out.resize(digits);
    return out;
}

// s as the text of a JSON string (without its quotes).
std::string json_text(const std::string & s) {
    std::string out;
    // Read as unsigned, bytes from 0x80 up fail the control-character test below and pass through,
    // which keeps UTF-8 intact. With a signed char they would be negative and get escaped.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char) c;
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += (char) c;
        }
    }
    return out;
}

}  // namespace

std::string sha256_hex(const std::string & bytes) {
    unsigned char md[32];
    unsigned int  len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    char        buf[3];
    for (unsigned int i = 0; i < len; ++i) {
        // Two digits per byte keep leading zeros, so byte 0x0a gives "0a" and the result has a
        // fixed length of 64.
        snprintf(buf, sizeof(buf), "%02x", md[i]);
        out += buf;
    }
    return out;
}

// Depends on the repo name alone, so adding or changing files does not move the commit. The result
// is lower-case hex, which the tree and resolve routes require in their patterns.
std::string fake_hub::commit_of(const std::string & repo) {
    return hex_of("commit:" + repo, 40);
}

fake_hub::fake_hub() : server_(std::make_unique<httplib::Server>()) {
    // Runs before routing, so requests that match no route are logged too. One entry goes to each
    // of the three lists under one lock, so the same index in each describes the same request; an
    // absent header is stored as an empty string. Returning Unhandled lets routing go on, and the
    // lock is released by then, which matters because the route handlers take the same mutex.
    server_->set_pre_routing_handler([this](const httplib::Request & req, httplib::Response &) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req.method + " " + req.path);
        authorizations_.push_back(req.get_header_value("Authorization"));
        ranges_.push_back(req.get_header_value("Range"));
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server_->Get(R"(/api/models/([^/]+)/([^/]+)/refs)", [this](const httplib::Request & req, httplib::Response & res) {
        const std::string           repo = req.matches[1].str() + "/" + req.matches[2].str();
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged before the lookup, so refs_asked() also reports repos that get a 404.
        refs_.push_back(repo);
        const bool known =
            std::any_of(files_.begin(), files_.end(), [&](const file_entry & f) { return f.repo == repo; });
        if (!known) {
            res.status = 404;
            res.set_content("{\"error\":\"Repository not found\"}", "application/json");
            return;
        }
        res.set_content("{\"branches\":[{\"name\":\"main\",\"ref\":\"refs/heads/main\",\"targetCommit\":\"" +
                            commit_of(repo) + "\"}],\"tags\":[]}",
                        "application/json");
    });

    // The commit in the path is matched but not compared with commit_of. A repo without files gets
    // an empty array with status 200, not a 404.
    server_->Get(R"(/api/models/([^/]+)/([^/]+)/tree/([0-9a-f]+))", [this](const httplib::Request & req,
                                                                           httplib::Response &      res) {
        const std::string           repo = req.matches[1].str() + "/" + req.matches[2].str();
        std::lock_guard<std::mutex> lock(mutex_);
        std::string                 body = "[";
        for (const file_entry & f : files_) {
            if (f.repo != repo) {
                continue;
            }
            // More than the opening bracket means that an entry is already there and needs a
            // separator.
            if (body.size() > 1) {
                body += ",";
            }
            // The same text goes into the entry and its lfs object, so the two sizes agree, and
            // no_size drops both. A declared size replaces the real one here only; the bytes
            // served stay the same.
            const std::string size = f.mode == hostile::no_size
                                         ? std::string()
                                         : ",\"size\":" + std::to_string(f.declared_size.value_or(f.content->size()));
            body += "{\"type\":\"file\",\"path\":\"" + json_text(f.path) + "\",\"oid\":\"" +
                    hex_of("git:" + f.path, 40) + "\"" + size + ",\"lfs\":{\"oid\":\"" + tree_oid(f) + "\"" + size +
                    "}}";
        }
        body += "]";
        res.set_content(body, "application/json");
    });

    // The checks below run in a fixed order: redirect first, then the modes, then the plain send.
    // A redirected file therefore never shows its mode here.
    server_->Get(
        R"(/([^/]+)/([^/]+)/resolve/([0-9a-f]+)/(.+))", [this](const httplib::Request & req, httplib::Response & res) {
            const std::string           repo = req.matches[1].str() + "/" + req.matches[2].str();
            const std::string           path = req.matches[4].str();
            std::lock_guard<std::mutex> lock(mutex_);
            auto                        it = std::find_if(files_.begin(), files_.end(),
                                                          [&](const file_entry & f) { return f.repo == repo && f.path == path; });
            if (it == files_.end()) {
                res.status = 404;
                res.set_content("Entry not found", "text/plain");
                return;
            }
            // SIZE_MAX stands for no cut.
            size_t cut = SIZE_MAX;
            // The server also routes HEAD requests to this handler; they neither count as
            // downloads nor use up a cut. A GET does both here, even if a redirect or a mode then
            // answers it.
            if (req.method == "GET") {
                ++it->gets;
                if (it->cut_times > 0) {
                    --it->cut_times;
                    cut = it->cut_at;
                }
            }
            res.set_header("ETag", "\"" + it->sha256 + "\"");
            if (!it->redirect_origin.empty()) {
                res.status = 302;
                res.set_header("Location", it->redirect_origin + "/cdn/" + repo + "/" + path);
                // The redirect carries a body announced as 2^40 bytes, so a client that tries to
                // read it to the end before following Location gets stuck.
                send_unbounded(res, hostile::huge_length);
                return;
            }
            if (it->mode == hostile::endless || it->mode == hostile::huge_length) {
                send_unbounded(res, it->mode);
                return;
            }
            if (it->mode == hostile::missing) {
                res.status = 404;
                res.set_content("Entry not found", "text/plain");
                return;
            }
            if (it->mode == hostile::silent) {
                // The first bytes, then nothing until the client hangs up
                // (or the hub stops; at most 60 s).
                std::shared_ptr<const std::string> content  = it->content;
                // The callback holds its own reference to the flag, so it can watch for shutdown
                // without using the hub object.
                std::shared_ptr<std::atomic<bool>> stopping = stopping_;
                res.set_content_provider(content->size(), "application/octet-stream",
                                         [content, stopping](size_t offset, size_t, httplib::DataSink & sink) {
                                             // The full length is announced but at most 1000 bytes
                                             // are sent. A resumed request starts at a non-zero
                                             // offset and so goes straight to the wait.
                                             if (offset == 0) {
                                                 return sink.write(content->data(),
                                                                   std::min<size_t>(1000, content->size()));
                                             }
                                             for (int i = 0; i < 600 && !*stopping; ++i) {
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                             }
                                             return false;
                                         });
                return;
            }
            std::shared_ptr<const std::string> content = it->content;
            // Only GET gets the empty body. A HEAD request falls through to send_file and still
            // learns the real length.
            if (it->mode == hostile::short_body && req.method == "GET") {
                res.set_content("", "application/octet-stream");
                return;
            }
            // Only a single range that starts inside the file, past byte 0, is answered falsely.
            // The library stores -1 as the start of a suffix range, so that form, like a plain
            // request, falls through to the normal send.
            if ((it->mode == hostile::range_from_0 || it->mode == hostile::range_lie) && req.ranges.size() == 1 &&
                req.ranges[0].first > 0 && (size_t) req.ranges[0].first < content->size()) {
                // Answered here, not by the server's own range code:
                // the request's range is dropped so that the server
                // sends this body and this Content-Range as they are.
                const size_t start = (size_t) req.ranges[0].first, n = content->size();
                const_cast<httplib::Request &>(req).ranges.clear();
                res.status = 206;
                if (it->mode == hostile::range_from_0) {
                    res.set_header("Content-Range", "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n));
                    res.set_content(*content, "application/octet-stream");
                } else {
                    res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(n - 1) +
                                                        "/" + std::to_string(n));
                    // The header names the requested range but the bytes come from the start of
                    // the file. With n = 100 and start = 40 it says "bytes 40-99/100" and sends
                    // bytes 0 to 59, so the length is right and only the content is wrong.
                    res.set_content(content->substr(0, n - start), "application/octet-stream");
                }
                return;
            }
            if (it->mode == hostile::range_short && req.ranges.size() == 1 && req.ranges[0].first > 0 &&
                (size_t) req.ranges[0].first < content->size()) {
                // As above; the body has no length, so only the connection's
                // end ends it.
                const size_t start = (size_t) req.ranges[0].first, n = content->size();
                const_cast<httplib::Request &>(req).ranges.clear();
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(n - 1) + "/" +
                                                    std::to_string(n));
                // The header promises everything up to the end of the file, but at most 60000
                // bytes follow. For n = 200000 and start = 100000, bytes 100000 to 159999 are sent
                // and then the connection drops.
                auto body = std::make_shared<const std::string>(content->substr(start, 60000));
                res.set_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink & sink) {
                    if (offset >= body->size()) {
                        return false;  // drops the connection
                    }
                    return sink.write(body->data() + offset, body->size() - offset);
                });
                return;
            }
            if (it->mode == hostile::drip) {
                res.set_content_provider(content->size(), "application/octet-stream",
                                         [content](size_t offset, size_t, httplib::DataSink & sink) {
                                             // One byte per 100 ms keeps the connection active
                                             // while making little progress: 50 bytes take about
                                             // five seconds.
                                             std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                             return sink.write(content->data() + offset, 1);
                                         });
                return;
            }
            send_file(res, content, cut);
        });

    // Target of the redirects made by the resolve route. It looks in this hub's own files, so a
    // hub named as a redirect origin needs the same repo and path added to it. Modes are not
    // consulted here, but cuts are.
    server_->Get(R"(/cdn/([^/]+)/([^/]+)/(.+))", [this](const httplib::Request & req, httplib::Response & res) {
        const std::string           repo = req.matches[1].str() + "/" + req.matches[2].str();
        const std::string           path = req.matches[3].str();
        std::lock_guard<std::mutex> lock(mutex_);
        for (file_entry & f : files_) {
            if (f.repo == repo && f.path == path) {
                ++f.gets;
                size_t cut = SIZE_MAX;
                if (f.cut_times > 0) {
                    --f.cut_times;
                    cut = f.cut_at;
                }
                send_file(res, f.content, cut);
                return;
            }
        }
        res.status = 404;
    });

    server_->Get("/api/catalog.json", [this](const httplib::Request &, httplib::Response & res) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Just these two modes affect the catalogue, and they win over any text that was set.
        if (catalog_mode_ == hostile::endless || catalog_mode_ == hostile::huge_length) {
            send_unbounded(res, catalog_mode_);
            return;
        }
        if (!catalog_) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        res.set_content(*catalog_, "application/json");
    });

    // Binding happens before the thread starts, so the port is known to origin() and a failure can
    // throw while there is no thread to join.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("fake hub: no port on 127.0.0.1");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits until the server is listening, so a test can connect as soon as the constructor
    // returns.
    server_->wait_until_ready();
}

// The stop flag must be set before the join. A silent response may be sleeping on a server thread,
// and the listening thread waits for those threads to finish; the flag ends the sleep within about
// 100 ms instead of up to 60 s.
fake_hub::~fake_hub() {
    *stopping_ = true;
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string fake_hub::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// The content must not be null, and it is hashed before the pointer is moved away. Adding the same
// repo and path twice keeps both entries: the tree lists both, downloads use the first, and the
// setters change both.
void fake_hub::add_file(const std::string & repo, const std::string & path,
                        std::shared_ptr<const std::string> content) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_entry                  f;
    f.repo    = repo;
    f.path    = path;
    f.sha256  = sha256_hex(*content);
    f.content = std::move(content);
    files_.push_back(std::move(f));
}

// An empty optional makes the catalogue route answer 404.
void fake_hub::set_catalog(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mutex_);
    catalog_ = std::move(text);
}

// The next "times" downloads stop at byte "at" of the file, and later ones run to the end. A new
// call replaces the remaining count, and an unknown file is ignored.
void fake_hub::cut_file(const std::string & repo, const std::string & path, size_t at, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (file_entry & f : files_) {
        if (f.repo == repo && f.path == path) {
            f.cut_at    = at;
            f.cut_times = times;
        }
    }
}

void fake_hub::send_unbounded(httplib::Response & res, hostile h) {
    // '[' and then objects: a catalogue reader would keep finding entries.
    auto block = std::make_shared<std::string>();
    // Builds at least 64 KiB of entries, each ending in a comma, so the block can be repeated
    // after one '[' and still read as an array that has not ended.
    for (int i = 0; block->size() < (1u << 16); ++i) {
        *block += "{\"alias\":\"m" + std::to_string(i) + "\",\"hf_repo\":\"o/m\"},";
    }
    auto write = [block](size_t offset, httplib::DataSink & sink) {
        if (offset == 0 && !sink.write("[", 1)) {
            return false;
        }
        return sink.write(block->data(), block->size());
    };
    // Chunked encoding announces no length and the end is never signalled; the other form
    // announces 2^40 bytes. Both go on until a write fails, for example when the client hangs up.
    if (h == hostile::endless) {
        res.set_chunked_content_provider("application/octet-stream", [write](size_t offset, httplib::DataSink & sink) {
            return write(offset, sink);
        });
    } else {
        res.set_content_provider(
            (size_t) 1 << 40, "application/octet-stream",
            [write](size_t offset, size_t, httplib::DataSink & sink) { return write(offset, sink); });
    }
}

// A declared oid wins over the wrong_sha mode. Takes no lock itself: its callers already hold the
// mutex, and locking it again would deadlock.
std::string fake_hub::tree_oid(const file_entry & f) {
    if (!f.declared_oid.empty()) {
        return f.declared_oid;
    }
    return f.mode == hostile::wrong_sha ? sha256_hex(*f.content + "other") : f.sha256;
}

// Announces the full size even when a cut will end the body early, so the client can tell that
// bytes are missing. The cut is a position in the file, not a count of bytes sent, so a range that
// starts at or after it gets nothing.
void fake_hub::send_file(httplib::Response & res, std::shared_ptr<const std::string> content, size_t cut) {
    res.set_content_provider(content->size(), "application/octet-stream",
                             [content, cut](size_t offset, size_t length, httplib::DataSink & sink) {
                                 if (offset >= cut) {
                                     return false;  // drops the connection
                                 }
                                 // With a cut at 100000 the writes are 65536 and then 34464 bytes,
                                 // and the third call drops the connection. The length term keeps
                                 // a range request within its end.
                                 const size_t n = std::min({ length, (size_t) 1 << 16, cut - offset });
                                 return sink.write(content->data() + offset, n);
                             });
}

// Changes only what the tree listing and lfs_oid() claim. The content, its ETag and the bytes
// served stay as they were added.
void fake_hub::declare_file(const std::string & repo, const std::string & path, uint64_t size,
                            const std::string & lfs_oid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (file_entry & f : files_) {
        if (f.repo == repo && f.path == path) {
            f.declared_size = size;
            f.declared_oid  = lfs_oid;
        }
    }
}

void fake_hub::set_file_hostile(const std::string & repo, const std::string & path, hostile h) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (file_entry & f : files_) {
        if (f.repo == repo && f.path == path) {
            f.mode = h;
        }
    }
}

void fake_hub::set_catalog_hostile(hostile h) {
    std::lock_guard<std::mutex> lock(mutex_);
    catalog_mode_ = h;
}

// The origin is used as a prefix for "/cdn/...", so it takes the form that origin() returns,
// without a trailing slash. An empty one turns the redirect off.
void fake_hub::redirect_file(const std::string & repo, const std::string & path, const std::string & origin) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (file_entry & f : files_) {
        if (f.repo == repo && f.path == path) {
            f.redirect_origin = origin;
        }
    }
}

// Gives the value the tree listing shows, including a declared or deliberately wrong one, or an
// empty string for an unknown file.
std::string fake_hub::lfs_oid(const std::string & repo, const std::string & path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const file_entry & f : files_) {
        if (f.repo == repo && f.path == path) {
            return tree_oid(f);
        }
    }
    return std::string();
}

// Returns a copy made under the lock, as the other log getters do, so the caller can read it while
// the server keeps adding requests.
std::vector<std::string> fake_hub::authorizations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return authorizations_;
}

std::vector<std::string> fake_hub::ranges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
}

std::vector<std::string> fake_hub::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Counts downloads through both the resolve and the /cdn/ route. A file redirected to this same
// hub therefore counts twice for one followed download; an unknown file gives 0.
int fake_hub::file_gets(const std::string & repo, const std::string & path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const file_entry & f : files_) {
        if (f.repo == repo && f.path == path) {
            return f.gets;
        }
    }
    return 0;
}

std::vector<std::string> fake_hub::refs_asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refs_;
}

}  // namespace fakes
