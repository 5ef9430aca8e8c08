#include "json_depth.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

bool json_depth_within(std::string_view text, std::size_t limit) {
    const char *       p     = text.data();
    const char * const end   = p + text.size();
    std::size_t        depth = 0;
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            // To the closing quote: only quotes and backslashes matter inside.
            for (;;) {
                const void * q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
                if (!q) {
                    return true;  // unterminated: the parser refuses it
                }
                const char * quote = static_cast<const char *>(q);
                // The quote closes the string when an even number of
                // backslashes stands right before it.
                std::size_t slashes = 0;
                for (const char * b = quote; b > p && b[-1] == '\\'; --b) {
                    ++slashes;
                }
                p = quote + 1;
                if (slashes % 2 == 0) {
                    break;
                }
            }
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            if (depth > 0) {
                --depth;
            }
        }
    }
    return true;
}

namespace {

using ordered_json = nlohmann::ordered_json;
// An object's members while it is read. The library's own member vector
// holds pairs with a const name, which it copies (deeply) whenever it grows:
// these move, and go over into the object once it is complete.
using member_list = std::vector<std::pair<std::string, ordered_json>>;

// Frees `v` without allocating: the library's own destructor of a non-empty
// array or object first allocates a list of its elements, which fails when
// memory has run out (and a destructor that throws ends the process).
// Emptied from the leaves up, each container is then destroyed empty.
// Recursive: the nesting is bounded (json_depth_within).
void release_without_allocating(ordered_json & v) noexcept {
    if (v.is_array()) {
        for (ordered_json & e : *v.get_ptr<ordered_json::array_t *>()) {
            release_without_allocating(e);
        }
        v.get_ptr<ordered_json::array_t *>()->clear();
    } else if (v.is_object()) {
        for (auto & m : *v.get_ptr<ordered_json::object_t *>()) {
            release_without_allocating(m.second);
        }
        v.get_ptr<ordered_json::object_t *>()->clear();
    }
}

// SipHash-1-3 of `data` under the 128-bit key (k0, k1): a keyed hash whose
// outputs a sender who does not know the key cannot steer.
uint64_t siphash13(uint64_t k0, uint64_t k1, const char * data, std::size_t len) {
    uint64_t   v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t   v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    const auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13) ^ v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = std::rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = std::rotl(v1, 17) ^ v2;
        v2 = std::rotl(v2, 32);
    };
    const std::size_t whole = len & ~std::size_t{ 7 };
    for (std::size_t i = 0; i < whole; i += 8) {
        uint64_t m;
        std::memcpy(&m, data + i, 8);  // little-endian hosts only, as everywhere here
        v3 ^= m;
        round();
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(len) << 56;
    for (std::size_t i = whole; i < len; ++i) {
        last |= static_cast<uint64_t>(static_cast<uint8_t>(data[i])) << (8 * (i - whole));
    }
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// A fresh random key (the system's random source; a clock-and-address mix
// should it fail, which a remote sender cannot read either).
json_hash_key random_key() {
    json_hash_key key{};
    if (::getrandom(&key, sizeof(key), 0) != static_cast<ssize_t>(sizeof(key))) {
        const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        key.k0           = siphash13(t, reinterpret_cast<uintptr_t>(&key), "k0", 2);
        key.k1           = siphash13(t, static_cast<uint64_t>(::getpid()), "k1", 2);
    }
    return key;
}

}  // namespace

json_hash_key json_process_hash_key() {
    static const json_hash_key key = random_key();
    return key;
}

uint32_t json_member_hash(std::string_view name) {
    const json_hash_key key = json_process_hash_key();
    const uint64_t      h   = siphash13(key.k0, key.k1, name.data(), name.size());
    return static_cast<uint32_t>(h ^ (h >> 32));
}

