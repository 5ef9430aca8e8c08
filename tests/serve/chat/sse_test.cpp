// Server-sent event chunks: member order, framing, U+FFFD replacement, the
// senders' failed flag, and the UTF-8 carry across pieces.
#include "chat_test_util.h"
#include "chat_response.h"
#include "sse.h"

#include <gtest/gtest.h>

#include <regex>

using namespace chat_test;

namespace {

// The event with its "created" number replaced by 0, so it can be compared.
std::string without_time(const std::string & ev) {
    // Only a run of digits directly after the member name matches, so a quoted or negative
    // "created" would stay as it is and the comparison with "created":0 would fail.
    return std::regex_replace(ev, std::regex("\"created\":[0-9]+"), "\"created\":0");
}

}  // namespace

// Whole events are compared as strings, so the member order, the lack of spaces and the blank line
// that ends an event are pinned along with the values.
TEST(SseChunks, ChatContentAndFinalHaveTheWireOrder) {
    // The first flag picks the chat form, with its "chatcmpl-" id, and the second says whether
    // this is the final chunk. Here it is not, so the reason passed last is dropped and
    // "finish_reason" is null.
    EXPECT_EQ(without_time(write_sse_content_chunk(7, "hi", "m", true, false, "ignored")),
              "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m\","
              "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"hi\"},"
              "\"finish_reason\":null}]}\n\n");
    // In the final chunk it is the other way round: the text is dropped, "delta" is an empty
    // object without even a role, and the reason is written.
    EXPECT_EQ(without_time(write_sse_content_chunk(7, "ignored", "m", true, true, "length")),
              "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m\","
              "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"length\"}]}\n\n");
}

// With the chat flag off, the same function writes the "cmpl-" id and the "text_completion"
// object, and no role.
TEST(SseChunks, TextRoadChunksCarryTextInTheChoiceAndUnderDelta) {
    // OpenAI's clients read "text", llama.cpp-style ones "delta"."text".
    EXPECT_EQ(without_time(write_sse_content_chunk(7, "x", "m", false, false, "")),
              "data: {\"id\":\"cmpl-7\",\"object\":\"text_completion\",\"created\":0,\"model\":\"m\","
              "\"choices\":[{\"index\":0,\"text\":\"x\",\"delta\":{\"text\":\"x\"},\"finish_reason\":null}]}\n\n");
    // The final text chunk keeps "text" as an empty string, while "delta" loses its "text" member
    // altogether. A reader of either place therefore gets nothing to append.
    EXPECT_EQ(without_time(write_sse_content_chunk(7, "ignored", "m", false, true, "stop")),
              "data: {\"id\":\"cmpl-7\",\"object\":\"text_completion\",\"created\":0,\"model\":\"m\","
              "\"choices\":[{\"index\":0,\"text\":\"\",\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
}

TEST(SseChunks, NonAsciiIsRawAndInvalidUtf8BecomesReplacementCharacter) {
    const std::string ok = write_sse_content_chunk(1, "caf\xC3\xA9", "m", true, false, "");
    EXPECT_NE(ok.find("\"content\":\"caf\xC3\xA9\""), std::string::npos) << ok;
    // A cut two-byte sequence, and a stray continuation byte in the middle.
    const std::string cut = write_sse_content_chunk(1, "a\xC3", "m", true, false, "");
    // The lone lead byte C3 is replaced by one U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_NE(cut.find("\"content\":\"a\xEF\xBF\xBD\""), std::string::npos) << cut;
    const std::string stray = write_sse_content_chunk(1, "a\x80z", "m", false, false, "");
    // The replacement stands where the bad byte was, and the "z" after it survives, so one bad
    // byte does not cost the rest of the piece.
    EXPECT_NE(stray.find("\"text\":\"a\xEF\xBF\xBDz\""), std::string::npos) << stray;
    // Model ids and tool calls go through the same lenient writer.
    ordered_json calls = ordered_json::array({ ordered_json::object({ { "id", "c\xFF" } }) });
    // FF cannot occur in UTF-8. By default nlohmann's dump() throws on such a string, so an event
    // coming back at all shows that the writer replaces bad bytes instead.
    EXPECT_NE(sse_tool_calls_event(1, "m", calls).find("c\xEF\xBF\xBD"), std::string::npos);
}

TEST(SseChunks, ToolCallsChunkAddsIndexAfterTheCallsOwnMembers) {
    ordered_json fn        = { { "name", "f" }, { "arguments", "{}" } };
    ordered_json a         = ordered_json::object();
    a["id"]                = "call_1_0";
    a["type"]              = "function";
    a["function"]          = fn;
    // The copy is made once `a` is complete, so `b` has the same members in the same order.
    // Assigning "id" afterwards changes the value but not its place.
    ordered_json b         = a;
    b["id"]                = "call_1_1";
    // The 9 has to be overwritten with the call's position in the array, which is 1. The key
    // already exists, so no second "index" may appear.
    b["index"]             = 9;  // set in place
    const ordered_json   j = event_json(sse_tool_calls_event(1, "m", ordered_json::array({ a, b })));
    // This is a reference into `j`, which has to stay alive while `d` is used.
    const ordered_json & d = j["choices"][0]["delta"];
    // dump() on an ordered_json follows insertion order, so this checks that "index" comes after
    // "function" and that "content" is present as null rather than left out.
    EXPECT_EQ(d.dump(), "{\"role\":\"assistant\",\"content\":null,\"tool_calls\":["
                        "{\"id\":\"call_1_0\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"},"
                        "\"index\":0},"
                        "{\"id\":\"call_1_1\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"},"
                        "\"index\":1}]}");
    EXPECT_TRUE(j["choices"][0]["finish_reason"].is_null());
}

