// Reads the patch and route dump files back into records.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dump_test {

struct patch_record {
    std::string        name;
    bool               name_terminated = false;  // byte 23 is NUL
    int32_t            layer = 0, count = 0, step = 0;
    std::vector<float> values;
};

struct route_record {
    char                 kind  = 0;
    int32_t              layer = 0, count = 0;
    // Only one of the two vectors is filled: ids for kind 'i', weights for any other kind.
    std::vector<int32_t> ids;
    std::vector<float>   weights;
};

inline std::string read_file(const std::string & path) {
    // A file that cannot be opened reads as empty, and the readers then return true with no
    // records, so callers check the count as well.
    std::ifstream     in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int32_t i32_at(const std::string & s, size_t at) {
    int32_t v;
    // memcpy because the offsets need not be aligned (1 and 5 in a route record). The bytes are
    // taken in the machine's own order, and the caller has checked the bounds.
    memcpy(&v, s.data() + at, 4);
    return v;
}

// False when the file does not end on a record boundary.
inline bool read_patch(const std::string & path, std::vector<patch_record> & out) {
    const std::string s  = read_file(path);
    size_t            at = 0;
    while (at < s.size()) {
        // Header layout: name in bytes 0 to 23, then layer at 24, count at 28 and step at 32; the
        // values start at 36.
        if (s.size() - at < 36) {
            return false;
        }
        patch_record r;
        // strnlen stops at 24, so a name without a NUL does not run on into the layer.
        r.name            = std::string(s.data() + at, strnlen(s.data() + at, 24));
        r.name_terminated = s[at + 23] == '\0';
        r.layer           = i32_at(s, at + 24);
        r.count           = i32_at(s, at + 28);
        r.step            = i32_at(s, at + 32);
        // A negative count is refused before the cast would turn it into a huge size. The
        // subtraction cannot wrap, as at least 36 bytes remain.
        if (r.count < 0 || s.size() - at - 36 < (size_t) r.count * 4) {
            return false;
        }
        r.values.resize(r.count);
        memcpy(r.values.data(), s.data() + at + 36, (size_t) r.count * 4);
        at += 36 + (size_t) r.count * 4;
        out.push_back(std::move(r));
    }
    return true;
}

inline bool read_route(const std::string & path, std::vector<route_record> & out) {
    const std::string s  = read_file(path);
    size_t            at = 0;
    while (at < s.size()) {
        // The header is packed: kind in byte 0, layer at 1, count at 5. Records read before a bad
        // one stay in out.
        if (s.size() - at < 9) {
            return false;
        }
        route_record r;
        r.kind  = s[at];
        r.layer = i32_at(s, at + 1);
        r.count = i32_at(s, at + 5);
        if (r.count < 0 || s.size() - at - 9 < (size_t) r.count * 4) {
            return false;
        }
        if (r.kind == 'i') {
            r.ids.resize(r.count);
            memcpy(r.ids.data(), s.data() + at + 9, (size_t) r.count * 4);
        } else {
            r.weights.resize(r.count);
            memcpy(r.weights.data(), s.data() + at + 9, (size_t) r.count * 4);
        }
        at += 9 + (size_t) r.count * 4;
        out.push_back(std::move(r));
    }
    return true;
}

}  // namespace dump_test
