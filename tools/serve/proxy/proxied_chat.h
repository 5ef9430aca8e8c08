// Answers through the external engine (the proxy backend): the chat route's
// proxy road, which start-up hands to the chat route as its seam, and the same
// two answers for the text completion route of the pure proxy kinds.
//
// Whole answers pass the engine's document through with status 200, or the
// backend's error object with status 502. Streamed answers forward the
// engine's events as they come; an exchange that fails before any event was
// forwarded gives the client one error event and "data: [DONE]" instead of an
// empty stream.
#pragma once

#include "proxy_backend.h"
#include "sse.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// Called after the exchange with the request body and the engine's answer (a
// whole answer, or a stream's summary); the chat road writes its
// "[intel] post:" line here. May be empty.
using proxy_post_fn = std::function<void(const nlohmann::ordered_json & body, const nlohmann::ordered_json & result)>;

// The event that tells a client its proxied stream failed before any event:
// "data: " + the backend's error object + "\n\n".
std::string proxy_error_event(const nlohmann::ordered_json & error);

// Whole request: the backend's answer as the body ("application/json"); 502
// when it is an object holding "error", else 200.
void proxy_answer_whole(const quellix::backend & be, const nlohmann::ordered_json & body, quellix::engine_route route,
                        httplib::Response & res, const proxy_post_fn & post);

// The streamed exchange written through `write`: each forwarded event byte
// for byte; when the exchange failed before any event, the error event and
// the terminator. Then `post` with the body and the stream's summary.
// Returns the backend's result.
quellix::stream_result proxy_stream_run(const quellix::backend & be, const nlohmann::ordered_json & body,
                                        quellix::engine_route route, const sse_write_fn & write,
                                        const proxy_post_fn & post);

// Streamed request: "Cache-Control: no-cache" and a chunked content provider
// ("text/event-stream") that runs proxy_stream_run on a copy of the body. The
// backend must outlive the response.
void proxy_answer_stream(const quellix::backend & be, nlohmann::ordered_json body, quellix::engine_route route,
                         httplib::Response & res, const proxy_post_fn & post);

// The chat route's proxy road over `be` (which must outlive the server):
// whole or streamed by the request's "stream", with `post` called after each
// answer.
using proxied_chat_road_fn = std::function<void(const nlohmann::ordered_json & body, bool stream,
                                                const httplib::Request & req, httplib::Response & res)>;
proxied_chat_road_fn make_proxied_chat_road(const quellix::backend & be, proxy_post_fn post);
