/*
 * Turns the base64 text of an image part into bytes, names their format, reads the declared size
 * and decodes the pixels to RGB. Sizes come two ways: sniff_size reads header fields by hand,
 * while decoder_size asks stb_image, whose view also governs decode_rgb. Neither size function
 * decodes pixels, so limits can be tested before memory is spent on them. The decoded pixels
 * belong to a move-only style rgb_image, and the msg_ functions word the refusals.
 */
#include "image_bytes.h"

#include "png_stream.h"

#include <array>

// The image decoder the multimodal library uses (stb_image, vendored with
// llama.cpp), compiled here privately and for the four formats image parts may
// carry only: its header reader tells their size without decoding pixels, and
// its decoder turns them into pixels without the library's fallbacks to audio
// and external video decoders. Its other formats (TGA, PSD, PIC, PNM, HDR)
// decode a few bytes of header into any size of bitmap and are left out.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <climits>
#include <cstring>

namespace image_input {

namespace {

constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> t{};
    // Zero cannot mark an invalid character, because it is the value of 'A'.
    for (auto & v : t) {
        v = -1;
    }
    const char * alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) {
        t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    }
    // The URL-safe alphabet shares the table: '-' equals '+' and '_' equals '/', so both spellings
    // decode alike, even mixed.
    t[static_cast<uint8_t>('-')] = 62;
    t[static_cast<uint8_t>('_')] = 63;
    return t;
}

constexpr std::array<int8_t, 256> k_table = make_table();

// Bytes past the end read as 0. The field readers below all go through here, so a short header
// gives zeros instead of a read outside the buffer.
uint32_t at(const uint8_t * p, size_t n, size_t i) {
    return i < n ? p[i] : 0u;
}
uint32_t be16(const uint8_t * p, size_t n, size_t i) {
    return (at(p, n, i) << 8) | at(p, n, i + 1);
}
uint32_t le16(const uint8_t * p, size_t n, size_t i) {
    return at(p, n, i) | (at(p, n, i + 1) << 8);
}
uint32_t le32(const uint8_t * p, size_t n, size_t i) {
    return le16(p, n, i) | (le16(p, n, i + 2) << 16);
}

// A BMP's width and height, read by the size of its information header (at
// offset 14): the old 12-byte core header holds two unsigned 16-bit fields,
// every later one two signed 32-bit fields (the height negative for rows
// stored top-down, taken by its magnitude: INT_MIN keeps its bit pattern,
// 2^31).
void bmp_header_size(const uint8_t * p, size_t n, image_size & s) {
    if (le32(p, n, 14) == 12) {
        s.w = le16(p, n, 18);
        s.h = le16(p, n, 20);
        return;
    }
    s.w             = le32(p, n, 18);
    const int32_t h = static_cast<int32_t>(le32(p, n, 22));
    // Subtracting in unsigned arithmetic avoids the signed overflow that negating INT_MIN would
    // be. A stored height of -2 is 0xFFFFFFFE and becomes 2.
    s.h             = h < 0 ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h);
}

}  // namespace

uint32_t read_be32(const uint8_t * p, size_t n, size_t i) {
    return (be16(p, n, i) << 16) | be16(p, n, i + 2);
}

std::vector<uint8_t> decode_base64(std::string_view data) {
    std::vector<uint8_t> out;
    // Four characters carry three bytes, so this is enough for any input; skipped characters and
    // padding only leave room unused.
    out.reserve(data.size() * 3 / 4);
    uint32_t acc  = 0;
    int      bits = 0;
    for (char c : data) {
        if (c == '=') {
            break;
        }
        // Characters outside the alphabet, such as line breaks, are skipped and not treated as
        // errors.
        const int8_t v = k_table[static_cast<uint8_t>(c)];
        if (v < 0) {
            continue;
        }
        // Each character adds 6 bits, and a byte leaves from the top once 8 are waiting. "TQ=="
        // gives 19 and 16, so acc is 1232 with 12 bits; shifted right by 4 that is 77, 'M', and
        // the 4 spare bits are dropped. Older bits that shift out of acc have already been
        // written.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
        }
    }
    return out;
}

