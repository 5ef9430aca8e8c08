// The byte side of image inputs without the multimodal library: base64 of
// data: URLs, header sniffing, and the decoder's own size reading that holds
// every format to the pixel limit before anything is decoded.
#include "image_bytes.h"
#include "png_stream.h"
#include "test_images.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using namespace image_input;
namespace ti = test_images;

TEST(ImageBase64, LineBrokenUrlSafeAndPaddedFormsDecodeAlike) {
    ti::bytes data;
    for (int i = 0; i < 300; ++i) {
        data.push_back(static_cast<uint8_t>(i * 97 + 13));  // every value, '+' and '/' in the text
    }
    const std::string plain = ti::base64(data);
    std::string       broken;
    for (size_t i = 0; i < plain.size(); ++i) {
        broken += plain[i];
        if (i % 76 == 75) {
            broken += "\r\n";
        }
    }
    broken.insert(10, " \t");
    EXPECT_EQ(decode_base64(plain), data);
    EXPECT_EQ(decode_base64(broken), data);
    EXPECT_EQ(decode_base64(ti::base64(data, true)), data);
    // "=" ends the data wherever it stands; leftover bits are dropped.
    EXPECT_EQ(decode_base64("QUJD=RUZH"), (ti::bytes{ 'A', 'B', 'C' }));
    EXPECT_EQ(decode_base64("QUJDR"), (ti::bytes{ 'A', 'B', 'C' }));
    EXPECT_TRUE(decode_base64("!!!").empty());
}

TEST(ImageSniff, SizesFromHeaders) {
    struct row {
        const char * what;
        ti::bytes    data;
        uint32_t     w, h;
    };
    ti::bytes bm_min = ti::bmp(7, 5);
    // BMP height INT32_MIN: its magnitude, 2^31, still fits 32 bits.
    bm_min[22]              = 0;
    bm_min[23]              = 0;
    bm_min[24]              = 0;
    bm_min[25]              = 0x80;
    ti::bytes jpeg_no_frame = ti::jpeg(16, 16);
    jpeg_no_frame.resize(40);  // cut before the frame header
    const std::vector<row> rows = {
        { "png", ti::png(33, 17), 33, 17 },
        { "png header 8192 x 8192", ti::png_header(8192, 8192), 8192, 8192 },
        { "png header 8193 x 8192", ti::png_header(8193, 8192), 8193, 8192 },
        { "gif", ti::gif(300, 2), 300, 2 },
        { "bmp bottom-up", ti::bmp(9, 4), 9, 4 },
        { "bmp top-down", ti::bmp(9, -4), 9, 4 },
        { "bmp height INT32_MIN", bm_min, 7, 2147483648u },
        // the core header's 16-bit fields, not the 32-bit ones of later headers
        { "bmp core header", ti::bmp_core(4, 4), 4, 4 },
        { "bmp core header 65535 wide", ti::bmp_core(65535, 1), 65535, 1 },
        { "jpeg after an APP0 segment", ti::jpeg(640, 48), 640, 48 },
        { "jpeg without a frame header", jpeg_no_frame, 0, 0 },
        { "too short for png", ti::bytes{ 0x89, 'P', 'N', 'G', 0, 0 }, 0, 0 },
        { "noise", ti::bytes(64, 0x5a), 0, 0 },
        { "empty", ti::bytes{}, 0, 0 },
    };
    for (const row & r : rows) {
        const image_size s = sniff_size(r.data.data(), r.data.size());
        EXPECT_EQ(s.w, r.w) << r.what;
        EXPECT_EQ(s.h, r.h) << r.what;
    }
    // Each side is held to 8192, whatever the product.
    EXPECT_TRUE((image_size{ 8192, 8192 }).within_sides());
    EXPECT_FALSE((image_size{ 16384, 4096 }).within_sides());
    EXPECT_FALSE((image_size{ 9000, 10 }).within_sides());
    EXPECT_FALSE((image_size{ 10, 8193 }).within_sides());
    EXPECT_EQ((image_size{ 0xffffffffu, 0xffffffffu }).pixels(), 0xfffffffe00000001ull);
}

