// Answers through the external engine (the proxy backend): the chat route's
// proxy road, which start-up hands to the chat route as its seam, and the same
// two answers for the text completion route of the pure proxy kinds.
//
// Whole answers pass the engine's document through with status 200, or the
// backend's error object with status 502. Streamed answers forward the
// engine's events as they come; an exchange that fails, before any event or
// after some (the engine broke off, went silent, sent an event over the bound,
// or the server began to shut down), gives the client one error event and
// "data: [DONE]", never a torn line or a stream that looks complete. A stream
// lives as long as its client: a failed write ends the exchange with the
// engine and frees the worker.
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

// The event that tells a client its proxied stream failed: "data: " + the
// backend's error object + "\n\n".
std::string proxy_error_event(const nlohmann::ordered_json & error);

// Whole request: the backend's answer as the body ("application/json"); 502
// when it is an object holding "error", else 200. `client_gone` (may be
// empty) ends the exchange early when the client hangs up.
void proxy_answer_whole(const quellix::backend & be, const nlohmann::ordered_json & body, quellix::engine_route route,
                        httplib::Response & res, const proxy_post_fn & post,
                        const quellix::client_gone_fn & client_gone = {});

// The streamed exchange written through `write`: each forwarded event byte
// for byte; when the exchange failed (and the client is still there), the
// error event and the terminator. A write that fails ends the exchange. Then
// `post` with the body and the stream's summary. Returns the backend's result.
quellix::stream_result proxy_stream_run(const quellix::backend & be, const nlohmann::ordered_json & body,
                                        quellix::engine_route route, const sse_write_fn & write,
                                        const proxy_post_fn & post, const quellix::client_gone_fn & client_gone = {});

// Streamed request: "Cache-Control: no-cache" and a chunked content provider
// ("text/event-stream") that runs proxy_stream_run on a copy of the body,
// watching the client's connection while the engine is silent; a client that
// is gone gets its connection closed. The backend must outlive the response.
void proxy_answer_stream(const quellix::backend & be, nlohmann::ordered_json body, quellix::engine_route route,
                         httplib::Response & res, const proxy_post_fn & post);

// One request of a completion route through `be` to the engine's `route`:
// proxy_answer_stream when `stream`, else proxy_answer_whole watching `req`'s
// connection. Either way the exchange with the engine ends when the request's
// client is gone. `post` may be empty.
void proxy_answer(const quellix::backend & be, quellix::engine_route route, const proxy_post_fn & post,
                  const nlohmann::ordered_json & body, bool stream, const httplib::Request & req,
                  httplib::Response & res);

// The chat route's proxy road over `be` (which must outlive the server):
// proxy_answer to the engine's chat route, with `post` called after each
// answer.
using proxied_chat_road_fn = std::function<void(const nlohmann::ordered_json & body, bool stream,
                                                const httplib::Request & req, httplib::Response & res)>;
proxied_chat_road_fn make_proxied_chat_road(const quellix::backend & be, proxy_post_fn post);