image_size sniff_size(const uint8_t * p, size_t n) {
    image_size s;
    if (n >= 24 && p[1] == 'P' && p[2] == 'N' && p[3] == 'G') {
        s.w = read_be32(p, n, 16);
        s.h = read_be32(p, n, 20);
    } else if (n >= 10 && p[0] == 'G' && p[1] == 'I' && p[2] == 'F') {
        s.w = le16(p, n, 6);
        s.h = le16(p, n, 8);
    } else if (n >= 26 && p[0] == 'B' && p[1] == 'M') {
        bmp_header_size(p, n, s);
    } else if (n >= 12 && p[0] == 0xFF && p[1] == 0xD8) {
        // Walks the JPEG segments from just after the start marker until a frame header turns up.
        // If none does, s stays as constructed.
        size_t i = 2;
        for (;;) {
            size_t next;
            if (p[i] == 0xFF) {
                const uint32_t m = at(p, n, i + 1);
                // C0 to CF are frame headers except C4, C8 and CC. Marker, length and precision
                // take 5 bytes, then height comes before width.
                if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
                    s.h = be16(p, n, i + 5);
                    s.w = be16(p, n, i + 7);
                    break;
                }
                // These markers stand alone and have no length field to skip by.
                if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
                    next = i + 2;
                } else {
                    // The length counts its own two bytes but not the marker: a segment at 2 with
                    // length 16 leads to 20.
                    next = i + 2 + be16(p, n, i + 2);
                }
            } else {
                next = i + 1;
            }
            // Keeps a whole frame header's size fields inside the data. As next is always beyond
            // i, the walk ends.
            if (next + 9 >= n) {
                break;
            }
            i = next;
        }
    }
    return s;
}

bool bmp_pixels_missing(const uint8_t * p, size_t n) {
    // Needs 30 bytes to cover the bit depth at offset 28. False means "not shown to be missing",
    // which also covers compressed or unknown layouts whose size cannot be computed from the
    // header.
    if (!p || n < 30 || p[0] != 'B' || p[1] != 'M') {
        return false;
    }
    const uint32_t dib = le32(p, n, 14);
    image_size     size;
    bmp_header_size(p, n, size);
    const uint64_t w = size.w, h = size.h;
    uint64_t       bpp = 0, compression = 0;
    if (dib == 12) {  // the old core header
        bpp = le16(p, n, 24);
    } else if (dib >= 40) {
        bpp         = le16(p, n, 28);
        compression = le32(p, n, 30);
    } else {
        return false;
    }
    // 0: none, 3 and 6: bit fields (uncompressed too).
    if ((compression != 0 && compression != 3 && compression != 6) || w == 0 || h == 0 || bpp == 0) {
        return false;
    }
    // Rows are padded to 4 bytes; the last row's padding may be left out.
    const uint64_t row_bits  = w * bpp;
    // A row 3 pixels wide at 24 bits has 72 bits, padded to 12 bytes. With height 2 and pixels
    // starting at 54, needed is 54 + 12 + 9 = 75.
    const uint64_t row_bytes = (row_bits + 31) / 32 * 4;
    const uint64_t needed    = uint64_t{ le32(p, n, 10) } + row_bytes * (h - 1) + (row_bits + 7) / 8;
    return needed > n;
}

image_format sniff_format(const uint8_t * p, size_t n) {
    if (!p) {
        return image_format::none;
    }
    if (n >= sizeof(k_png_signature) && std::memcmp(p, k_png_signature, sizeof(k_png_signature)) == 0) {
        return image_format::png;
    }
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) {
        return image_format::jpeg;
    }
    if (n >= 2 && p[0] == 'B' && p[1] == 'M') {
        return image_format::bmp;
    }
    if (n >= 6 && (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0)) {
        return image_format::gif;
    }
    return image_format::none;
}

rgb_image::~rgb_image() {
    if (px_) {
        stbi_image_free(px_);
    }
}

rgb_image::rgb_image(rgb_image && o) noexcept : w_(o.w_), h_(o.h_), px_(o.px_) {
    // The source must give up the pointer, or both destructors would free the same pixels.
    o.px_ = nullptr;
    o.w_ = o.h_ = 0;
}

