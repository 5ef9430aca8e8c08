/*
 * Writes image files in memory byte by byte, so the same arguments give the same bytes. Small
 * helpers append integers in the byte order a format wants and compute its checksums; the public
 * builders grow a vector front to back from them. PNG goes through layers: scanlines become a zlib
 * stream, the stream becomes IDAT chunks, and the chunks get signature, IHDR and IEND. BMP, GIF
 * and JPEG are written straight out. The header-only builders claim a size without storing its
 * pixels, and base64 turns bytes into text for data: URLs.
 */
#include "test_images.h"

#include <zlib.h>

#include <array>

namespace test_images {

namespace {

// Each push_back narrows to uint8_t and so keeps only the low 8 bits, which is why no masks are
// needed. PNG fields and the zlib trailer are big-endian; BMP, GIF and stored deflate lengths use
// the little-endian helpers.
void be32(bytes & o, uint32_t v) {
    o.push_back(v >> 24);
    o.push_back(v >> 16);
    o.push_back(v >> 8);
    o.push_back(v);
}
void le16(bytes & o, uint32_t v) {
    o.push_back(v);
    o.push_back(v >> 8);
}
void le32(bytes & o, uint32_t v) {
    le16(o, v & 0xffff);
    le16(o, v >> 16);
}
void be16(bytes & o, uint32_t v) {
    o.push_back(v >> 8);
    o.push_back(v);
}

// Reflected CRC-32 as PNG chunks need it, one table lookup per byte. The table is built on the
// first call and constant afterwards. Being declared in this namespace, it is found before zlib's
// function of the same name.
uint32_t crc32(const uint8_t * p, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    }
    return c ^ 0xffffffffu;
}

// Both sums are reduced at every byte, so they cannot overflow. Empty input gives 1; the single
// byte 5 gives a = 6 and b = 6, so 0x00060006.
uint32_t adler32(const bytes & d) {
    uint32_t a = 1, b = 0;
    for (uint8_t x : d) {
        a = (a + x) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// The length field counts the data alone, but the CRC covers type and data, hence the joined body.
// `type` must have at least four characters.
void png_chunk(bytes & o, const char * type, const bytes & data) {
    be32(o, static_cast<uint32_t>(data.size()));
    bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    o.insert(o.end(), body.begin(), body.end());
    be32(o, crc32(body.data(), body.size()));
}

bytes ihdr(uint32_t w, uint32_t h) {
    bytes d;
    be32(d, w);
    be32(d, h);
    d.insert(d.end(), { 8, 2, 0, 0, 0 });  // 8-bit RGB
    return d;
}

const uint8_t k_png_sig[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };

}  // namespace

bytes png(uint32_t w, uint32_t h) {
    bytes raw;
    for (uint32_t y = 0; y < h; ++y) {
        // Every row carries its own filter byte, so a row takes 1 + 3w bytes. A 2 x 1 picture
        // gives 0, then 0 0 0, then 7 0 3.
        raw.push_back(0);  // filter: none
        for (uint32_t x = 0; x < w; ++x) {
            raw.insert(raw.end(), { uint8_t(x * 7), uint8_t(y * 5), uint8_t((x + y) * 3) });
        }
    }
    return png_of_stream(w, h, { stored_zlib(raw) });
}

// The IDAT contents go in as given and are not checked against w, h or the form, so a caller can
// pass a stream that is too short, too long or broken and still get correct chunk CRCs. One zlib
// stream may be split over several entries, as they are written in order.
bytes png_of_stream(uint32_t w, uint32_t h, const std::vector<bytes> & idat, const png_form & form) {
    bytes o(k_png_sig, k_png_sig + 8);
    bytes header;
    be32(header, w);
    be32(header, h);
    header.insert(header.end(), { form.depth, form.color, 0, 0, uint8_t(form.interlaced ? 1 : 0) });
    png_chunk(o, "IHDR", header);
    // The palette has to precede the first IDAT chunk.
    if (form.color == 3) {
        bytes palette;
        for (int i = 0; i < 256; ++i) {
            palette.insert(palette.end(), { uint8_t(i), uint8_t(i), uint8_t(i) });
        }
        png_chunk(o, "PLTE", palette);
    }
    for (const bytes & d : idat) {
        png_chunk(o, "IDAT", d);
    }
    png_chunk(o, "IEND", {});
    return o;
}

bytes zlib_of_zeros(uint64_t n) {
    // One flushed deflate segment of 1 MiB of zeros, repeated: each segment
    // ends on a byte boundary and refers to nothing before it, so copies of
    // it make one valid stream. A last segment holds the rest and ends it.
    const auto segment = [](size_t len, int flush) {
        z_stream zs{};
        // Negative window bits give raw deflate without zlib header or trailer, so that segments
        // can be joined; both are added by hand around them.
        deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
        const bytes zeros(len, 0);
        bytes       out(deflateBound(&zs, len) + 64);
        zs.next_in   = const_cast<Bytef *>(zeros.data());
        zs.avail_in  = static_cast<uInt>(len);
        zs.next_out  = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, flush);
        out.resize(out.size() - zs.avail_out);
        deflateEnd(&zs);
        return out;
    };
    constexpr uint64_t mib = 1 << 20;
    // The two header bytes, read as one big-endian number, must be divisible by 31 (0x78da is 31 *
    // 998), so neither can be changed alone.
    bytes              z   = { 0x78, 0xda };
    const bytes        one = segment(mib, Z_FULL_FLUSH);
    for (uint64_t i = 0; i < n / mib; ++i) {
        z.insert(z.end(), one.begin(), one.end());
    }
    // Needed even when n is a whole number of MiB and the rest is empty: only Z_FINISH writes the
    // block marked as final.
    const bytes last = segment(n % mib, Z_FINISH);
    z.insert(z.end(), last.begin(), last.end());
    // Zeros leave the low sum at 1, and the high sum grows by 1 per byte: n = 65522 gives
    // 0x00010001.
    be32(z, static_cast<uint32_t>(((n % 65521) << 16) | 1));  // the Adler-32 of n zeros
    return z;
}

bytes stored_zlib(const bytes & raw) {
    // zlib stream of stored deflate blocks.
    bytes z = { 0x78, 0x01 };
    // 65535 is the most a 16-bit block length can hold; 70000 bytes become blocks of 65535 and
    // 4465. The `off == 0` test lets empty input through once, to write one empty final block.
    for (size_t off = 0; off < raw.size() || off == 0; off += 65535) {
        const size_t n    = std::min<size_t>(65535, raw.size() - off);
        const bool   last = off + n >= raw.size();
        z.push_back(last ? 1 : 0);
        le16(z, static_cast<uint32_t>(n));
        // The length is repeated as its complement, which inflaters check: 5 is followed by
        // 0xfffa.
        le16(z, static_cast<uint32_t>(~n & 0xffff));
        z.insert(z.end(), raw.begin() + off, raw.begin() + off + n);
        if (last) {
            break;
        }
    }
    be32(z, adler32(raw));
    return z;
}

bytes png_header(uint32_t w, uint32_t h) {
    bytes o(k_png_sig, k_png_sig + 8);
    png_chunk(o, "IHDR", ihdr(w, h));
    return o;
}

// Cuts a real 1 x 1 BMP down to its headers and overwrites width (offset 18) and height (offset
// 22). The two size fields keep their 1 x 1 values, 58 and 4.
bytes bmp_header(int32_t w, int32_t h) {
    bytes o = bmp(1, 1);
    o.resize(54);
    for (int i = 0; i < 4; ++i) {
        o[18 + i] = static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * i));
        o[22 + i] = static_cast<uint8_t>(static_cast<uint32_t>(h) >> (8 * i));
    }
    return o;
}

