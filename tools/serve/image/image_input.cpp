#include "image_input.h"

#include "http_setup.h"
#include "image_bytes.h"
#include "png_stream.h"
#include "records.h"

#include <cpp-httplib/httplib.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <string_view>

using nlohmann::json;

namespace {

std::mutex mm_tokenize_mutex;

bool is_image_part(const json & part) {
    if (!part.is_object()) {
        return false;
    }
    const std::string type = part.value("type", "");
    return type == "image_url" || type == "input_image";
}

// The part's image reference: "image_url" as a string, or its "url" when it
// is an object holding a string "url"; empty otherwise. A view into the part
// (an image may be tens of megabytes of text): valid while the part is.
std::string_view image_reference(const json & part) {
    const auto it = part.find("image_url");
    if (it == part.end()) {
        return {};
    }
    if (it->is_string()) {
        return it->get_ref<const std::string &>();
    }
    if (it->is_object()) {
        const auto url = it->find("url");
        if (url != it->end() && url->is_string()) {
            return url->get_ref<const std::string &>();
        }
    }
    return {};
}

// The text between the occurrences of `marker` in `text`: one piece more
// than there are occurrences.
std::vector<std::string_view> split_at_marker(std::string_view text, std::string_view marker) {
    std::vector<std::string_view> pieces;
    size_t                        from = 0;
    for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
        pieces.push_back(text.substr(from, at - from));
        from = at + marker.size();
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

// A marker for one request's images: 128 random bits, so no text of the
// request holds it by chance or by design.
std::string request_marker() {
    std::random_device rd;
    char               hex[40];
    std::snprintf(hex, sizeof(hex), "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
    return std::string("<__media_") + hex + "__>";
}

// The checks of one image reference that need no pixel decoded: the data:
// URL's form, the image count, the encoded size, the format from the bytes'
// signature, and the size its header declares (against the image's bound
// and, added to `request_pixels`, the request's). On success `encoded` is the
// base64 text to decode; false with `error` set when the image is refused.
bool check_one(std::string_view ref, int n, size_t taken, uint64_t & request_pixels, std::string_view & encoded,
               std::string & error) {
    using namespace image_input;
    if (ref.substr(0, 5) != "data:") {
        error = msg_not_data_url();
        return false;
    }
    const size_t comma = ref.find(',');
    if (comma == std::string_view::npos || ref.substr(0, comma).find(";base64") == std::string_view::npos) {
        error = msg_not_base64();
        return false;
    }
    if (taken >= static_cast<size_t>(k_max_images)) {
        error = msg_too_many();
        return false;
    }
    encoded = ref.substr(comma + 1);
    if (encoded.size() > k_max_encoded) {
        error = msg_too_large(n);
        return false;
    }
    const std::vector<uint8_t> bytes = decode_base64(encoded);
    if (sniff_format(bytes.data(), bytes.size()) == image_format::none) {
        error = msg_not_decodable(n);
        return false;
    }
    // The size the header sniffing reads, then the size the decoder itself
    // will find (a header the two read differently is held to both).
    const image_size sniffed = sniff_size(bytes.data(), bytes.size());
    if (!sniffed.within_sides()) {
        error = msg_too_many_pixels(n, sniffed.w, sniffed.h);
        return false;
    }
    image_size real;
    if (!decoder_size(bytes.data(), bytes.size(), real)) {
        error = msg_not_decodable(n);
        return false;
    }
    if (!real.within_sides()) {
        error = msg_too_many_pixels(n, real.w, real.h);
        return false;
    }
    const uint64_t total = request_pixels + std::max(sniffed.pixels(), real.pixels());
    if (total > k_max_request_pixels) {
        error = msg_request_pixels(n, total);
        return false;
    }
    if (bmp_pixels_missing(bytes.data(), bytes.size())) {
        error = msg_truncated(n, real.w, real.h);
        return false;
    }
    // What a PNG's pixel data inflates to, counted without being held: the
    // decoder would hold all of it, whatever the header says.
    switch (png_check_inflate(bytes.data(), bytes.size())) {
        case png_inflate::fits:
            break;
        case png_inflate::too_large:
            error = msg_inflates_past(n, real.w, real.h);
            return false;
        case png_inflate::corrupt:
            error = msg_not_decodable(n);
            return false;
    }
    request_pixels = total;
    return true;
}

// Decodes an image that passed check_one into a bitmap; null with `error` set
// when its pixels cannot be decoded.
mtmd_bitmap * decode_one(std::string_view encoded, int n, std::string & error) {
    using namespace image_input;
    const std::vector<uint8_t> bytes = decode_base64(encoded);
    // The library's own image road, without its fallbacks: bytes with a valid
    // header but cut or corrupt pixels would otherwise be tried as audio, or
    // as video by an external process.
    mtmd_bitmap * bitmap = nullptr;
    {
        const rgb_image rgb = decode_rgb(bytes.data(), bytes.size());
        if (rgb) {
            bitmap = mtmd_bitmap_init(rgb.width(), rgb.height(), rgb.data());
        }
    }
    if (!bitmap) {
        error = msg_not_decodable(n);
        return nullptr;
    }
    // And after decoding, the bitmap itself.
    const image_size made{ mtmd_bitmap_get_nx(bitmap), mtmd_bitmap_get_ny(bitmap) };
    if (made.w == 0 || made.h == 0) {
        mtmd_bitmap_free(bitmap);
        error = msg_not_decodable(n);
        return nullptr;
    }
    if (!made.within_sides()) {
        mtmd_bitmap_free(bitmap);
        error = msg_too_many_pixels(n, made.w, made.h);
        return nullptr;
    }
    return bitmap;
}

}  // namespace

chat_image_input::~chat_image_input() {
    for (mtmd_bitmap * b : bitmaps) {
        mtmd_bitmap_free(b);
    }
}

bool request_has_images(const json & messages) {
    if (!messages.is_array()) {
        return false;
    }
    for (const json & m : messages) {
        if (!m.is_object()) {
            continue;
        }
        const auto content = m.find("content");
        if (content == m.end() || !content->is_array()) {
            continue;
        }
        for (const json & part : *content) {
            if (is_image_part(part)) {
                return true;
            }
        }
    }
    return false;
}

bool extract_request_images(mtmd_context * projector, json & messages, chat_image_input & images,
                            std::string & error_text) {
    if (!messages.is_array()) {
        return true;
    }
    // Every image is checked from its header before any is decoded, so that a
    // request over a bound costs no decoding.
    struct checked {
        json *           part;
        std::string_view encoded;
    };
    std::vector<checked> found;
    uint64_t             pixels = 0;
    for (json & m : messages) {
        if (!m.is_object()) {
            continue;
        }
        const auto content = m.find("content");
        if (content == m.end() || !content->is_array()) {
            continue;
        }
        for (json & part : *content) {
            if (!is_image_part(part)) {
                continue;
            }
            const int        n = static_cast<int>(found.size()) + 1;
            std::string_view encoded;
            if (!check_one(image_reference(part), n, found.size(), pixels, encoded, error_text)) {
                return false;
            }
            found.push_back({ &part, encoded });
        }
    }
    if (!found.empty() && !projector) {
        error_text = image_input::msg_not_decodable(1);
        return false;
    }
    if (images.marker.empty()) {
        images.marker = request_marker();
    }
    for (const checked & c : found) {
        const int     n = static_cast<int>(images.bitmaps.size()) + 1;
        mtmd_bitmap * b = decode_one(c.encoded, n, error_text);
        if (!b) {
            return false;
        }
        images.bitmaps.push_back(b);
        *c.part = json{ { "type", "text" }, { "text", images.marker } };
    }
    return true;
}

bool take_chat_images(mtmd_context * projector, json & messages, std::shared_ptr<chat_image_input> & images,
                      httplib::Response & res) {
    if (!request_has_images(messages)) {
        return true;
    }
    if (!projector) {
        res.status = 400;
        res.set_content(
            "{\"error\":{\"message\":\"this server has no image input: start it with --mmproj <projector.gguf> "
            "(built-in engine)\",\"type\":\"invalid_request_error\",\"code\":\"images_not_supported\"}}",
            "application/json");
        return false;
    }
    auto        taken = std::make_shared<chat_image_input>();
    std::string error;
    if (!extract_request_images(projector, messages, *taken, error)) {
        set_error_nested(res, 400, error, "invalid_request_error");
        return false;
    }
    images = std::move(taken);
    return true;
}

bool tokenize_chat_images(mtmd_context * projector, const std::string & prompt, const chat_image_input & images,
                          std::vector<int32_t> & tokens, std::shared_ptr<quellix::mm_prompt> & mm,
                          httplib::Response & res) {
    auto refuse = [&res](const char * detail) {
        set_error_nested(res, 400, std::string("image tokenization failed (") + detail + ")", "invalid_request_error");
        return false;
    };
    if (!projector) {
        return refuse("image preprocessing error");
    }
    std::lock_guard<std::mutex> lock(mm_tokenize_mutex);
    auto                        made = std::make_shared<quellix::mm_prompt>();
    made->chunks                     = mtmd_input_chunks_init();
    if (!made->chunks) {
        return refuse("image preprocessing error");
    }
    // The prompt as parts: the text between the request's markers (as text,
    // whatever it holds, the library's own marker included) and a bitmap for
    // each marker. A template that dropped or repeated an image part shows
    // here as a count that differs.
    const std::vector<std::string_view> pieces = split_at_marker(prompt, images.marker);
    if (images.marker.empty() || pieces.size() != images.bitmaps.size() + 1) {
        return refuse("image count does not match the media markers");
    }
    std::vector<mtmd_input_text> texts;
    std::vector<mtmd_input_part> parts;
    texts.reserve(pieces.size());
    parts.reserve(pieces.size() + images.bitmaps.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            parts.push_back(mtmd_input_part{ nullptr, images.bitmaps[i - 1] });
        }
        if (!pieces[i].empty()) {
            texts.push_back(mtmd_input_text{ pieces[i].data(), pieces[i].size(), true, true });
            parts.push_back(mtmd_input_part{ &texts.back(), nullptr });
        }
    }
    std::vector<const mtmd_input_part *> part_list;
    for (const mtmd_input_part & p : parts) {
        part_list.push_back(&p);
    }
    const int32_t rc = mtmd_tokenize_from_parts(projector, made->chunks, part_list.data(), part_list.size(), true);
    if (rc != 0) {
        return refuse("image preprocessing error");
    }
    made->n_images = static_cast<int32_t>(images.bitmaps.size());
    made->n_tokens = static_cast<int32_t>(mtmd_helper_get_n_tokens(made->chunks));
    made->n_pos    = static_cast<int32_t>(mtmd_helper_get_n_pos(made->chunks));
    tokens.clear();
    tokens.reserve(static_cast<size_t>(made->n_tokens));
    const size_t n_chunks = mtmd_input_chunks_size(made->chunks);
    for (size_t i = 0; i < n_chunks; ++i) {
        const mtmd_input_chunk * c = mtmd_input_chunks_get(made->chunks, i);
        if (mtmd_input_chunk_get_type(c) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
            size_t              n    = 0;
            const llama_token * toks = mtmd_input_chunk_get_tokens_text(c, &n);
            tokens.insert(tokens.end(), toks, toks + n);
        } else {
            tokens.insert(tokens.end(), mtmd_input_chunk_get_n_tokens(c), 0);
        }
    }
    mm = std::move(made);
    return true;
}
