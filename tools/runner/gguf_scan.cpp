// Streaming GGUF key-value scan.
#include "gguf_scan.h"

#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Finds one unsigned 32-bit metadata value by walking a GGUF file's key-value pairs in order and
// stopping at the wanted key. gguf_scan_u32 checks the magic and version, then for each pair
// matches or skips the key, reads the type tag, and takes the value or passes over it with
// skip_value. The reader class serves all these steps from one buffer and seeks over long
// stretches. They share its position, so each step must consume exactly its own field or the next
// length is misread.
enum : uint32_t {
    T_UINT8,
    T_INT8,
    T_UINT16,
    T_INT16,
    T_UINT32,
    T_INT32,
    T_FLOAT32,
    T_BOOL,
    T_STRING,
    T_ARRAY,
    T_UINT64,
    T_INT64,
    T_FLOAT64,
    T_COUNT
};

// Bytes of one value of a fixed-size type; 0 for strings, arrays and unknown types.
uint64_t fixed_size(uint32_t type) {
    // Indexed by the enum above, so the order and number of entries must follow it.
    static const uint8_t sizes[T_COUNT] = { 1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8 };
    return type < T_COUNT ? sizes[type] : 0;
}

// Unread bytes are those from pos_ up to len_, and the descriptor's offset sits just past len_;
// skip relies on both.
class reader {
  public:
    // Opened without blocking, and only a regular file is read: a pipe or
    // device named like a model would otherwise block the reader.
    explicit reader(const std::string & path)
        : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), buf_(1 << 16) {
        struct stat st;
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~reader() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    reader(const reader &)             = delete;
    reader & operator=(const reader &) = delete;

    bool ok() const { return fd_ >= 0; }

    bool read(void * dst, size_t n) {
        char * d = static_cast<char *>(dst);
        while (n > 0) {
            if (pos_ == len_ && !fill()) {
                return false;
            }
            const size_t k = std::min(n, len_ - pos_);
            memcpy(d, buf_.data() + pos_, k);
            pos_ += k;
            d += k;
            n -= k;
        }
        return true;
    }

    template <typename T>
    bool get(T & v) {
        return read(&v, sizeof(v));
    }

    // Leaves the buffer only when n exceeds what is unread: with 65536 bytes buffered and pos_ at
    // 100, skipping 100000 uses up 65436 and seeks the remaining 34564. A seek past the end of the
    // file still succeeds, so a file cut short there is noticed by the next read.
    bool skip(uint64_t n) {
        const uint64_t in_buf = len_ - pos_;
        if (n <= in_buf) {
            pos_ += n;
            return true;
        }
        n -= in_buf;
        pos_ = len_ = 0;
        if (n > (uint64_t) std::numeric_limits<off_t>::max()) {
            return false;
        }
        return lseek(fd_, (off_t) n, SEEK_CUR) >= 0;
    }

  private:
    bool fill() {
        const ssize_t r = ::read(fd_, buf_.data(), buf_.size());
        if (r <= 0) {
            return false;
        }
        pos_ = 0;
        len_ = (size_t) r;
        return true;
    }

    int               fd_;
    std::vector<char> buf_;
    size_t            pos_ = 0;
    size_t            len_ = 0;
};

bool skip_value(reader & r, uint32_t type) {
    if (type == T_STRING) {
        uint64_t n = 0;
        return r.get(n) && r.skip(n);
    }
    if (type == T_ARRAY) {
        uint32_t elem  = 0;
        uint64_t count = 0;
        if (!r.get(elem) || !r.get(count)) {
            return false;
        }
        // Strings vary in length, so each one's length must be read to find the next.
        if (elem == T_STRING) {
            for (uint64_t i = 0; i < count; ++i) {
                if (!skip_value(r, T_STRING)) {
                    return false;
                }
            }
            return true;
        }
        const uint64_t size = fixed_size(elem);
        // The division keeps count * size from wrapping to a small number, which would leave the
        // reader in the middle of the array.
        if (size == 0 || count > std::numeric_limits<uint64_t>::max() / size) {
            return false;  // nested arrays or an unknown type: not a header we read
        }
        return r.skip(count * size);
    }
    const uint64_t size = fixed_size(type);
    return size != 0 && r.skip(size);
}

}  // namespace

bool gguf_scan_u32(const std::string & path, const char * key, uint32_t * out) {
    reader r(path);
    if (!r.ok()) {
        return false;
    }
    char     magic[4];
    uint32_t version   = 0;
    uint64_t n_tensors = 0;
    uint64_t n_kv      = 0;
    if (!r.read(magic, 4) || memcmp(magic, "GGUF", 4) != 0 || !r.get(version) || version < 2 || version > 3 ||
        !r.get(n_tensors) || !r.get(n_kv)) {
        return false;
    }
    const size_t key_len = strlen(key);
    std::string  name;
    for (uint64_t i = 0; i < n_kv; ++i) {
        uint64_t len = 0;
        if (!r.get(len)) {
            return false;
        }
        uint32_t type = 0;
        // Only a name of the wanted length is read, so a huge length in a damaged file never sizes
        // the string.
        if (len == key_len) {
            name.resize(len);
            if (!r.read(name.data(), len) || !r.get(type)) {
                return false;
            }
            if (name == key) {
                return type == T_UINT32 && r.get(*out);
            }
        } else if (!r.skip(len) || !r.get(type)) {
            return false;
        }
        // Both branches above stop just after the type tag, where the value begins.
        if (!skip_value(r, type)) {
            return false;
        }
    }
    return false;
}
