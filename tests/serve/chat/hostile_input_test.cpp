// The server under input meant to hurt it, in process on a tiny fixture:
// bodies nested far too deep, prompts too long to ever fit, text hidden in
// every corner of a request, generation limits out of range. Each gets its 4xx
// answer and the server goes on serving. (What a client does to the HTTP
// framing itself: hostile_http_test.cpp.)
#include "chat_request.h"
#include "completions.h"
#include "corpus_route.h"
#include "http_setup.h"
#include "json_depth.h"
#include "local_request.h"
#include "serve_test_rig.h"

#include <gtest/gtest.h>

#include "llama.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using steady = std::chrono::steady_clock;

constexpr int32_t k_ctx = 256;

serve_test::serve_rig g_rig;

std::string nested(size_t depth, const std::string & inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace

class HostileInput : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        serve_test::rig_config cfg;
        cfg.model      = "dense-noeog";
        cfg.n_parallel = 2;
        cfg.extra_args = { "-c", std::to_string(k_ctx), "-t", "1" };
        cfg.routes     = [](route_table & r, const serve_app & app) {
            r.health = [](const httplib::Request &, httplib::Response & res) {
                res.set_content("{\"status\":\"ok\"}", "application/json");
            };
            register_chat_route(r, app, {});
            register_text_route(r, app);
        };
        g_rig.start(cfg);
    }
    static void TearDownTestSuite() { g_rig.stop(); }

    const std::string hi = R"("messages":[{"role":"user","content":"hi"}])";
};

