// POST "/v1/chat/completions" on the local engine: body parsing with its
// defaults, prompt rendering and tokenization, the queued request with its
// stop strings, and the whole answer. What the text completion route shares
// with it (limits, time-outs, submission, waits) is in local_request.h.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

struct route_table;
struct serve_app;

namespace quellix {
struct PendingResponse;
struct mm_prompt;
struct queued_request;
}  // namespace quellix

// ---- Seams to the roads that live in other files -------------------------

// Images of a request, as the image road prepared them.
struct chat_image_input;

struct chat_route_seams {
    // Retrieval augmentation, called before routing for every parsed body: it
    // adds corpus context when a corpus with at least one document is loaded
    // and leaves the body alone otherwise. It asks `stop` as it goes and ends
    // early when it says stop (the client left, the server stops); such a
    // request is then answered as abandoned and sent nowhere. Unset: no
    // augmentation.
    std::function<void(nlohmann::ordered_json & body, const std::function<bool()> & stop)> augment;
    // Answers the request through the external engine. Unset: no proxy road
    // (the auto kind then stays local).
    std::function<void(const nlohmann::ordered_json & body, bool stream, const httplib::Request & req,
                       httplib::Response & res)>
        proxy_road;
    // Takes the image parts out of the working copy of "messages" (replacing
    // them by media markers); returns false after answering `res` with an
    // error. Unset: images are not recognised.
    std::function<bool(nlohmann::json & messages, std::shared_ptr<chat_image_input> & images, httplib::Response & res)>
        take_images;
    // Tokenizes a prompt that has images; returns false after answering `res`.
    std::function<bool(const std::string & prompt, const chat_image_input & images, std::vector<int32_t> & tokens,
                       std::shared_ptr<quellix::mm_prompt> & mm, httplib::Response & res)>
        tokenize_images;
};

// Bytes of the text a chat request brings, each piece counted without the
// blanks at its ends: of every message in any role its "content" (a string,
// or the "text" of its text parts), its "reasoning_content" and the names and
// arguments of its "tool_calls" (names of an arguments object included); and
// every member name and string of the "tools" definitions.
// Templates render this text as it stands, so it bounds the prompt from below
// before rendering; images are not counted. One pass over the body.
size_t request_text_bytes(const nlohmann::ordered_json & body);

// The messages of a chat request (object elements of "messages"): every chat
// template renders each message with at least one token of its own (its role
// marker), so the count bounds the prompt's tokens from below, also when the
// messages hold no text.
size_t request_message_count(const nlohmann::ordered_json & body);

// The route handler, over the app main built and the seams it chose.
void handle_chat_completions(const serve_app & app, const chat_route_seams & seams, const httplib::Request & req,
                             httplib::Response & res);

// The chat module's registration: its handler into `routes`, over `app`
// (which must outlive the server) and `seams`.
void register_chat_route(route_table & routes, const serve_app & app, chat_route_seams seams);
