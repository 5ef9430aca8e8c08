// A fake model hub on 127.0.0.1 for pull and update: the hub routes the
// common library's downloader uses (a repository's refs, its file tree, and
// the files under /resolve/, with HEAD, ETag and byte ranges) and the
// catalogue route "/api/catalog.json". Every request is recorded.
//
// A file can be cut off: the next `times` GETs of it stop after `at` bytes
// and drop the connection, as a failing network would. A file (or the
// catalogue) can also be hostile: listed without a size, sent as an endless
// body, or announced with a Content-Length of 1 TiB; an endless or huge body
// is written until the client hangs up. A file can also trickle, one byte at
// a time, be declared with another sha256, be resumed from the wrong place
// or cut short, be sent empty, go silent after its first bytes, or be listed
// and then not found. The tree declares each file's real sha256 as its LFS id
// (or what declare_file says), with its path escaped as JSON. GETs of a
// redirected file's bytes on the other hub ("/cdn/...") answer ranges and
// can be cut off too.
//
// Threads: the server runs on httplib's threads; every method may be called
// from the test's thread while it runs (one mutex guards the state).
#pragma once

#include <cpp-httplib/httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// The sha256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(const std::string & bytes);

class fake_hub {
  public:
    fake_hub();
    ~fake_hub();
    fake_hub(const fake_hub &)             = delete;
    fake_hub & operator=(const fake_hub &) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const;

    // Adds a file to a repository (creating the repository).
    void add_file(const std::string & repo, const std::string & path, std::shared_ptr<const std::string> content);
    // The catalogue's body, or nullopt for 404.
    void set_catalog(std::optional<std::string> text);
    // The next `times` GETs of the file stop after `at` bytes.
    void cut_file(const std::string & repo, const std::string & path, size_t at, int times);

    enum class hostile {
        none,
        no_size,       // the tree entry gives no size (files only)
        endless,       // the body never ends (chunked)
        huge_length,   // Content-Length: 1 TiB, then bytes until the client hangs up
        drip,          // the file's bytes (from the asked offset), one every 100 ms
        wrong_sha,     // the tree declares an LFS id (sha256) of other bytes (files only)
        range_from_0,  // a Range request is answered 206 with the whole file, as "bytes 0-..." says
        range_lie,     // a Range request is answered 206 "bytes START-..." with the file's first bytes
        short_body,    // a GET is answered 200 with no bytes (the tree declares the real size)
        range_short,   // a Range request is answered 206 with the asked range's Content-Range and a body
                       // without a length that ends (with the connection) after at most 60,000 bytes
        silent,        // a GET gets the head and the first 1000 bytes, then nothing (the connection held open)
        missing,       // the tree lists the file, but a GET of it answers 404
    };
    void set_file_hostile(const std::string & repo, const std::string & path, hostile h);
    // The catalogue's answer (status 200) misbehaves as h says.
    void set_catalog_hostile(hostile h);
    // GETs of the file answer 302 to `origin` + "/cdn/<repo>/<path>" (which
    // another fake hub holding the file serves), with a redirect body that
    // announces 1 TiB and never ends.
    void redirect_file(const std::string & repo, const std::string & path, const std::string & origin);
    // The tree declares the file with this size and LFS id (sha256) in place
    // of its own (the bytes sent stay the file's).
    void declare_file(const std::string & repo, const std::string & path, uint64_t size, const std::string & lfs_oid);
    // The sha256 the tree declares for the file (its LFS id), 64 hex digits.
    std::string lfs_oid(const std::string & repo, const std::string & path) const;
    // The Authorization header of every request so far ("" when none).
    std::vector<std::string> authorizations() const;
    // The Range header of every request so far ("" when none).
    std::vector<std::string> ranges() const;

    // "GET /path" / "HEAD /path" for every request so far, in arrival order.
    std::vector<std::string> requests() const;
    // How many GETs of the file's bytes arrived.
    int file_gets(const std::string & repo, const std::string & path) const;
    // The repositories whose refs were asked for, in order.
    std::vector<std::string> refs_asked() const;

  private:
    struct file_entry {
        std::string                        repo;
        std::string                        path;
        std::shared_ptr<const std::string> content;
        std::string                        sha256;  // of content
        size_t                             cut_at    = 0;
        int                                cut_times = 0;
        int                                gets      = 0;
        hostile                            mode      = hostile::none;
        std::string                        redirect_origin;
        std::optional<uint64_t>            declared_size;  // in the tree, in place of the content's
        std::string                        declared_oid;   // in the tree, in place of sha256 ("" : none)
    };

    // The tree's LFS id of f (mutex_ held).
    static std::string tree_oid(const file_entry & f);
    // Sends content from the asked offset, cut off after `cut` bytes.
    static void send_file(httplib::Response & res, std::shared_ptr<const std::string> content, size_t cut);

    // Answers with bytes that end only when the client hangs up.
    static void send_unbounded(httplib::Response & res, hostile h);

    static std::string commit_of(const std::string & repo);

    mutable std::mutex         mutex_;
    std::vector<file_entry>    files_;
    std::optional<std::string> catalog_;
    hostile                    catalog_mode_ = hostile::none;
    std::vector<std::string>   requests_;
    std::vector<std::string>   authorizations_;
    std::vector<std::string>   ranges_;
    std::vector<std::string>   refs_;

    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);  // silent answers end
    std::unique_ptr<httplib::Server>   server_;
    std::thread                        thread_;
    int                                port_ = 0;
};

}  // namespace fakes