TEST(JsonDepth, CountsBracketsOutsideStringsOnly) {
    struct row {
        std::string text;
        size_t      limit;
        bool        within;
    };
    const std::vector<row> rows = {
        { "", 2, true },
        { "[[1]]", 2, true },
        { "[[[1]]]", 2, false },
        { R"({"a":{"b":1}})", 2, true },
        { R"({"a":{"b":{}}})", 2, false },
        { R"(["[[[[", "{{{{"])", 1, true },  // brackets inside strings
        { R"(["a\"[[[[", 1])", 1, true },    // an escaped quote does not end the string
        { R"(["a\\", [[1]]])", 1, false },   // an escaped backslash does
        { R"(["a\\\"[[", 1])", 1, true },
        { "[1],[2],[3]", 1, true },           // depth, not count
        { "]]]][[", 1, false },               // closing first does not earn depth
        { "[\"unterminated [[[[", 1, true },  // left to the parser
        { nested(json_max_depth), json_max_depth, true },
        { nested(json_max_depth + 1), json_max_depth, false },
    };
    for (const row & r : rows) {
        EXPECT_EQ(json_depth_within(r.text, r.limit), r.within) << r.text.substr(0, 40);
    }
}

// The body parse gives what the library's own parse gives, value for value
// (floating-point numbers to the bit), and refuses what it refuses: a table
// of edge cases, then many small mutations of them.
TEST(JsonParse, AgreesWithTheLibrary) {
    const std::vector<std::string> seeds = {
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        R"({"a":1,"a":2,"b":3,"a":[4]})",  // duplicates: first place, last value
        // An object large enough for the name index, its table grown several
        // times, with names repeated from before and after the index began.
        [] {
            std::string o = "{";
            for (int i = 0; i < 300; ++i) {
                o += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
            }
            return o + R"("m5":"again","m250":[1],"m5":null,"":1,"":2})";
        }(),
        R"(["\u00e9\ud83d\ude00\/\\\"\b\f\n\r\t", "h\u00e9", "\u0000"])",
        "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]",
        R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551615])",
        R"([18446744073709551616,-9223372036854775809,1.5e9,1e30,-2.5E-3,0.1,1e-400,123456789012345678901234567890])",
        "  {\"x\" : [ 1 , 2 ] }\r\n\t",
        "\"just a string\"",
        "42",
        "[]",
        "{}",
        R"({"k":{"n":{"m":[[[]]]}}})",
        // refused
        "",
        " ",
        "[1,]",
        "{\"a\":1,}",
        "[01]",
        "[1.]",
        "[.5]",
        "[1e]",
        "[-]",
        "[1e400]",
        "[+1]",
        "[\"\\ud800\"]",
        "[\"\\udc00\"]",
        "[\"\\ud800\\u0041\"]",
        "[\"\\x\"]",
        "[\"\\u12\"]",
        "[\"a\tb\"]",
        "[\"\xc0\xaf\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\xe2\x82\"]",
        "[\"unterminated",
        "[tru]",
        "[nul]",
        "{\"a\" 1}",
        "{1:2}",
        "[1] [2]",
        "[1]x",
        "{\"a\":1}}",
        "[NaN]",
        "[Infinity]",
        "// comment\n[1]",
    };
    const auto check = [](const std::string & text) {
        const ordered_json mine = parse_json_bounded(text);
        const ordered_json lib  = ordered_json::parse(text, nullptr, false);
        ASSERT_EQ(mine.is_discarded(), lib.is_discarded()) << text;
        if (!lib.is_discarded()) {
            // Type by type: 1 and 1.0 are equal as values but not as types.
            const auto tagged = [](const ordered_json & v) {
                std::string out;
                const auto  walk = [&out](const ordered_json & x, const auto & self) -> void {
                    out += std::to_string(static_cast<int>(x.type())) + ":";
                    if (x.is_structured()) {
                        for (auto it = x.begin(); it != x.end(); ++it) {
                            if (x.is_object()) {
                                out += it.key() + "=";
                            }
                            self(it.value(), self);
                        }
                    } else {
                        out += x.dump() + ",";
                    }
                };
                walk(v, walk);
                return out;
            };
            EXPECT_EQ(tagged(mine), tagged(lib)) << text;
        }
    };
    for (const std::string & s : seeds) {
        check(s);
    }
    // Mutations: a byte replaced, dropped or repeated, from a fixed seed.
    uint32_t          state    = 12345;
    const auto        next     = [&state] { return state = state * 1103515245u + 12345u, state >> 8; };
    const std::string alphabet = "{}[],:\"\\0123456789.eE+-truefalsn \t\nu\xc3\xa9\xed\xa0";
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[next() % seeds.size()];
        if (s.empty()) {
            continue;
        }
        const size_t at = next() % s.size();
        switch (next() % 3) {
            case 0:
                s[at] = alphabet[next() % alphabet.size()];
                break;
            case 1:
                s.erase(at, 1);
                break;
            default:
                s.insert(at, 1, s[at]);
                break;
        }
        check(s);
    }
}

// An object of many members is read in time linear in their number (the
// library's own parse of the same 100,000 members takes tens of seconds).
TEST(JsonParse, ManyMembersAreReadInLinearTime) {
    std::string text = "{\"logit_bias\":{";
    for (int i = 0; i < 100000; ++i) {
        text += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
    }
    text += ",\"7\":-5}}";
    const auto         t0 = steady::now();
    const ordered_json j  = parse_json_bounded(text);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count(), 5000);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["logit_bias"].size(), 100000u);
    EXPECT_EQ(j["logit_bias"]["7"], -5);
    EXPECT_EQ(j["logit_bias"].begin().key(), "0");
    EXPECT_EQ(j["logit_bias"]["99999"], 1);
}

