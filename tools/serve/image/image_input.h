// Image inputs of the chat route: finding the image parts of "messages",
// turning each inline data: URL into a bitmap of the multimodal library
// (nothing is ever fetched), putting the library's media marker where the
// image stood, and, once the template has rendered the prompt, tokenizing text
// and images together into the shared mm_prompt the serving core prefills.
//
// Threads: extraction runs on the request's own copy of the messages, so
// requests take their images concurrently; the multimodal tokenization of all
// requests runs one at a time under one process-wide mutex (held for nothing
// else). The projector context is the one loading made (the app's mtmd_ctx),
// handed to each call and read without locks.
//
// Ownership: the bitmaps belong to the request's chat_image_input and are
// freed when the route handler lets go of it, whatever the outcome; the chunk
// list belongs to the mm_prompt (shared with the serving core, freed by its
// last holder) and does not refer to the bitmaps.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct mtmd_bitmap;
struct mtmd_context;

namespace httplib {
struct Response;
}
namespace quellix {
struct mm_prompt;
}

// The bitmaps taken from one request, in the order the image parts occur,
// and the marker that stands where each of them stood. The marker is made for
// the request (random, never the library's default "<__media__>"), so text a
// client writes is never read as one: the prompt is cut at this marker, and
// the text between goes to the tokenizer as text.
struct chat_image_input {
    std::vector<mtmd_bitmap *> bitmaps;
    std::string                marker;

    chat_image_input()                                     = default;
    chat_image_input(const chat_image_input &)             = delete;
    chat_image_input & operator=(const chat_image_input &) = delete;
    ~chat_image_input();
};

// True when `messages` is an array with an object whose "content" is an array
// holding an object part of "type" "image_url" or "input_image" (a "type"
// that is not a string throws nlohmann's type_error).
bool request_has_images(const nlohmann::json & messages);

// Takes every image part in order: decodes it into a bitmap appended to
// `bitmaps` and replaces the part by {"type":"text","text":<images.marker>}
// (made here when the marker is still empty).
// Every image is first checked without decoding a pixel (its data: URL, the
// image count, its format from its signature bytes, the sizes its header
// declares against the per-image and per-request pixel bounds); only when all
// pass are they decoded. False at the first image that cannot be taken, with
// `error_text` set: after a failed check nothing is decoded or replaced;
// after a failed decode the parts before it stay replaced and their bitmaps
// stay in the list.
bool extract_request_images(mtmd_context * projector, nlohmann::json & messages, chat_image_input & images,
                            std::string & error_text);

// The chat route's image step on its working copy of "messages": nothing to do
// (true, `images` stays null) without image parts; the fixed 400
// "images_not_supported" answer without a projector; else the images are
// taken, or `res` answers 400 with the refusal.
bool take_chat_images(mtmd_context * projector, nlohmann::json & messages, std::shared_ptr<chat_image_input> & images,
                      httplib::Response & res);

// Tokenizes the rendered prompt with its images into `mm` and the prompt's
// token list (text tokens, and 0 for every position of an image chunk): the
// prompt is cut at the request's marker, which must occur once per image, and
// the pieces between are text whatever they hold. False after answering `res`
// with 400 (also without a projector).
bool tokenize_chat_images(mtmd_context * projector, const std::string & prompt, const chat_image_input & images,
                          std::vector<int32_t> & tokens, std::shared_ptr<quellix::mm_prompt> & mm,
                          httplib::Response & res);
