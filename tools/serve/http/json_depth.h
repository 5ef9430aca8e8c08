// The nesting bound every JSON body is held to before it is parsed.
//
// The JSON library parses without recursion, but copying, comparing and
// serialising a value recurse once per level: a body of a few hundred
// kilobytes of nested brackets would overflow a worker thread's stack the
// first time the handler copies or dumps it. Bodies (and an external engine's
// answers) are therefore scanned for their depth first, on the raw bytes, and
// refused when they nest deeper than any real request does.
//
// Threads: pure functions, any number at once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Deepest nesting of arrays and objects a request may use.
inline constexpr std::size_t json_max_depth = 512;

// True when no array or object in `text` lies deeper than `limit` levels.
// Brackets inside strings (escapes honoured) do not count; nothing else of
// the JSON grammar is checked, so text that is not JSON passes and is left to
// the parser to refuse. Time linear in the length, no allocation.
bool json_depth_within(std::string_view text, std::size_t limit = json_max_depth);

// `text` parsed into the value the library's own parse gives, or a
// discarded value when it nests deeper than json_max_depth or is not JSON.
// Time linear in the length, also for objects of very many members, whatever
// their names (a duplicate name keeps its first place and takes the last
// value, as with the library), and memory of about the parsed strings' size
// beyond the text. Throws std::bad_alloc, and only that, when memory runs out
// on the way; what was parsed so far is then freed without allocating (the
// library's destructor would allocate).
nlohmann::ordered_json parse_json_bounded(std::string_view text);

// The key of the hash that indexes the member names of large objects while
// they are parsed: drawn at random once per process.
struct json_hash_key {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};
json_hash_key json_process_hash_key();

// For tests that play a sender who knows the key: the 32-bit hash a large
// object's member index starts with for `name` (SipHash-1-3 under the
// process's key, folded). A table whose probes run long under it changes to
// a fresh key.
uint32_t json_member_hash(std::string_view name);