namespace {

// Where each name of one large object stands among its members: open
// addressing over the members' positions, each slot holding a position and
// its name's hash, so that a lookup reads one or two slots of a compact
// table and compares a name only where the hashes agree (a table of nodes
// would take an allocation per name and a cache miss per step). A member
// takes at least four bytes of text, so 32-bit positions cover any text
// below 16 GiB.
//
// The names come from the sender, so the hash is keyed: the process's
// random key to begin with. Should a probe still run long (names that
// collide under this key, which a sender can only build by knowing it), the
// table takes a fresh random key and is built again, so no choice of names
// makes a lookup cost more than a bounded number of slots.
class member_index {
  public:
    bool active() const { return !slots_.empty(); }

    // Indexes the members so far (distinct names), in a table a quarter full.
    void start(const member_list & members) {
        key_ = json_process_hash_key();
        build(members, std::max<std::size_t>(64, std::bit_ceil(members.size() * 4)));
    }

    // The position of `name` among `members`; a name not there yet is noted
    // at members.size(), where the caller appends it.
    std::size_t find_or_add(const member_list & members, const std::string & name) {
        if ((count_ + 1) * 2 > slots_.size()) {
            build(members, slots_.size() * 2);
        }
        for (;;) {
            const uint32_t h     = hash_of(name);
            std::size_t    steps = 0;
            std::size_t    i     = h & mask_;
            for (; slots_[i].pos != 0 && steps < k_max_probe; i = (i + 1) & mask_, ++steps) {
                const slot & s = slots_[i];
                if (s.hash == h && members[s.pos - 1].first == name) {
                    return s.pos - 1;
                }
            }
            if (steps < k_max_probe) {
                slots_[i] = slot{ static_cast<uint32_t>(members.size()) + 1, h };
                ++count_;
                return members.size();
            }
            // A run this long means names chosen against this key.
            key_ = random_key();
            build(members, slots_.size());
        }
    }

  private:
    // Longest probe before the table changes its key: far beyond what a
    // random key gives a table at most half full.
    static constexpr std::size_t k_max_probe = 128;

    struct slot {
        uint32_t pos  = 0;  // position + 1; 0: empty
        uint32_t hash = 0;
    };

    uint32_t hash_of(const std::string & name) const {
        const uint64_t h = siphash13(key_.k0, key_.k1, name.data(), name.size());
        return static_cast<uint32_t>(h ^ (h >> 32));
    }

    // A table of `n` slots (a power of two) holding every member (distinct
    // names) under the current key. Placing never gives up: only a lookup
    // changes the key, so a build always ends.
    void build(const member_list & members, std::size_t n) {
        std::vector<slot>(n).swap(slots_);
        mask_ = n - 1;
        for (std::size_t at = 0; at < members.size(); ++at) {
            const uint32_t h = hash_of(members[at].first);
            std::size_t    i = h & mask_;
            while (slots_[i].pos != 0) {
                i = (i + 1) & mask_;
            }
            slots_[i] = slot{ static_cast<uint32_t>(at) + 1, h };
        }
        count_ = members.size();
    }

    json_hash_key     key_{};
    std::vector<slot> slots_;
    std::size_t       mask_  = 0;
    std::size_t       count_ = 0;  // names placed
};

// A strict JSON parser (RFC 8259, as the library parses it: UTF-8 checked,
// surrogate pairs joined, integers as signed or unsigned 64 bits and beyond
// that as floating point, a number too large for a double refused) that builds
// the library's insertion-ordered value with two differences in cost:
// - A string is copied once, into a buffer of its final size; the library's
//   own parser keeps two growing copies of every token, three times the body
//   for a body that is one long string.
// - The library's insertion-ordered object looks for an earlier member of the
//   same name by walking all members, so an object of n members costs n^2/2
//   comparisons (100,000 members: tens of seconds). Here an object that grows
//   past a few members gets a hash index of its names. A duplicate name keeps
//   the library's rule: the member stays where it first stood and takes the
//   last value.
// Recursive: the caller has bounded the nesting (json_depth_within).
class bounded_parser {
  public:
    explicit bounded_parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool parse(ordered_json & out) {
        if (!value(out)) {
            return false;
        }
        blanks();
        return p_ == end_;
    }

  private:
    static constexpr std::size_t k_linear_members = 16;

    const char *       p_;
    const char * const end_;