bytes bmp(int32_t w, int32_t h) {
    const uint32_t aw = static_cast<uint32_t>(w), ah = static_cast<uint32_t>(h < 0 ? -h : h);
    // Rows are padded to a multiple of 4 bytes: width 2 needs 6 and takes 8, width 3 needs 9 and
    // takes 12.
    const uint32_t row = (aw * 3 + 3) & ~3u;
    bytes          o   = { 'B', 'M' };
    le32(o, 54 + row * ah);
    le32(o, 0);
    le32(o, 54);
    le32(o, 40);
    le32(o, static_cast<uint32_t>(w));
    le32(o, static_cast<uint32_t>(h));
    le16(o, 1);
    le16(o, 24);
    le32(o, 0);
    le32(o, row * ah);
    le32(o, 2835);
    le32(o, 2835);
    le32(o, 0);
    le32(o, 0);
    // y counts rows in stored order, so row 0 is the bottom one when h is positive. The pattern
    // runs through the padding bytes too.
    for (uint32_t y = 0; y < ah; ++y) {
        for (uint32_t x = 0; x < row; ++x) {
            o.push_back(static_cast<uint8_t>(x + y));
        }
    }
    return o;
}

bytes bmp_core(uint16_t w, uint16_t h) {
    const uint32_t row = (uint32_t{ w } * 3 + 3) & ~3u;
    bytes          o   = { 'B', 'M' };
    le32(o, 26 + row * h);
    le32(o, 0);
    le32(o, 26);
    le32(o, 12);
    le16(o, w);
    le16(o, h);
    le16(o, 1);
    le16(o, 24);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < row; ++x) {
            o.push_back(static_cast<uint8_t>(x * 7 + y));
        }
    }
    return o;
}

