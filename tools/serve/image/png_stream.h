// A PNG's chunk stream read before the image decoder sees it: what its
// compressed pixel data inflates to, measured against what its header needs
// without holding the inflated bytes, and the file without the empty IDAT
// chunks the decoder cannot take.
//
// The decoder inflates a PNG's IDAT stream into a buffer that grows as long
// as the stream goes on, whatever the header says: a file of a megabyte can
// inflate to a gigabyte. The check here inflates the same stream with zlib
// into a small buffer it reuses, counts what comes out and stops as soon as
// the count passes the header's need, so the decoder only ever sees streams
// that end within it.
//
// Threads: every function is pure (its inflate state lives on the caller's
// stack and heap for the call), so requests check images concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace image_input {

// Bytes a decoder may inflate beyond the filtered scan lines a header needs:
// encoders in the wild append a few.
constexpr uint64_t k_png_inflate_margin = 65536;

// The bytes of the filtered scan lines of a width x height PNG (one filter
// byte per line, lines of width x bits per pixel rounded up to whole bytes,
// each of the seven passes on its own when interlaced); 0 for a bit depth and
// colour type the format does not allow together.
uint64_t png_scanline_bytes(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t color_type, bool interlaced);

enum class png_inflate {
    fits,       // the stream ends within the header's need plus the margin
    too_large,  // it inflates past that (inflating stopped there)
    corrupt,    // no header, no pixel data, or a stream that does not inflate to its end
};

// Inflates the IDAT chunks of the PNG in p[0..n) in order (a stream with a
// zlib header, or a raw one after Apple's CgBI chunk, as the decoder reads
// them) into a counting sink. Bytes that are no PNG give `fits`: they are
// not this check's to judge.
png_inflate png_check_inflate(const uint8_t * p, size_t n);

// The PNG in p[0..n) without its zero-length IDAT chunks (no data; the
// decoder copies an empty first one to a null buffer). False, `out` untouched,
// when there is none or the bytes are no PNG.
bool png_drop_empty_idat(const uint8_t * p, size_t n, std::vector<uint8_t> & out);

}  // namespace image_input