// Names built to collide under the hash the member index uses (here with
// its very key, as a sender who learnt it would): their object is read about
// as fast as one of ordinary names, not in time quadratic in their number.
TEST(JsonParse, NamesBuiltToCollideCostNoMoreThanOrdinaryOnes) {
    constexpr int n = 100000;
    // All of them start their probe in the first 4,096 slots of every table
    // up to 262,144 slots (the one that holds 100,000 names).
    std::vector<std::string> colliding;
    for (uint64_t i = 0; colliding.size() < static_cast<size_t>(n); ++i) {
        std::string name = "k" + std::to_string(i);
        if ((json_member_hash(name) & 0x3F000u) == 0) {
            colliding.push_back(std::move(name));
        }
    }
    const auto object_of = [](const auto & names) {
        std::string text = "{";
        for (const auto & name : names) {
            text += (text.size() > 1 ? ",\"" : "\"") + name + "\":1";
        }
        return text + "}";
    };
    std::vector<std::string> ordinary;
    for (int i = 0; i < n; ++i) {
        ordinary.push_back("k" + std::to_string(i));
    }
    const std::string bad         = object_of(colliding);
    const std::string good        = object_of(ordinary);
    const auto        ms_to_parse = [](const std::string & text, size_t & members) {
        const auto         t0 = steady::now();
        const ordered_json j  = parse_json_bounded(text);
        const auto         ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
        members               = j.is_object() ? j.size() : 0;
        return ms;
    };
    size_t     members_good = 0, members_bad = 0;
    const auto good_ms = ms_to_parse(good, members_good);
    const auto bad_ms  = ms_to_parse(bad, members_bad);
    EXPECT_EQ(members_good, static_cast<size_t>(n));
    EXPECT_EQ(members_bad, static_cast<size_t>(n));
    EXPECT_LE(bad_ms, 4 * good_ms + 100) << "colliding names: " << bad_ms << " ms, ordinary: " << good_ms << " ms";
    // And a duplicate among them still keeps its first place, with the last value.
    const ordered_json dup = parse_json_bounded(bad.substr(0, bad.size() - 1) + ",\"" + colliding[7] + "\":5}");
    ASSERT_TRUE(dup.is_object());
    EXPECT_EQ(dup.size(), static_cast<size_t>(n));
    EXPECT_EQ(dup[colliding[7]], 5);
    EXPECT_EQ(std::next(dup.begin(), 7).key(), colliding[7]);
}

TEST(PromptBound, AllTheRequestsTextAndMessagesAreCounted) {
    struct row {
        const char * body;
        size_t       bytes;
    };
    const row rows[] = {
        { R"({})", 0 },
        { R"({"messages":[]})", 0 },
        { R"({"messages":[{"role":"system","content":"abcdef"}]})", 6 },
        { R"({"messages":[{"role":"user","content":"  abc \n"}]})", 3 },
        { R"({"messages":[{"role":"user","content":"abcdef"},{"role":"assistant","content":"x"}]})", 7 },
        { R"({"messages":[{"role":"whatever","content":"old"},{"role":"tool","content":"newer"}]})", 8 },
        { R"({"messages":[{"role":"user","content":[{"type":"text","text":" ab "},{"type":"image_url","image_url":"data:xyz"},{"type":"text","text":"c"}]}]})",
          3 },
        { R"({"messages":[{"role":"assistant","content":null,"reasoning_content":"why","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}]})",
          3 + 1 + 7 },
        { R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":{"a":"xy","b":["z"]}}}]}]})",
          1 + (1 + 2) + (1 + 1) },
        // Member names of the tool definitions count as their strings do.
        { R"({"messages":[{"role":"user"}],"tools":[{"type":"function","function":{"name":"f","description":" d ","parameters":{"type":"object"}}}]})",
          (4 + 8) + 8 + (4 + 1) + (11 + 1) + 10 + (4 + 6) },
        { R"({"tools":[{"function":{"parameters":{"properties":{" abc ":{},"de":[]}}}}]})", 8 + 10 + 10 + 3 + 2 },
        { R"({"messages":"not an array","tools":{"x":"not an array"}})", 0 },
        { R"("not an object")", 0 },
    };
    for (const row & r : rows) {
        EXPECT_EQ(request_text_bytes(ordered_json::parse(r.body)), r.bytes) << r.body;
    }
    EXPECT_EQ(request_message_count(ordered_json::parse(R"({"messages":[{},{"role":"user"},1,"x",[]]})")), 2u);
    EXPECT_EQ(request_message_count(ordered_json::parse(R"({"messages":{"role":"user"}})")), 0u);
}

