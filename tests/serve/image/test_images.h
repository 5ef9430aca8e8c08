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
// 24-bit BMP; a negative height stores the rows top-down.
bytes bmp(int32_t w, int32_t h);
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
