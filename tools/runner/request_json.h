// pelloq's reading of JSON documents: the daemon's request bodies, the
// engine's answers where a model's generated text could otherwise be taken
// for a member, and service mode's configuration line.
//
// A text is parsed as one JSON document (nlohmann's parser, which checks the
// whole text, UTF-8 included, and decodes escapes). Only the top-level
// members a reader needs are kept, as values (ordered as they came); every
// other member is checked and dropped without being built, so that a large
// body the engine is to read costs the daemon no copy of its structure. The
// parse is bounded by the caller's size limit (a route's body limit, the
// configuration line's) and by a nesting depth: a document nested deeper
// than k_request_depth_max is refused before any of its values is built.
//
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>

// The deepest nesting a request or an engine answer may have (objects and
// arrays counted alike): far more than any chat, tool schema or answer uses.
inline constexpr size_t k_request_depth_max = 128;

// A request's top-level members as values; members keep the order they came
// in (a member given twice keeps its last value, as the engine reads it).
using request_members = nlohmann::ordered_json;

// How a document read: an object, text that is no JSON (the parser's
// reason beside it), another value, or nesting past k_request_depth_max.
enum class json_read { object, invalid, not_object, too_deep };

// Reads text as a JSON object, keeping the top-level members named in
// `keep` (all of them when empty) in `out`. `reason`: with json_read::invalid,
// the parser's words for where and what (valid UTF-8, at most about 200
// bytes); empty otherwise.
json_read read_json_members(const std::string & text, std::initializer_list<const char *> keep, request_members & out,
                            std::string & reason);

// read_json_members worded for a request body. On success `out` is an object holding those members
// and the result is ""; otherwise the reason, for a 400 answer: "invalid
// JSON body: <where and what>" for text that is not JSON, "request body must
// be a JSON object" for another value, "request body nested deeper than 128
// levels".
std::string read_request_members(const std::string & body, std::initializer_list<const char *> keep,
                                 request_members & out);

// The string member `key` of an object read by read_request_members: "" when
// it is absent or null. A member of another type sets `error` to
// "<key> must be a string" (or the error is left as it was).
std::string string_member(const request_members & members, const char * key, std::string & error);

// Reads an answer of the engine (a whole JSON document, no member dropped)
// with the same depth bound; false when it is no JSON object.
bool read_engine_answer(const std::string & text, nlohmann::json & out);