TEST(JsonDepth, CorpusQueryBodyTooDeepReadsAsNoQuery) {
    EXPECT_EQ(read_corpus_query(R"({"query":"cats","k":3})").query, "cats");
    const corpus_query_request r = read_corpus_query(R"({"query":"cats","x":)" + nested(100000) + "}");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.k, 50);
}

// Nesting in every place a body can carry it: refused with the route's own
// answer for a body it cannot read, the server still up; a real request (and
// one nested within the bound) answered in full afterwards.
TEST_F(HostileInput, DeepNestingIsRefusedOnEveryRoute) {
    const std::string deep   = nested(100000);
    const std::string deeper = nested(1000000);
    struct row {
        const char * what;
        const char * path;
        std::string  body;
    };
    const std::vector<row> rows = {
        { "message content", "/v1/chat/completions", R"({"messages":[{"role":"user","content":)" + deep + "}]}" },
        { "tool parameters", "/v1/chat/completions",
          "{" + hi + R"(,"tools":[{"type":"function","function":{"name":"f","parameters":)" + deep + "}}]}" },
        { "template kwargs", "/v1/chat/completions", "{" + hi + R"(,"chat_template_kwargs":{"x":)" + deep + "}}" },
        { "messages", "/v1/chat/completions", R"({"messages":)" + deeper + "}" },
        { "a message", "/v1/chat/completions", R"({"messages":[)" + deeper + "]}" },
        { "unknown member", "/v1/chat/completions", "{" + hi + R"(,"x":)" + deeper + "}" },
        { "whole body", "/v1/chat/completions", deeper },
        { "text prompt", "/v1/completions", R"({"prompt":)" + deeper + "}" },
        { "text stop", "/v1/completions", R"({"prompt":"hi","stop":)" + deeper + "}" },
    };
    for (const row & r : rows) {
        auto res = g_rig.post(r.path, r.body);
        ASSERT_TRUE(res) << r.what;
        EXPECT_EQ(res->status, 400) << r.what;
        EXPECT_EQ(res->body, "{\"error\":\"invalid JSON\"}") << r.what;
    }
    const ordered_json a =
        g_rig.post_ok("/v1/chat/completions", "{" + hi + R"(,"max_tokens":4,"x":)" + nested(json_max_depth - 1) + "}");
    EXPECT_EQ(a["usage"]["completion_tokens"], 4);
    const ordered_json t = g_rig.post_ok("/v1/completions", R"({"prompt":"hi","max_tokens":4})");
    EXPECT_EQ(t["usage"]["completion_tokens"], 4);
}

// A prompt whose bytes cannot fit the context whatever they tokenize to is
// refused before tokenizing, with the answer a tokenized prompt gets.
TEST_F(HostileInput, PromptTooLongToFitIsRefusedBeforeTokenizing) {
    ASSERT_GT(g_rig.app.longest_piece, 0u);
    const std::string words(g_rig.app.longest_piece * k_ctx, 'a');
    struct row {
        const char * path;
        std::string  body;
    };
    const row rows[] = {
        { "/v1/chat/completions", R"({"messages":[{"role":"user","content":")" + words + R"("}]})" },
        { "/v1/completions", R"({"prompt":")" + words + R"("})" },
    };
    for (const row & r : rows) {
        auto res = g_rig.post(r.path, r.body);
        ASSERT_TRUE(res) << r.path;
        EXPECT_EQ(res->status, 400) << r.path;
        const ordered_json e = ordered_json::parse(res->body)["error"];
        EXPECT_EQ(e["code"], "context_length_exceeded") << r.path;
        EXPECT_EQ(e["type"], "invalid_request_error") << r.path;
        // "at least": the count comes from the bytes, not from tokenizing.
        EXPECT_EQ(e["message"].get<std::string>().rfind("prompt is at least ", 0), 0u) << e["message"];
    }
    // A long prompt under the bound is still tokenized and judged by its tokens.
    auto res = g_rig.post("/v1/completions", R"({"prompt":")" + std::string(k_ctx * 2, 'a') + R"(","max_tokens":1})");
    ASSERT_TRUE(res);
    if (res->status == 400) {
        EXPECT_EQ(res->body.find("at least"), std::string::npos) << res->body;
    }
}

