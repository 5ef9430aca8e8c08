// Test pictures written by code: small valid PNG, BMP, GIF and JPEG files,
// headers that claim any size, and base64 for data: URLs. Nothing here reads
// an image file from elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_images {

using bytes = std::vector<uint8_t>;

// RGB picture with a simple pattern; PNG without compression (stored blocks).
bytes png(uint32_t w, uint32_t h);
// Only the signature and IHDR, claiming w x h (not decodable).
bytes png_header(uint32_t w, uint32_t h);
// A PNG of w x h with these IDAT chunks (a PLTE of 256 greys for colour type 3).
struct png_form {
    uint8_t depth      = 8;
    uint8_t color      = 2;  // 8-bit RGB
    bool    interlaced = false;
};
bytes png_of_stream(uint32_t w, uint32_t h, const std::vector<bytes> & idat, const png_form & form = {});
// A zlib stream of stored blocks holding `raw`.
bytes stored_zlib(const bytes & raw);
// A zlib stream that inflates to n zero bytes, about a thousandth of n long,
// made in milliseconds whatever n is.
bytes zlib_of_zeros(uint64_t n);
// 24-bit BMP; a negative height stores the rows top-down.
bytes bmp(int32_t w, int32_t h);
// 24-bit BMP with the old 12-byte core header (16-bit width and height,
// rows bottom-up).
bytes bmp_core(uint16_t w, uint16_t h);
// Only the 54-byte BMP headers, claiming w x h (no pixel rows).
bytes bmp_header(int32_t w, int32_t h);
// 8-bit GIF with a 256-grey palette.
bytes gif(uint16_t w, uint16_t h);
// Baseline grey JPEG (uniform mid-grey), any size.
bytes jpeg(uint16_t w, uint16_t h);

// Pictures in formats other than the four that claim 8192 x 8192 (or more)
// over a few bytes, by name: a 22-byte run-length TGA, PSD, PNM, HDR, and a
// WebP header.
struct named_bytes {
    const char * name;
    bytes        data;
};
std::vector<named_bytes> other_format_lies();

std::string base64(const bytes & data, bool url_safe = false);
std::string data_url(const bytes & data, const std::string & media = "image/png");

}  // namespace test_images
