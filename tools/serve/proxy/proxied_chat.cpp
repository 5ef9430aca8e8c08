#include "proxied_chat.h"

#include "http_setup.h"

#include <cpp-httplib/httplib.h>

#include <memory>
#include <utility>

using ordered_json = nlohmann::ordered_json;

std::string proxy_error_event(const ordered_json & error) {
    return "data: " + json_dump_lenient(error) + "\n\n";
}

void proxy_answer_whole(const quellix::backend & be, const ordered_json & body, quellix::engine_route route,
                        httplib::Response & res, const proxy_post_fn & post,
                        const quellix::client_gone_fn & client_gone) {
    const ordered_json result = be.complete(body, route, client_gone);
    const bool         failed = result.is_object() && result.contains("error");
    if (post) {
        post(body, result);
    }
    // Lenient: an engine's error body is passed on as text, whatever its bytes.
    set_json_response(res, failed ? 502 : 200, result);
}

quellix::stream_result proxy_stream_run(const quellix::backend & be, const ordered_json & body,
                                        quellix::engine_route route, const sse_write_fn & write,
                                        const proxy_post_fn & post, const quellix::client_gone_fn & client_gone) {
    // A write that fails (the client went away) ends the exchange with the
    // engine at once.
    quellix::stream_result r = be.stream(
        body, [&write](const std::string & event) { return write(event.data(), event.size()); }, route, client_gone);
    if (!r.client_gone && !r.error.is_null()) {
        const std::string ev = proxy_error_event(r.error);
        write(ev.data(), ev.size());
        write(sse_done_event.data(), sse_done_event.size());
    }
    if (post) {
        post(body, r.summary);
    }
    return r;
}

void proxy_answer_stream(const quellix::backend & be, ordered_json body, quellix::engine_route route,
                         httplib::Response & res, const proxy_post_fn & post) {
    auto captured = std::make_shared<ordered_json>(std::move(body));
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream", [&be, captured, route, post](size_t /*offset*/, httplib::DataSink & sink) {
            // The client's socket is only looked at (polled, peeked), never
            // read or written, by the backend's watcher while the exchange
            // waits on the engine.
            const quellix::client_gone_fn gone = [&sink] { return sink.is_writable && !sink.is_writable(); };
            if (gone()) {
                return false;  // left before the exchange began: the engine is not asked
            }
            const ordered_json           copy = *captured;
            const quellix::stream_result r    = proxy_stream_run(be, copy, route, sink.write, post, gone);
            if (r.client_gone) {
                return false;  // nothing more can reach the client: the connection is closed
            }
            sink.done();
            return true;
        });
}

void proxy_answer(const quellix::backend & be, quellix::engine_route route, const proxy_post_fn & post,
                  const ordered_json & body, bool stream, const httplib::Request & req, httplib::Response & res) {
    if (stream) {
        // The stream watches its client through its sink.
        proxy_answer_stream(be, body, route, res, post);
        return;
    }
    const quellix::client_gone_fn gone = [&req] { return req.is_connection_closed && req.is_connection_closed(); };
    proxy_answer_whole(be, body, route, res, post, gone);
}

proxied_chat_road_fn make_proxied_chat_road(const quellix::backend & be, proxy_post_fn post) {
    return [&be, post = std::move(post)](const ordered_json & body, bool stream, const httplib::Request & req,
                                         httplib::Response & res) {
        proxy_answer(be, quellix::engine_route::chat, post, body, stream, req, res);
    };
}