// Text that cannot fit the context wherever it stands in a chat request
// (any role, the reasoning, a tool definition, or spread over very many
// messages, even empty ones) is refused before the template renders it: in
// about the time the body takes to deliver and parse, one large body
// included.
TEST_F(HostileInput, TextAnywhereInTheRequestIsBoundedBeforeRendering) {
    ASSERT_GT(g_rig.app.longest_piece, 0u);
    ASSERT_GT(g_rig.app.ctx_per_slot, 0);
    const size_t      need  = g_rig.app.longest_piece * static_cast<size_t>(g_rig.app.ctx_per_slot);
    const std::string words = ordered_json(std::string(need, 'a')).dump();
    const std::string user  = R"({"role":"user","content":"hi"})";
    // 20 MiB (and at least as many bytes as the bound) in the names of an
    // object's members.
    std::string names = "{";
    for (size_t i = 0, n = 0; n < std::max<size_t>(need, 20u << 20); ++i) {
        const std::string name = "p" + std::to_string(i) + std::string(40, 'k');
        names += (i ? "," : "") + ordered_json(name).dump() + ":{}";
        n += name.size();
    }
    names += "}";
    std::string many = R"({"messages":[)";
    for (size_t i = 0; i < std::max<size_t>(100000, need / 3 + 1); ++i) {
        many += (i ? "," : "") +
                std::string(i % 2 ? R"({"role":"assistant","content":"abc"})" : R"({"role":"user","content":"abc"})");
    }
    many += "]}";
    // No text at all: each message still renders at least its role marker.
    std::string empty = R"({"messages":[)";
    for (size_t i = 0; i < 100000; ++i) {
        empty += (i ? "," : "") + std::string(R"({"role":"user","content":""})");
    }
    empty += "]}";
    const std::string large = R"({"messages":[{"role":"system","content":)" +
                              ordered_json(std::string(32u << 20, 'w')).dump() + "}," + user + "]}";
    struct row {
        const char * what;
        std::string  body;
    };
    const std::vector<row> rows = {
        { "system", R"({"messages":[{"role":"system","content":)" + words + "}," + user + "]}" },
        { "assistant", R"({"messages":[)" + user + R"(,{"role":"assistant","content":)" + words + "}," + user + "]}" },
        { "reasoning", R"({"messages":[)" + user + R"(,{"role":"assistant","content":"x","reasoning_content":)" +
                           words + "}," + user + "]}" },
        { "tool call arguments",
          R"({"messages":[)" + user +
              R"(,{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":)" +
              words + "}}]}," + user + "]}" },
        { "tool description", R"({"messages":[)" + user +
                                  R"(],"tools":[{"type":"function","function":{"name":"f","description":)" + words +
                                  R"(,"parameters":{"type":"object","properties":{}}}}]})" },
        { "tool property names",
          R"({"messages":[)" + user +
              R"(],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":)" +
              names + "}}}]}" },
        { "text part", R"({"messages":[{"role":"user","content":[{"type":"text","text":)" + words + "}]}]}" },
        { "100,000 messages", many },
        { "100,000 empty messages", empty },
        { "32 MiB in a system message", large },
    };
    // The time to deliver and parse a body: the same body made invalid at
    // its last byte, which the parse refuses only there.
    const auto timed = [](const std::string & body, httplib::Result & res) {
        const auto t0 = steady::now();
        res           = g_rig.post("/v1/chat/completions", body);
        return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
    };
    for (const row & r : rows) {
        std::string     broken = r.body;
        httplib::Result res;
        broken.back()       = ']';
        const auto parse_ms = timed(broken, res);
        ASSERT_TRUE(res) << r.what;
        EXPECT_EQ(res->body, "{\"error\":\"invalid JSON\"}") << r.what;
        const auto ms = timed(r.body, res);
        ASSERT_TRUE(res) << r.what;
        EXPECT_EQ(res->status, 400) << r.what;
        const ordered_json e = ordered_json::parse(res->body)["error"];
        EXPECT_EQ(e["code"], "context_length_exceeded") << r.what;
        EXPECT_EQ(e["message"].get<std::string>().rfind("prompt is at least ", 0), 0u) << e["message"];
        // Rendering and tokenizing took tens of seconds; what is left is about
        // the parse (with room for a loaded machine).
        EXPECT_LT(ms, 2 * parse_ms + 2000) << r.what << " (the parse: " << parse_ms << " ms)";
    }
    // Text within the bound still goes through the template and is judged by
    // its tokens.
    const ordered_json a =
        g_rig.post_ok("/v1/chat/completions",
                      R"({"messages":[{"role":"system","content":"be brief"},)" + user + R"(],"max_tokens":2})");
    EXPECT_EQ(a["usage"]["completion_tokens"], 2);
}