rgb_image & rgb_image::operator=(rgb_image && o) noexcept {
    // Without this test a self-move would free the pixels and lose them.
    if (this != &o) {
        if (px_) {
            stbi_image_free(px_);
        }
        w_    = o.w_;
        h_    = o.h_;
        px_   = o.px_;
        o.px_ = nullptr;
        o.w_ = o.h_ = 0;
    }
    return *this;
}

rgb_image decode_rgb(const uint8_t * p, size_t n) {
    rgb_image img;
    // stb_image takes the length as an int, so a larger size would not survive the cast below.
    // Every failure returns an image without pixels.
    if (!p || n == 0 || n > static_cast<size_t>(INT_MAX)) {
        return img;
    }
    // Declared at this level because p may point into it until the decoder is done.
    std::vector<uint8_t> without_empty;
    if (png_drop_empty_idat(p, n, without_empty)) {
        p = without_empty.data();
        n = without_empty.size();
    }
    int       w = 0, h = 0, comp = 0;
    // The 3 asks for RGB whatever the file holds; comp receives the file's own channel count and
    // is not used.
    stbi_uc * px = stbi_load_from_memory(p, static_cast<int>(n), &w, &h, &comp, 3);
    if (!px) {
        return img;
    }
    if (w <= 0 || h <= 0) {
        // img does not own px yet, so it must be freed by hand.
        stbi_image_free(px);
        return img;
    }
    img.w_  = static_cast<uint32_t>(w);
    img.h_  = static_cast<uint32_t>(h);
    img.px_ = px;
    return img;
}

bool decoder_size(const uint8_t * p, size_t n, image_size & out) {
    if (!p || n == 0) {
        return false;
    }
    if (n > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(p, static_cast<int>(n), &w, &h, &comp)) {
        return false;
    }
    // A top-down BMP reports its height negative here (the decoder itself
    // uses the magnitude).
    const uint32_t aw = w < 0 ? 0u - static_cast<uint32_t>(w) : static_cast<uint32_t>(w);
    // A height of -600 becomes 600. On every false return out is left unchanged.
    const uint32_t ah = h < 0 ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h);
    if (aw == 0 || ah == 0) {
        return false;
    }
    out.w = aw;
    out.h = ah;
    return true;
}

std::string msg_not_data_url() {
    return "image_url must be a data: URL (data:image/...;base64,...); remote URLs are not fetched";
}
std::string msg_not_base64() {
    return "image_url data: URL must be base64-encoded";
}
std::string msg_too_many() {
    return "too many images (at most " + std::to_string(k_max_images) + " per request)";
}
std::string msg_too_large(int n) {
    return "image " + std::to_string(n) + " is larger than 32 MB";
}
// The limit is literal text, unlike the constant in msg_too_many, so a changed limit needs new
// wording here.
std::string msg_too_many_pixels(int n, uint32_t w, uint32_t h) {
    return "image " + std::to_string(n) + " is " + std::to_string(w) + " x " + std::to_string(h) +
           " pixels; at most 8192 x 8192 is accepted";
}
std::string msg_not_decodable(int n) {
    return "could not decode image " + std::to_string(n) + " (png / jpeg / bmp / gif expected)";
}
std::string msg_truncated(int n, uint32_t w, uint32_t h) {
    return "image " + std::to_string(n) + " is cut short: its header declares " + std::to_string(w) + " x " +
           std::to_string(h) + " pixels but the data ends before them";
}
std::string msg_inflates_past(int n, uint32_t w, uint32_t h) {
    return "image " + std::to_string(n) + " inflates to more data than the " + std::to_string(w) + " x " +
           std::to_string(h) + " pixels its header declares";
}
// 67108864 is also 8192 x 8192, so one image of the largest accepted size uses up the whole
// request's allowance.
std::string msg_request_pixels(int n, uint64_t total) {
    return "image " + std::to_string(n) + " brings the request to " + std::to_string(total) +
           " pixels; at most 67108864 (16 x 2048 x 2048) are accepted per request";
}

}  // namespace image_input
