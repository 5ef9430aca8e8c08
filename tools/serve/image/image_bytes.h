// The byte side of image inputs, free of the multimodal library: decoding the
// base64 payload of a data: URL, reading an image's width and height from its
// header without decoding it, and the limits an image is held to.
//
// Threads: every function is pure (the base64 table is a constant), so the
// chat route calls them concurrently for different requests. Nothing is
// allocated beyond the returned values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace image_input {

constexpr int      k_max_images       = 16;           // per request; a 17th is refused
constexpr size_t   k_max_encoded      = 44739243;     // characters after the comma (3/4 of it <= 32 MiB)
constexpr uint64_t k_max_pixels       = 67108864;     // width x height, 8192 x 8192

// Standard and URL-safe base64: for each character in order "=" ends the
// data, a character outside the 66 of the table (line breaks, blanks, ...) is
// skipped, the others append six bits; leftover bits at the end are dropped.
std::vector<uint8_t> decode_base64(std::string_view data);

struct image_size {
    uint32_t w = 0;
    uint32_t h = 0;
    uint64_t pixels() const { return static_cast<uint64_t>(w) * h; }
};

// Width and height read from a PNG, GIF, BMP (height taken by magnitude) or
// JPEG header (the first start-of-frame marker); 0 x 0 when no rule matches.
image_size sniff_size(const uint8_t * p, size_t n);

// The size the image decoder itself reads from the header (every format it
// decodes, WebP included) without decoding pixels; false when the bytes are no
// image it knows. Used to hold formats the sniffing does not read, and headers
// it misreads, to the pixel limit before anything is decoded.
bool decoder_size(const uint8_t * p, size_t n, image_size & out);

// The refusal texts (N is the 1-based image number).
std::string msg_not_data_url();
std::string msg_not_base64();
std::string msg_too_many();
std::string msg_too_large(int n);
std::string msg_too_many_pixels(int n, uint32_t w, uint32_t h);
std::string msg_not_decodable(int n);

}  // namespace image_input
