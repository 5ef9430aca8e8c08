#include "png_stream.h"

#include "image_bytes.h"

#include <zlib.h>

#include <cstring>
#include <memory>

namespace image_input {

namespace {

constexpr uint32_t png_type(const char (&name)[5]) {
    return (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) | (uint32_t(uint8_t(name[2])) << 8) |
           uint32_t(uint8_t(name[3]));
}

// One chunk: its type, its data and where it lies in the file (its length
// field to the end of its checksum).
struct png_chunk {
    uint32_t        type   = 0;
    const uint8_t * data   = nullptr;
    uint32_t        length = 0;
    size_t          begin  = 0;
    size_t          end    = 0;
};

// Hands every whole chunk to `take` in order, up to IEND; a chunk the data
// cuts short ends the walk unseen (the decoder refuses such a file), as does
// `take` returning false. False when the bytes do not start with the PNG
// signature.
template <class F>
bool walk_png_chunks(const uint8_t * p, size_t n, F && take) {
    if (!p || n < sizeof(k_png_signature) || std::memcmp(p, k_png_signature, sizeof(k_png_signature)) != 0) {
        return false;
    }
    for (size_t at = sizeof(k_png_signature); n - at >= 12;) {
        png_chunk c;
        c.length = read_be32(p, n, at);
        c.type   = read_be32(p, n, at + 4);
        if (c.length > n - at - 12) {
            break;
        }
        c.data  = p + at + 8;
        c.begin = at;
        c.end   = at + 12 + c.length;
        if (!take(c) || c.type == png_type("IEND")) {
            break;
        }
        at = c.end;
    }
    return true;
}

// Bits per pixel of an allowed depth and colour type; 0 otherwise.
uint32_t png_bits_per_pixel(uint8_t depth, uint8_t color) {
    uint32_t channels = 0;
    bool     allowed  = false;
    switch (color) {
        case 0:  // grey
            channels = 1;
            allowed  = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
            break;
        case 3:  // palette
            channels = 1;
            allowed  = depth == 1 || depth == 2 || depth == 4 || depth == 8;
            break;
        case 2:  // RGB
        case 4:  // grey and alpha
        case 6:  // RGBA
            channels = color == 2 ? 3 : color == 4 ? 2 : 4;
            allowed  = depth == 8 || depth == 16;
            break;
        default:
            break;
    }
    return allowed ? channels * depth : 0;
}

uint64_t png_lines_bytes(uint64_t width, uint64_t height, uint32_t bpp) {
    if (width == 0 || height == 0) {
        return 0;
    }
    return height * ((width * bpp + 7) / 8 + 1);
}

}  // namespace

uint64_t png_scanline_bytes(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t color_type, bool interlaced) {
    const uint32_t bpp = png_bits_per_pixel(bit_depth, color_type);
    if (bpp == 0) {
        return 0;
    }
    if (!interlaced) {
        return png_lines_bytes(width, height, bpp);
    }
    // Adam7: each pass is a picture of its own, with its own filter bytes.
    static const uint32_t x0[7] = { 0, 4, 0, 2, 0, 1, 0 }, y0[7] = { 0, 0, 4, 0, 2, 0, 1 };
    static const uint32_t dx[7] = { 8, 8, 4, 4, 2, 2, 1 }, dy[7] = { 8, 8, 8, 4, 4, 2, 2 };
    uint64_t              total = 0;
    for (int i = 0; i < 7; ++i) {
        const uint64_t w = width > x0[i] ? (uint64_t{ width } - x0[i] + dx[i] - 1) / dx[i] : 0;
        const uint64_t h = height > y0[i] ? (uint64_t{ height } - y0[i] + dy[i] - 1) / dy[i] : 0;
        total += png_lines_bytes(w, h, bpp);
    }
    return total;
}

namespace {

// zlib's inflater over a sink it reuses, counting what comes out against a
// limit.
class counting_inflater {
  public:
    enum class state { going, over, ended, failed };

    counting_inflater() { ready_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK; }
    ~counting_inflater() {
        if (ready_) {
            inflateEnd(&zs_);
        }
    }
    counting_inflater(const counting_inflater &)             = delete;
    counting_inflater & operator=(const counting_inflater &) = delete;