// Only the four formats are read, told by their signature bytes; the
// decoder's own header reading agrees with the sniffing on them and knows no
// other format (the header lies below would decode into huge bitmaps).
TEST(ImageSniff, OnlyPngJpegBmpAndGifAreRead) {
    // The TGA of the 22-byte data: URL, as a client sends it.
    EXPECT_EQ(decode_base64("AAAKAAAAAAAAAAAAACAAIBgA/xAgMA=="), ti::other_format_lies()[0].data);
    const char      wav[] = "RIFF\x24\0\0\0WAVEfmt ";
    const ti::bytes wav_bytes(wav, wav + sizeof(wav) - 1);
    ti::bytes       gif_other = ti::gif(4, 4);
    const auto      bytes_of  = [](const std::string & t) { return ti::bytes(t.begin(), t.end()); };
    gif_other[4]              = '8';  // "GIF88a"
    struct row {
        const char * what;
        ti::bytes    data;
        image_format format;
    };
    std::vector<row> rows = {
        { "png", ti::png(33, 17), image_format::png },
        { "jpeg", ti::jpeg(64, 48), image_format::jpeg },
        { "bmp", ti::bmp(9, -4), image_format::bmp },
        { "bmp core header", ti::bmp_core(5, 3), image_format::bmp },
        { "gif", ti::gif(300, 2), image_format::gif },
        { "WAV", wav_bytes, image_format::none },
        { "GIF of no known version", gif_other, image_format::none },
        { "png signature cut", ti::bytes{ 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a }, image_format::none },
        { "noise", ti::bytes(64, 0x5a), image_format::none },
        { "empty", ti::bytes{}, image_format::none },
        { "PNG text in a text file", bytes_of("PNG and more text"), image_format::none },
    };
    for (const ti::named_bytes & lie : ti::other_format_lies()) {
        rows.push_back({ lie.name, lie.data, image_format::none });
    }
    for (const row & r : rows) {
        EXPECT_EQ(sniff_format(r.data.data(), r.data.size()), r.format) << r.what;
        image_size s;
        const bool known = decoder_size(r.data.data(), r.data.size(), s);
        EXPECT_EQ(known, r.format != image_format::none) << r.what;
        if (known) {
            const image_size sn = sniff_size(r.data.data(), r.data.size());
            EXPECT_EQ(s.w, sn.w) << r.what;
            EXPECT_EQ(s.h, sn.h) << r.what;
        }
        if (r.format == image_format::none) {
            EXPECT_FALSE(decode_rgb(r.data.data(), r.data.size())) << r.what;
        }
    }
}

TEST(ImageSniff, DecodedPixelsOrNothing) {
    // Every picture written here decodes to its size, three bytes a pixel.
    for (const ti::bytes & pic :
         { ti::png(33, 17), ti::bmp(9, -4), ti::bmp_core(5, 3), ti::gif(30, 2), ti::jpeg(64, 48) }) {
        const rgb_image img = decode_rgb(pic.data(), pic.size());
        ASSERT_TRUE(img);
        const image_size sn = sniff_size(pic.data(), pic.size());
        EXPECT_EQ(img.width(), sn.w);
        EXPECT_EQ(img.height(), sn.h);
    }
    // Cut data, a header alone, noise and nothing: no pixels.
    ti::bytes cut = ti::png(33, 17);
    cut.resize(cut.size() / 2);
    const ti::bytes header = ti::png_header(8, 8);
    const ti::bytes noise(64, 0x5a);
    for (const ti::bytes & bad : { cut, header, noise, ti::bytes() }) {
        EXPECT_FALSE(decode_rgb(bad.data(), bad.size()));
    }
    // Moving hands the pixels over.
    const ti::bytes small = ti::png(4, 4);
    rgb_image       a     = decode_rgb(small.data(), small.size());
    rgb_image       b     = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(b.width(), 4u);
}

// An uncompressed BMP must hold the rows its header declares; the last row's
// padding may be missing. Compressed ones are left to their decoder.
TEST(ImageSniff, BmpWithoutItsPixelRowsIsTold) {
    ti::bytes lie = ti::bmp_header(8192, 8192);
    lie.resize(lie.size() + 48, 7);
    ti::bytes unpadded = ti::bmp(5, 3);  // rows of 15 bytes padded to 16
    unpadded.pop_back();
    ti::bytes one_short = unpadded;
    one_short.pop_back();
    ti::bytes core_short = ti::bmp_core(4, 4);
    core_short.resize(core_short.size() - 13);  // the first row, bottom-up, cut
    ti::bytes compressed = lie;
    compressed[30]       = 1;  // 8-bit run-length
    struct row {
        const char * what;
        ti::bytes    data;
        bool         missing;
    };
    const row rows[] = {
        { "whole", ti::bmp(12, -9), false },
        { "last row unpadded", unpadded, false },
        { "a byte short", one_short, true },
        { "header claiming 8192 x 8192 with 48 bytes", lie, true },
        { "header only, top-down", ti::bmp_header(4, -4), true },
        { "run-length compressed", compressed, false },
        { "core header, whole", ti::bmp_core(4, 4), false },
        { "core header, a row short", core_short, true },
        { "not a bmp", ti::png(4, 4), false },
    };
    for (const row & r : rows) {
        EXPECT_EQ(bmp_pixels_missing(r.data.data(), r.data.size()), r.missing) << r.what;
    }
}