// Generation limits outside the int32 range are refused naming the member on
// both routes (a wrapped value would silently give one token); values inside
// it are taken as given.
TEST_F(HostileInput, GenerationLimitsOutsideInt32AreRefused) {
    struct row {
        const char * member;
        const char * value;
        int          status;
    };
    const row rows[] = {
        { "max_tokens", "2147483648", 400 },
        { "max_tokens", "9223372036854775808", 400 },
        { "max_tokens", "1e30", 400 },
        { "max_tokens", "-2147483649", 400 },
        { "max_completion_tokens", "2147483648", 400 },
        { "max_completion_tokens", "2147483648,\"max_tokens\":1", 400 },  // beside a good max_tokens
        { "max_tokens", "1", 200 },
        { "max_tokens", "2147483647", 200 },
        { "max_tokens", "1.5e9", 200 },
        { "max_completion_tokens", "2", 200 },
    };
    for (const char * path : { "/v1/chat/completions", "/v1/completions" }) {
        const std::string prompt = std::string(path) == "/v1/completions" ? R"("prompt":"hi")" : hi;
        for (const row & r : rows) {
            const std::string body = "{" + prompt + ",\"" + r.member + "\":" + r.value + "}";
            auto              res  = g_rig.post(path, body);
            ASSERT_TRUE(res) << body;
            EXPECT_EQ(res->status, r.status) << path << " " << body << " " << res->body.substr(0, 200);
            const ordered_json j = ordered_json::parse(res->body);
            if (r.status == 400) {
                EXPECT_EQ(j["error"]["message"].get<std::string>().rfind(std::string("\"") + r.member + "\" ", 0), 0u)
                    << res->body;
            } else if (std::string(r.value) == "1") {
                EXPECT_EQ(j["usage"]["completion_tokens"], 1);
            }
        }
    }
}

// "logit_bias" with 100,000 entries is read in linear time (it took tens of
// seconds) and answered; one entry more than the vocabulary has tokens is
// refused naming the member.
TEST_F(HostileInput, LogitBiasIsBoundedAndReadInLinearTime) {
    const int32_t n_vocab = llama_vocab_n_tokens(g_rig.app.vocab);
    const auto    bias    = [](int32_t n) {
        std::string b = "{";
        for (int32_t i = 0; i < n; ++i) {
            b += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
        }
        return b + "}";
    };
    const auto t0  = steady::now();
    auto       res = g_rig.post("/v1/chat/completions",
                                "{" + hi + R"(,"max_tokens":1,"logit_bias":)" + bias(std::min(n_vocab, 100000)) + "}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body.substr(0, 200);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count(), 5000);
    for (const char * path : { "/v1/chat/completions", "/v1/completions" }) {
        const std::string prompt = std::string(path) == "/v1/completions" ? R"("prompt":"hi")" : hi;
        res                      = g_rig.post(path, "{" + prompt + R"(,"logit_bias":)" + bias(n_vocab + 1) + "}");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << path;
        EXPECT_EQ(ordered_json::parse(res->body)["error"]["message"].get<std::string>().rfind("\"logit_bias\" has ", 0),
                  0u)
            << res->body;
    }
}
