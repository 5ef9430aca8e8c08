// Server-sent event chunks of the two completion routes: framing, the chunk
// objects with their members in wire order, the small senders of the chat
// stream, and the UTF-8 carry that keeps a character whole across pieces.
//
// Every event is "data: " + compact JSON + "\n\n", written with one call of the
// sink. Generated text is serialised with invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Writes one event to the client; false when the client is gone or the write
// failed. The stream providers pass the connection's DataSink::write.
using sse_write_fn = std::function<bool(const char * data, size_t size)>;

// The stream's terminator event (14 bytes).
inline constexpr std::string_view sse_done_event = "data: [DONE]\n\n";

// One per streamed chat request; owned by its stream provider.
struct stream_writer {
    int32_t      request_id = 0;
    std::string  model_id;
    sse_write_fn sink;
    bool         failed = false;    // a write returned false: content and reasoning pieces are dropped
    std::string  streamed_content;  // every content piece sent by send_content_piece, in order
};

// The event text of a content chunk (chat: {"role":"assistant","content":text};
// text road: {"text":text}) or, with `final`, of the final chunk (delta {} and
// the finish reason; text ignored). Without `final` the finish reason is null.
// Text road choices also carry "text" after "index" (the piece; "" in the
// final chunk): OpenAI's clients read a streamed completion from there.
std::string write_sse_content_chunk(int32_t request_id, const std::string & text, const std::string & model_id,
                                    bool chat, bool final, const std::string & finish_reason);

// Content piece: nothing when empty or failed; else added to streamed_content,
// formatted and written; a refused write sets failed.
void send_content_piece(stream_writer & w, const std::string & text);

// Reasoning piece: as send_content_piece, with "reasoning_content" and without
// touching streamed_content.
void write_sse_reasoning_chunk(stream_writer & w, const std::string & text);

// The chat tool-calls event: delta {"role":"assistant","content":null,
// "tool_calls":[...]} with each call given "index" = its position.
std::string sse_tool_calls_event(int32_t request_id, const std::string & model_id,
                                 const nlohmann::ordered_json & tool_calls);

// The usage event of a chat (chat true) or text completion stream: the chunk's
// head, "choices":[] and "usage". Serialised like the others, so that a model
// id with invalid UTF-8 cannot fail the stream's end.
std::string sse_usage_event(int32_t request_id, const std::string & model_id, const nlohmann::ordered_json & usage,
                            bool chat = true);

// Writes `event` to the writer's sink and returns the sink's answer (no flag
// is changed); false when there is no sink.
bool sse_write(const stream_writer & w, std::string_view event);

// UTF-8 completion across pieces: `carry` + `piece` is split so that an
// incomplete multi-byte sequence at its end stays in `carry` for the next
// piece; returns the part that is taken now (possibly empty). Only the end of
// the text is looked at: a lead byte of 2, 3 or 4 bytes with fewer bytes after
// it than it needs is held; anything else (ASCII, 0xF8-0xFF, no lead byte, a
// complete sequence) is taken whole.
std::string utf8_take_complete(std::string & carry, std::string_view piece);

// Length of the incomplete sequence at the end of `text` that
// utf8_take_complete would hold back (0 when there is none).
size_t utf8_incomplete_tail(std::string_view text);