// A PNG's inflated size is held to what its header needs: the filtered scan
// lines (each pass of an interlaced file on its own) plus a small margin.
// Pictures whose stream is exactly that size decode, a byte less does not
// (the decoder needs all of it), and the check refuses a byte past the margin.
TEST(ImagePng, ScanLinesAreWhatTheDecoderNeeds) {
    struct row {
        const char * what;
        uint32_t     w, h;
        ti::png_form form;
        uint64_t     need;
    };
    const row rows[] = {
        { "1 x 1 RGB", 1, 1, { 8, 2, false }, 4 },
        { "33 x 17 grey, 1 bit", 33, 17, { 1, 0, false }, 17 * (5 + 1) },
        { "7 x 5 palette, 4 bits", 7, 5, { 4, 3, false }, 5 * (4 + 1) },
        { "9 x 3 RGBA, 16 bits", 9, 3, { 16, 6, false }, 3 * (72 + 1) },
        { "1 x 1 RGB interlaced", 1, 1, { 8, 2, true }, 4 },
        { "13 x 11 grey and alpha interlaced", 13, 11, { 8, 4, true }, 0 },
        { "5 x 9 grey, 2 bits, interlaced", 5, 9, { 2, 0, true }, 0 },
    };
    for (const row & r : rows) {
        const uint64_t need = png_scanline_bytes(r.w, r.h, r.form.depth, r.form.color, r.form.interlaced);
        if (r.need != 0) {
            EXPECT_EQ(need, r.need) << r.what;
        }
        ASSERT_GT(need, 0u) << r.what;
        const auto with_stream = [&](uint64_t size) {
            return ti::png_of_stream(r.w, r.h, { ti::stored_zlib(ti::bytes(size, 0)) }, r.form);
        };
        const ti::bytes whole = with_stream(need);
        const rgb_image img   = decode_rgb(whole.data(), whole.size());
        ASSERT_TRUE(img) << r.what;
        EXPECT_EQ(img.width(), r.w) << r.what;
        EXPECT_EQ(img.height(), r.h) << r.what;
        const ti::bytes short_one = with_stream(need - 1);
        EXPECT_FALSE(decode_rgb(short_one.data(), short_one.size())) << r.what;
        EXPECT_EQ(png_check_inflate(whole.data(), whole.size()), png_inflate::fits) << r.what;
        const ti::bytes at_margin = with_stream(need + k_png_inflate_margin);
        EXPECT_EQ(png_check_inflate(at_margin.data(), at_margin.size()), png_inflate::fits) << r.what;
        EXPECT_TRUE(decode_rgb(at_margin.data(), at_margin.size())) << r.what;
        const ti::bytes past = with_stream(need + k_png_inflate_margin + 1);
        EXPECT_EQ(png_check_inflate(past.data(), past.size()), png_inflate::too_large) << r.what;
    }
    // Depths a colour type does not allow.
    EXPECT_EQ(png_scanline_bytes(4, 4, 16, 3, false), 0u);
    EXPECT_EQ(png_scanline_bytes(4, 4, 8, 1, false), 0u);
    EXPECT_EQ(png_scanline_bytes(4, 4, 4, 2, false), 0u);
    EXPECT_EQ(png_scanline_bytes(4, 4, 8, 7, false), 0u);
}

