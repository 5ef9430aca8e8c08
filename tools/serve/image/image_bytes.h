// The byte side of image inputs, free of the multimodal library: decoding the
// base64 payload of a data: URL, telling the image format from its first
// bytes, reading an image's width and height from its header without decoding
// it, and the limits an image is held to. Only PNG, JPEG, BMP and GIF are
// read: the decoder compiled here knows no other format.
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

constexpr int      k_max_images         = 16;        // per request; a 17th is refused
constexpr size_t   k_max_encoded        = 44739243;  // characters after the comma (3/4 of it <= 32 MiB)
constexpr uint32_t k_max_side           = 8192;      // width and height, each
constexpr uint64_t k_max_request_pixels = 67108864;  // all images of one request: 16 x 2048 x 2048

// The eight bytes every PNG file starts with.
inline constexpr uint8_t k_png_signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };

// The big-endian 32-bit number at p[i] .. p[i + 3] (the byte order of PNG's
// and JPEG's fields); bytes at or past n read as 0.
uint32_t read_be32(const uint8_t * p, size_t n, size_t i);

// Standard and URL-safe base64: for each character in order "=" ends the
// data, a character outside the 66 of the table (line breaks, blanks, ...) is
// skipped, the others append six bits; leftover bits at the end are dropped.
std::vector<uint8_t> decode_base64(std::string_view data);

struct image_size {
    uint32_t w = 0;
    uint32_t h = 0;
    uint64_t pixels() const { return static_cast<uint64_t>(w) * h; }
    bool     within_sides() const { return w <= k_max_side && h <= k_max_side; }
};

// Width and height read from a PNG, GIF, BMP (by the size of its information
// header: 16-bit fields in the old 12-byte core header, else 32-bit ones with
// the height taken by magnitude) or JPEG header (the first start-of-frame marker); 0 x 0 when no rule matches.
image_size sniff_size(const uint8_t * p, size_t n);

// The formats an image part may carry, told by their signature bytes (the
// data: URL's stated media type is not looked at): PNG's eight-byte
// signature, JPEG's start-of-image marker followed by a marker, "BM", and
// "GIF87a" or "GIF89a". Anything else (TGA, PSD, PNM, HDR, WebP, ...) is
// `none` and is refused before it is decoded.
enum class image_format { none, png, jpeg, bmp, gif };
image_format sniff_format(const uint8_t * p, size_t n);

// The size the image decoder itself reads from the header without decoding
// pixels; false when the bytes are no image it reads. Held to the side limit
// beside the sniffed size, since the two may read a header differently.
bool decoder_size(const uint8_t * p, size_t n, image_size & out);

// An uncompressed BMP (no compression or bit fields) whose bytes end before
// the pixel rows its header declares: the decoder would fill a bitmap of the
// declared size from nothing, at the full cost of a real one. Compressed and
// other files give false (their decoders stop at the end of the data).
bool bmp_pixels_missing(const uint8_t * p, size_t n);

// RGB pixels (3 bytes each, rows top to bottom) decoded by the same image
// decoder the multimodal library uses for its image formats. Owns its pixels;
// movable, not copyable.
class rgb_image {
  public:
    rgb_image() = default;
    ~rgb_image();
    rgb_image(rgb_image && o) noexcept;
    rgb_image & operator=(rgb_image && o) noexcept;
    rgb_image(const rgb_image &)             = delete;
    rgb_image & operator=(const rgb_image &) = delete;

    uint32_t        width() const { return w_; }
    uint32_t        height() const { return h_; }
    const uint8_t * data() const { return px_; }
    explicit        operator bool() const { return px_ != nullptr; }

  private:
    friend rgb_image decode_rgb(const uint8_t * p, size_t n);
    uint32_t         w_  = 0;
    uint32_t         h_  = 0;
    uint8_t *        px_ = nullptr;
};

// Decodes PNG, JPEG, BMP and GIF (first frame); empty when the bytes are none
// of them or are cut or corrupt. Nothing else is tried: such bytes are never
// handed on as audio or video. A PNG's empty IDAT chunks are left out first.
// The caller bounds what a PNG inflates to (png_check_inflate) beforehand:
// the decoder's own buffer grows with the stream.
rgb_image decode_rgb(const uint8_t * p, size_t n);

// The refusal texts (N is the 1-based image number).
std::string msg_not_data_url();
std::string msg_not_base64();
std::string msg_too_many();
std::string msg_too_large(int n);
std::string msg_too_many_pixels(int n, uint32_t w, uint32_t h);
std::string msg_not_decodable(int n);
std::string msg_truncated(int n, uint32_t w, uint32_t h);
std::string msg_request_pixels(int n, uint64_t total);
std::string msg_inflates_past(int n, uint32_t w, uint32_t h);

}  // namespace image_input