    bool ready() const { return ready_; }

    // Inflates all of in[0..len) and what it leaves pending; `going` when
    // the stream wants more input.
    state feed(const uint8_t * in, size_t len, uint64_t limit) {
        zs_.next_in  = const_cast<Bytef *>(in);
        zs_.avail_in = static_cast<uInt>(len);
        for (;;) {
            zs_.next_out    = sink_;
            zs_.avail_out   = sizeof(sink_);
            const int    rc = inflate(&zs_, Z_NO_FLUSH);
            const size_t o  = sizeof(sink_) - zs_.avail_out;
            inflated_ += o;
            if (inflated_ > limit) {
                return state::over;
            }
            if (rc == Z_STREAM_END) {
                return state::ended;
            }
            if (rc == Z_BUF_ERROR && o == 0) {
                return state::going;  // nothing more without input
            }
            if (rc != Z_OK) {
                return state::failed;
            }
            if (zs_.avail_in == 0 && zs_.avail_out != 0) {
                return state::going;  // all taken, nothing pending
            }
        }
    }

  private:
    z_stream      zs_{};
    bool          ready_    = false;
    uint64_t      inflated_ = 0;
    unsigned char sink_[32768];
};

}  // namespace

png_inflate png_check_inflate(const uint8_t * p, size_t n) {
    bool     header_seen = false;
    bool     raw_stream  = false;  // Apple's CgBI files carry deflate data without a zlib header
    bool     any_data    = false;
    uint64_t limit       = 0;
    size_t   skip        = 0;  // zlib header bytes still to pass over
    auto     outcome     = counting_inflater::state::going;
    bool     failed      = false;

    auto inflater = std::make_unique<counting_inflater>();
    if (!inflater->ready()) {
        return png_inflate::corrupt;
    }
    const bool is_png = walk_png_chunks(p, n, [&](const png_chunk & c) {
        if (c.type == png_type("CgBI")) {
            raw_stream = true;
            return true;
        }
        if (c.type == png_type("IHDR")) {
            const uint64_t need =
                c.length == 13 ? png_scanline_bytes(read_be32(c.data, c.length, 0), read_be32(c.data, c.length, 4),
                                                    c.data[8], c.data[9], c.data[12] == 1)
                               : 0;
            failed      = header_seen || need == 0;
            header_seen = true;
            limit       = need + k_png_inflate_margin;
            return !failed;
        }
        if (c.type != png_type("IDAT") || c.length == 0) {
            return true;
        }
        if (!header_seen) {
            failed = true;
            return false;
        }
        if (!any_data) {
            any_data = true;
            skip     = raw_stream ? 0 : 2;
        }
        const size_t pass = skip < c.length ? skip : c.length;
        skip -= pass;
        outcome = inflater->feed(c.data + pass, c.length - pass, limit);
        return outcome == counting_inflater::state::going;  // what follows the stream is not read
    });
    if (!is_png) {
        return png_inflate::fits;
    }
    if (outcome == counting_inflater::state::over) {
        return png_inflate::too_large;
    }
    return outcome == counting_inflater::state::ended && !failed ? png_inflate::fits : png_inflate::corrupt;
}

bool png_drop_empty_idat(const uint8_t * p, size_t n, std::vector<uint8_t> & out) {
    std::vector<std::pair<size_t, size_t>> empty;  // [begin, end) of each empty IDAT chunk
    const bool                             is_png = walk_png_chunks(p, n, [&empty](const png_chunk & c) {
        if (c.type == png_type("IDAT") && c.length == 0) {
            empty.emplace_back(c.begin, c.end);
        }
        return true;
    });
    if (!is_png || empty.empty()) {
        return false;
    }
    out.clear();
    out.reserve(n);
    size_t from = 0;
    for (const auto & [begin, end] : empty) {
        out.insert(out.end(), p + from, p + begin);
        from = end;
    }
    out.insert(out.end(), p + from, p + n);
    return true;
}

}  // namespace image_input