TEST(ImagePng, InflateCheckTable) {
    const ti::bytes raw(4, 0);  // 1 x 1 RGB: a filter byte and three samples
    const ti::bytes stream = ti::stored_zlib(raw);
    // The same stream in one-byte IDAT chunks (the zlib header split too).
    std::vector<ti::bytes> bytewise;
    for (uint8_t b : stream) {
        bytewise.push_back({ b });
    }
    ti::bytes cut = stream;
    cut.resize(cut.size() - 6);  // within the stored block
    ti::bytes garbage = { 0x78, 0x01, 0xff, 0xff, 0xff, 0xff };
    // 1.2 GB of zeros behind a 1 x 1 header, in one chunk and in many.
    const ti::bytes        bomb = ti::zlib_of_zeros(1200000000ull);
    std::vector<ti::bytes> bomb_pieces;
    for (size_t at = 0; at < bomb.size(); at += 8192) {
        bomb_pieces.emplace_back(bomb.begin() + at, bomb.begin() + std::min(bomb.size(), at + 8192));
    }
    struct row {
        const char * what;
        ti::bytes    data;
        png_inflate  verdict;
    };
    const row rows[] = {
        { "a whole stream", ti::png_of_stream(1, 1, { stream }), png_inflate::fits },
        { "in one-byte chunks", ti::png_of_stream(1, 1, bytewise), png_inflate::fits },
        { "empty chunks around it", ti::png_of_stream(1, 1, { {}, stream, {} }), png_inflate::fits },
        { "a 1 x 1 bomb of 1.2 GB", ti::png_of_stream(1, 1, { bomb }), png_inflate::too_large },
        { "the bomb in 8 KiB chunks", ti::png_of_stream(1, 1, bomb_pieces), png_inflate::too_large },
        { "a cut stream", ti::png_of_stream(1, 1, { cut }), png_inflate::corrupt },
        { "no deflate data", ti::png_of_stream(1, 1, { garbage }), png_inflate::corrupt },
        { "no IDAT", ti::png_of_stream(1, 1, {}), png_inflate::corrupt },
        { "only empty IDAT", ti::png_of_stream(1, 1, { {} }), png_inflate::corrupt },
        { "a header alone", ti::png_header(8, 8), png_inflate::corrupt },
        { "a JPEG: not this check's", ti::jpeg(8, 8), png_inflate::fits },
        { "nothing", ti::bytes(), png_inflate::fits },
    };
    for (const row & r : rows) {
        EXPECT_EQ(png_check_inflate(r.data.data(), r.data.size()), r.verdict) << r.what;
    }
}

// An IDAT chunk without data carries nothing; the decoder cannot take one as
// its first (it copies it to a buffer it has not made yet), so they are left
// out before decoding.
TEST(ImagePng, EmptyIdatChunksAreLeftOut) {
    const ti::bytes plain   = ti::png(5, 4);
    const ti::bytes not_png = ti::jpeg(8, 8);
    ti::bytes       body;
    {
        // The IDAT payload of ti::png(5, 4): the chunk after the signature
        // and the IHDR chunk (8 + 25 bytes).
        const size_t at  = 8 + 25;
        const size_t len = (size_t{ plain[at] } << 24) | (size_t{ plain[at + 1] } << 16) |
                           (size_t{ plain[at + 2] } << 8) | plain[at + 3];
        body.assign(plain.begin() + at + 8, plain.begin() + at + 8 + len);
    }
    const ti::bytes      with_empty = ti::png_of_stream(5, 4, { {}, body, {}, {} });
    std::vector<uint8_t> dropped;
    ASSERT_TRUE(png_drop_empty_idat(with_empty.data(), with_empty.size(), dropped));
    EXPECT_EQ(dropped, ti::png_of_stream(5, 4, { body }));
    const rgb_image a = decode_rgb(with_empty.data(), with_empty.size());
    const rgb_image b = decode_rgb(plain.data(), plain.size());
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::vector<uint8_t>(a.data(), a.data() + 5 * 4 * 3),
              std::vector<uint8_t>(b.data(), b.data() + 5 * 4 * 3));
    // Nothing to drop: untouched.
    dropped = { 1, 2, 3 };
    EXPECT_FALSE(png_drop_empty_idat(plain.data(), plain.size(), dropped));
    EXPECT_FALSE(png_drop_empty_idat(not_png.data(), not_png.size(), dropped));
    EXPECT_EQ(dropped, (std::vector<uint8_t>{ 1, 2, 3 }));
}

TEST(ImageMessages, TextsCarryTheNumbers) {
    EXPECT_EQ(msg_too_many(), "too many images (at most 16 per request)");
    EXPECT_EQ(msg_too_large(3), "image 3 is larger than 32 MB");
    EXPECT_EQ(msg_too_many_pixels(2, 8193, 8192), "image 2 is 8193 x 8192 pixels; at most 8192 x 8192 is accepted");
    EXPECT_EQ(msg_not_decodable(1), "could not decode image 1 (png / jpeg / bmp / gif expected)");
    EXPECT_EQ(msg_truncated(1, 8192, 8192),
              "image 1 is cut short: its header declares 8192 x 8192 pixels but the data ends before them");
    EXPECT_EQ(msg_inflates_past(1, 1, 1), "image 1 inflates to more data than the 1 x 1 pixels its header declares");
    EXPECT_EQ(msg_request_pixels(2, 72000000),
              "image 2 brings the request to 72000000 pixels; at most 67108864 (16 x 2048 x 2048) are accepted per "
              "request");
}

}  // namespace