TEST(SseChunks, UsageChunkHasEmptyChoicesThenUsage) {
    // The total is worked out as 10 + 5 = 15. The 2 cached tokens are reported on their own and
    // not added to it.
    const std::string ev = without_time(sse_usage_event(3, "m", build_usage_json(10, 5, 2)));
    EXPECT_EQ(ev, "data: {\"id\":\"chatcmpl-3\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m\","
                  "\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,\"total_tokens\":15,"
                  "\"prompt_tokens_details\":{\"cached_tokens\":2}}}\n\n");
    // No event can fail to serialise, the usage event included.
    EXPECT_NE(sse_usage_event(3, "m\xE9", build_usage_json(1, 1, 0)).find("\"model\":\"m\xEF\xBF\xBD\""),
              std::string::npos);
    EXPECT_EQ(sse_done_event, "data: [DONE]\n\n");
    // Six bytes of "data: ", six of "[DONE]" and two line feeds make 14. A size that also counted
    // the terminating null would be 15.
    EXPECT_EQ(sse_done_event.size(), 14u);
}

TEST(SseSenders, EmptyPiecesAreDroppedAndAFailedWriteStopsTheRest) {
    capture_sink sink;
    // The sink takes two events and refuses the third. The order of the sends below depends on
    // this number.
    sink.fail_after = 2;
    stream_writer w;
    w.request_id = 5;
    w.model_id   = "m";
    w.sink       = sink.fn();
    // Empty pieces must not reach the sink. If they did, they would use up the two events it
    // accepts and "think" would already be refused.
    send_content_piece(w, "");
    write_sse_reasoning_chunk(w, "");
    EXPECT_TRUE(sink.events.empty());

    write_sse_reasoning_chunk(w, "think");
    send_content_piece(w, "a");
    EXPECT_EQ(w.streamed_content, "a");  // reasoning is not content
    EXPECT_FALSE(w.failed);
    send_content_piece(w, "b");  // refused
    // The flag is set by the refused write and stays set. The two sends that follow look at it and
    // do nothing.
    EXPECT_TRUE(w.failed);
    send_content_piece(w, "c");
    write_sse_reasoning_chunk(w, "d");
    EXPECT_EQ(summarize(sink.events), (std::vector<std::string>{ "R:think", "C:a" }));
    // "b" was added to the streamed text although its write was refused, so this string can be one
    // piece ahead of what the client received.
    EXPECT_EQ(w.streamed_content, "ab");  // the refused piece was taken, later ones not
}

// `taken` needs one entry for each piece, because the loop below reads both with the same index.
struct utf8_case {
    std::vector<std::string> pieces;
    std::vector<std::string> taken;  // what each piece lets through
    std::string              carry;  // left at the end
};

TEST(Utf8Carry, CharactersSplitAcrossPiecesArriveWhole) {
    // In the first case "a\xC3" lets "a" through and keeps C3. The next piece "\xA9z" is joined to
    // it and comes out as C3 A9 "z". Bytes that can never become a character are let through at
    // once instead of being held, which leaves their replacement to the JSON writer.
    const std::vector<utf8_case> cases = {
        { { "a\xC3", "\xA9z" }, { "a", "\xC3\xA9z" }, "" },                // 2 bytes
        { { "\xE2", "\x82", "\xAC!" }, { "", "", "\xE2\x82\xAC!" }, "" },  // 3 bytes over three pieces
        { { "x\xF0\x9F", "\x98\x80" }, { "x", "\xF0\x9F\x98\x80" }, "" },  // 4 bytes
        { { "ok\xF0\x9F\x98" }, { "ok" }, "\xF0\x9F\x98" },                // still incomplete at the end
        { { "\x80\x80" }, { "\x80\x80" }, "" },                            // no lead byte: taken
        { { "a\xFF" }, { "a\xFF" }, "" },                                  // 0xF8..0xFF: taken
        { { "\xC3\xA9\xA9" }, { "\xC3\xA9\xA9" }, "" },                    // complete (over-long tail): taken
        { { "plain" }, { "plain" }, "" },
    };
    for (const utf8_case & c : cases) {
        // The carry starts empty for each case and lives across its pieces. It is the only state
        // between the calls.
        std::string carry;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(utf8_take_complete(carry, c.pieces[i]), c.taken[i]) << "piece " << i;
        }
        // What is left here has not been returned by any call, so a caller that reaches the end of
        // its stream has to deal with it separately.
        EXPECT_EQ(carry, c.carry);
    }
}