bytes gif(uint16_t w, uint16_t h) {
    bytes o = { 'G', 'I', 'F', '8', '9', 'a' };
    le16(o, w);
    le16(o, h);
    o.insert(o.end(), { 0xF7, 0, 0 });  // global table of 256 entries
    for (int i = 0; i < 256; ++i) {
        o.insert(o.end(), { uint8_t(i), uint8_t(i), uint8_t(i) });
    }
    o.push_back(0x2C);
    le16(o, 0);
    le16(o, 0);
    le16(o, w);
    le16(o, h);
    o.push_back(0);
    // LZW with 9-bit codes only: a clear code before every 254 literals keeps
    // the code table from growing.
    o.push_back(8);
    bytes    data;
    uint32_t acc   = 0;
    int      nbits = 0;
    // Packs codes low bits first. At most 7 bits wait between calls, so `acc` never holds more
    // than 16. The codes 256 and 0 start the data with bytes 0x00 0x01.
    auto     put   = [&](uint32_t code) {
        acc |= code << nbits;
        nbits += 9;
        while (nbits >= 8) {
            data.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            nbits -= 8;
        }
    };
    const size_t n = static_cast<size_t>(w) * h;
    for (size_t i = 0; i < n; ++i) {
        // The first literal after a clear adds no table entry and the next 253 fill 258 to 510,
        // just short of the point where codes would widen to 10 bits.
        if (i % 254 == 0) {
            put(256);
        }
        put(static_cast<uint32_t>(i * 13 % 256));
    }
    put(257);
    if (nbits > 0) {
        data.push_back(static_cast<uint8_t>(acc));
    }
    // Sub-blocks carry a one-byte length, so at most 255 bytes each; the zero byte after the loop
    // ends the list.
    for (size_t off = 0; off < data.size(); off += 255) {
        const size_t k = std::min<size_t>(255, data.size() - off);
        o.push_back(static_cast<uint8_t>(k));
        o.insert(o.end(), data.begin() + off, data.begin() + off + k);
    }
    o.push_back(0);
    o.push_back(0x3B);
    return o;
}

bytes jpeg(uint16_t w, uint16_t h) {
    bytes o = { 0xFF, 0xD8 };
    // APP0 (JFIF): a segment before the frame, as real files have.
    o.insert(o.end(), { 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0 });
    // Quantisation table 0: all ones.
    o.insert(o.end(), { 0xFF, 0xDB, 0, 67, 0 });
    o.insert(o.end(), 64, 1);
    // Baseline frame, one grey component.
    o.insert(o.end(), { 0xFF, 0xC0, 0, 11, 8 });
    // Height comes before width here, unlike in the other formats.
    be16(o, h);
    be16(o, w);
    o.insert(o.end(), { 1, 1, 0x11, 0 });
    // Huffman tables: DC 0 with the one code "0" for size 0 and AC 0 with the
    // one code "0" for end-of-block.
    o.insert(o.end(), { 0xFF, 0xC4, 0, 20, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
    o.insert(o.end(), { 0xFF, 0xC4, 0, 20, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00 });
    o.insert(o.end(), { 0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0 });
    // Every 8x8 block is "DC size 0, end of block": two 0 bits.
    const size_t blocks = static_cast<size_t>((w + 7) / 8) * ((h + 7) / 8);
    const size_t nbits  = blocks * 2;
    bytes        scan((nbits + 7) / 8, 0);
    // 17 x 8 pixels make 3 blocks, 6 bits, and a last byte of 0x03. Since that byte starts with at
    // least two 0 bits, the scan never contains 0xFF, which would need a stuffed zero after it.
    // With no blocks the scan is empty and back() is not reached.
    if (nbits % 8) {
        scan.back() |= static_cast<uint8_t>((1u << (8 - nbits % 8)) - 1);  // pad with ones
    }
    o.insert(o.end(), scan.begin(), scan.end());
    o.insert(o.end(), { 0xFF, 0xD9 });
    return o;
}

std::vector<named_bytes> other_format_lies() {
    const auto of = [](const std::string & s, size_t pad, uint8_t fill) {
        bytes b(s.begin(), s.end());
        b.resize(b.size() + pad, fill);
        return b;
    };
    // Run-length true colour, 8192 x 8192, one packet.
    const bytes tga = { 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x20, 0x00, 0x20, 0x18, 0x00, 0xff, 0x10, 0x20, 0x30 };
    return {
        { "tga", tga },
        { "psd", of(std::string("8BPS\0\1\0\0\0\0\0\0\0\3\0\0\x20\0\0\0\x20\0\0\x08\0\3", 26), 16, 0) },
        { "pnm", of("P6\n8192 8192\n255\n", 64, 0x7f) },
        { "hdr", of("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8192 +X 8192\n", 64, 2) },
        { "webp", of(std::string("RIFF\x1e\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\xff\x1f\0\xff\x1f\0", 30), 0, 0) },
    };
}

std::string base64(const bytes & data, bool url_safe) {
    const char * a = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string  out;
    size_t       i = 0;
    // Written as i + 2 < size rather than with a subtraction, which would wrap around for fewer
    // than two bytes. One or two bytes may remain for the padded branches: "M" gives "TQ==" and
    // "Ma" gives "TWE=". The URL-safe alphabet keeps the padding.
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    if (i + 1 == data.size()) {
        const uint32_t v = data[i] << 16;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Uses the standard alphabet, with + and /; `media` goes in unchanged.
std::string data_url(const bytes & data, const std::string & media) {
    return "data:" + media + ";base64," + base64(data);
}

}  // namespace test_images
