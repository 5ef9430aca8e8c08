// Bounded GETs over the HTTP client the common library builds (scheme, host,
// port and credentials from the URL), with redirects followed here so that
// their bodies are never read and their targets get no credentials.
#include "hub_http.h"

#include "http.h"

#include <strings.h>

#include <exception>

namespace {

constexpr int k_connect_timeout_s = 15;
constexpr int k_max_redirects     = 5;

// "scheme://host:port" of a URL the HTTP client accepted.
std::string origin_of(const common_http_url & u) {
    return u.scheme + "://" + common_http_format_host(u.host) + ":" + std::to_string(u.port);
}

// The URL a Location header points at, seen from the URL that gave it.
std::string resolve_location(const common_http_url & from, const std::string & location) {
    if (location.find("://") != std::string::npos) {
        return location;
    }
    if (location.rfind("//", 0) == 0) {
        return from.scheme + ":" + location;
    }
    if (!location.empty() && location[0] == '/') {
        return origin_of(from) + location;
    }
    // Relative to the folder of the current path (the query left out).
    std::string base = from.path.substr(0, from.path.find('?'));
    base             = base.substr(0, base.rfind('/') + 1);
    return origin_of(from) + (base.empty() ? "/" : base) + location;
}

// Headers that carry the caller's credentials: never sent to another origin.
bool is_credential_header(const std::string & name) {
    for (const char * c : { "Authorization", "Proxy-Authorization", "Cookie" }) {
        if (strcasecmp(name.c_str(), c) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

fetch_result http_fetch(const fetch_request & req) {
    fetch_result out;
    std::string  url         = req.url;
    bool         same_origin = true;  // every hop so far stayed on the first URL's origin
    std::string  first_origin;
    try {
        for (int hop = 0; hop <= k_max_redirects; ++hop) {
            auto [cli, parts] = common_http_client(url);
            cli.set_follow_location(false);
            cli.set_connection_timeout(k_connect_timeout_s, 0);
            cli.set_read_timeout(req.read_timeout_s, 0);
            if (hop == 0) {
                first_origin = origin_of(parts);
            } else if (origin_of(parts) != first_origin) {
                same_origin = false;
            }

            // Once a redirect has left the first origin, credentials stay
            // behind; the rest (a Range that resumes a file) goes along.
            httplib::Headers headers;
            for (const auto & h : req.headers) {
                if (same_origin || !is_credential_header(h.first)) {
                    headers.emplace(h.first, h.second);
                }
            }
            if (headers.find("User-Agent") == headers.end()) {
                headers.emplace("User-Agent", "pelloq");
            }

            int64_t     limit     = -1;
            bool        too_large = false;
            bool        declined  = false;
            std::string location;
            out = fetch_result{};

            auto res = cli.Get(
                parts.path, headers,
                [&](const httplib::Response & r) {
                    out.status = r.status;
                    if (r.status >= 300 && r.status < 400 && r.has_header("Location")) {
                        location = r.get_header_value("Location");
                        return false;
                    }
                    fetch_head head;
                    head.status        = r.status;
                    head.content_range = r.get_header_value("Content-Range");
                    limit              = req.body_limit ? req.body_limit(head) : -1;
                    if (limit < 0) {
                        declined = true;
                        return false;
                    }
                    // (An unreadable length reads as 0: the count below still
                    // holds the body to the limit.)
                    if (r.has_header("Content-Length") && r.get_header_value_u64("Content-Length") > (uint64_t) limit) {
                        too_large = true;
                        return false;
                    }
                    return true;
                },
                [&](const char * data, size_t n) {
                    if ((uint64_t) n > (uint64_t) limit - out.received) {
                        too_large = true;
                        return false;
                    }
                    if (req.sink && !req.sink(data, n)) {
                        declined = true;
                        return false;
                    }
                    out.received += n;
                    return true;
                });

            if (!location.empty()) {
                url = resolve_location(parts, location);
                continue;
            }
            if (res) {
                out.status = res->status;
                out.end    = fetch_end::done;
            } else if (too_large) {
                out.end = fetch_end::too_large;
            } else if (declined) {
                out.end = fetch_end::declined;
            } else {
                out.end = fetch_end::unreachable;
            }
            return out;
        }
        // Too many redirects: the last one's status, nothing read.
        out.end = fetch_end::declined;
    } catch (const std::exception &) {
        out.end = fetch_end::unreachable;
    }
    return out;
}

fetch_result http_fetch_text(const std::string & url, const http_header_list & headers, uint64_t limit,
                             std::string & body) {
    body.clear();
    fetch_request req;
    req.url        = url;
    req.headers    = headers;
    req.body_limit = [limit](const fetch_head & head) { return head.status == 200 ? (int64_t) limit : -1; };
    req.sink       = [&body](const char * data, size_t n) {
        body.append(data, n);
        return true;
    };
    fetch_result r = http_fetch(req);
    if (r.end != fetch_end::done) {
        body.clear();
    }
    return r;
}