    void blanks() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            ++p_;
        }
    }

    bool literal(const char * word, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) {
            return false;
        }
        p_ += n;
        return true;
    }

    bool value(ordered_json & out) {
        blanks();
        if (p_ == end_) {
            return false;
        }
        switch (*p_) {
            case '{':
                return object(out);
            case '[':
                return array(out);
            case '"': {
                std::string s;
                if (!string(s)) {
                    return false;
                }
                out = std::move(s);
                return true;
            }
            case 't':
                out = true;
                return literal("true", 4);
            case 'f':
                out = false;
                return literal("false", 5);
            case 'n':
                out = nullptr;
                return literal("null", 4);
            default:
                return number(out);
        }
    }

    // After an element of an array or object: a comma, the closing bracket,
    // or anything else (an error).
    enum class next { more, closed, bad };
    next after_element(char close) {
        blanks();
        if (p_ < end_ && *p_ == ',') {
            ++p_;
            return next::more;
        }
        if (p_ < end_ && *p_ == close) {
            ++p_;
            return next::closed;
        }
        return next::bad;
    }

    bool array(ordered_json & out) {
        ++p_;  // '['
        out                       = ordered_json::array();
        ordered_json::array_t & a = *out.get_ptr<ordered_json::array_t *>();
        blanks();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            a.emplace_back();
            if (!value(a.back())) {
                return false;
            }
            const next n = after_element(']');
            if (n != next::more) {
                return n == next::closed;
            }
        }
    }

    bool object(ordered_json & out) {
        ++p_;  // '{'
        out = ordered_json::object();
        member_list members;
        try {
            const bool ok = read_members(members);
            if (ok) {
                // Moved over, names included: nothing is copied.
                ordered_json::object_t::Container & dst = *out.get_ptr<ordered_json::object_t *>();
                dst.reserve(members.size());
                for (auto & m : members) {
                    dst.emplace_back(std::move(m.first), std::move(m.second));
                }
            }
            release_members(members);
            return ok;
        } catch (...) {
            // Out of memory: the values read so far are not in `out` yet.
            release_members(members);
            throw;
        }
    }

    static void release_members(member_list & members) noexcept {
        for (auto & m : members) {
            release_without_allocating(m.second);
        }
    }

    // The members of an object after its '{', up to its '}'.
    bool read_members(member_list & members) {
        member_index index;
        blanks();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            blanks();
            std::string name;
            if (p_ == end_ || *p_ != '"' || !string(name)) {
                return false;
            }
            blanks();
            if (p_ == end_ || *p_ != ':') {
                return false;
            }
            ++p_;
            std::size_t at = members.size();
            if (!index.active() && members.size() < k_linear_members) {
                for (std::size_t i = 0; i < members.size(); ++i) {
                    if (members[i].first == name) {
                        at = i;
                        break;
                    }
                }
            } else {
                if (!index.active()) {
                    index.start(members);
                }
                at = index.find_or_add(members, name);
            }
            if (at == members.size()) {
                members.emplace_back(std::move(name), nullptr);
            } else {
                // A duplicate: its earlier value goes.
                release_without_allocating(members[at].second);
                members[at].second = nullptr;
            }
            if (!value(members[at].second)) {
                return false;
            }
            const next n = after_element('}');
            if (n != next::more) {
                return n == next::closed;
            }
        }
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    // Four hex digits after "\u".
    bool code_unit(uint32_t & out) {
        if (end_ - p_ < 4) {
            return false;
        }
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) {
                return false;
            }
            out = out * 16 + static_cast<uint32_t>(h);
        }
        p_ += 4;
        return true;
    }

    static void put_utf8(std::string & s, uint32_t c) {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // One UTF-8 sequence starting at p_ (its first byte 0x80 or above), as
    // the library accepts it: no overlong forms, no surrogates, at most
    // U+10FFFF. Its length, or 0 when it is not valid.
    std::size_t utf8_length() const {
        const auto u    = [this](std::ptrdiff_t i) { return static_cast<uint8_t>(p_[i]); };
        const auto cont = [&](std::ptrdiff_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
            return p_ + i < end_ && u(i) >= lo && u(i) <= hi;
        };
        const uint8_t b = u(0);
        if (b >= 0xC2 && b <= 0xDF) {
            return cont(1) ? 2 : 0;
        }
        if (b == 0xE0) {
            return cont(1, 0xA0) && cont(2) ? 3 : 0;
        }
        if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            return cont(1) && cont(2) ? 3 : 0;
        }
        if (b == 0xED) {
            return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        }
        if (b == 0xF0) {
            return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
        }
        if (b >= 0xF1 && b <= 0xF3) {
            return cont(1) && cont(2) && cont(3) ? 4 : 0;
        }
        if (b == 0xF4) {
            return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        }
        return 0;
    }

    bool string(std::string & out) {
        ++p_;  // '"'
        // The closing quote bounds the text: the string is reserved once at
        // most that size (escapes only shorten it).
        const char * q = p_;
        for (;;) {
            const void * hit = std::memchr(q, '"', static_cast<std::size_t>(end_ - q));
            if (!hit) {
                return false;
            }
            q                   = static_cast<const char *>(hit);
            std::size_t slashes = 0;
            for (const char * b = q; b > p_ && b[-1] == '\\'; --b) {
                ++slashes;
            }
            if (slashes % 2 == 0) {
                break;
            }
            ++q;
        }
        out.reserve(static_cast<std::size_t>(q - p_));
        while (p_ < end_) {
            // A run of plain characters at once.
            const char * run = p_;
            while (p_ < end_ && static_cast<uint8_t>(*p_) >= 0x20 && static_cast<uint8_t>(*p_) < 0x80 && *p_ != '"' &&
                   *p_ != '\\') {
                ++p_;
            }
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) {
                return false;
            }
            const uint8_t c = static_cast<uint8_t>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c >= 0x80) {
                const std::size_t n = utf8_length();
                if (n == 0) {
                    return false;
                }
                out.append(p_, n);
                p_ += n;
                continue;
            }
            // A backslash.
            if (++p_ == end_) {
                return false;
            }
            const char e = *p_++;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!code_unit(cp)) {
                        return false;
                    }
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;  // a low surrogate alone
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t lo = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                            return false;
                        }
                        p_ += 2;
                        if (!code_unit(lo) || lo < 0xDC00 || lo > 0xDFFF) {
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    bool number(ordered_json & out) {
        const char * start = p_;
        const auto   digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
        // One or more digits.
        const auto digits = [&] {
            if (!digit()) {
                return false;
            }
            while (digit()) {
                ++p_;
            }
            return true;
        };
        if (p_ < end_ && *p_ == '-') {
            ++p_;
        }
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!digits()) {
                return false;
            }
            is_float = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            if (!digits()) {
                return false;
            }
            is_float = true;
        }
        if (!is_float) {
            if (*start == '-') {
                int64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc()) {
                    out = v;
                    return true;
                }
            } else {
                uint64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc()) {
                    out = v;
                    return true;
                }
            }
        }
        // A fraction, an exponent, or an integer beyond 64 bits.
        double     d = 0;
        const auto r = std::from_chars(start, p_, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Too small for a double reads as zero; too large is refused.
            const std::string copy(start, p_);
            d = std::strtod(copy.c_str(), nullptr);
        } else if (r.ec != std::errc() || r.ptr != p_) {
            return false;
        }
        if (!std::isfinite(d)) {
            return false;
        }
        out = d;
        return true;
    }
};

}  // namespace

nlohmann::ordered_json parse_json_bounded(std::string_view text) {
    if (!json_depth_within(text)) {
        return ordered_json(ordered_json::value_t::discarded);
    }
    ordered_json root;
    bool         ok = false;
    try {
        ok = bounded_parser(text).parse(root);
    } catch (const std::exception &) {
        // Out of memory: what was built goes without a further allocation.
        release_without_allocating(root);
        throw std::bad_alloc();
    }
    if (!ok) {
        release_without_allocating(root);
        return ordered_json(ordered_json::value_t::discarded);
    }
    return root;
}
