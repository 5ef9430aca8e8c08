/*
 * Builds the events of the chat and text completion streams as strings, and for chat pieces also
 * writes them to the client. The event builders share one path: chunk_head starts the object,
 * "choices" is added, and frame wraps the lenient dump. They keep no state between calls, while
 * the two piece senders share a stream_writer whose failed flag, once set, stops later pieces. The
 * UTF-8 helpers stand apart and only split bytes.
 */
#include "sse.h"

#include "http_setup.h"

#include <ctime>

using ordered_json = nlohmann::ordered_json;

namespace {

// "id", "object", "created", "model" of every chunk.
ordered_json chunk_head(int32_t request_id, const std::string & model_id, bool chat) {
    // ordered_json keeps insertion order, so the order of these assignments is the order on the
    // wire. The clock is read on every call, so chunks of one stream can differ in "created".
    ordered_json c = ordered_json::object();
    c["id"]        = std::string(chat ? "chatcmpl-" : "cmpl-") + std::to_string(request_id);
    c["object"]    = chat ? "chat.completion.chunk" : "text_completion";
    c["created"]   = static_cast<int64_t>(std::time(nullptr));
    c["model"]     = model_id;
    return c;
}

// text: the text road also carries its piece directly in the choice, where
// OpenAI's clients read it ("choices[0].text"); the chat road passes null.
ordered_json one_choice(ordered_json delta, ordered_json finish_reason, const std::string * text = nullptr) {
    ordered_json choice = ordered_json::object();
    choice["index"]     = 0;
    if (text) {
        choice["text"] = *text;
    }
    choice["delta"]         = std::move(delta);
    choice["finish_reason"] = std::move(finish_reason);
    return ordered_json::array({ std::move(choice) });
}

std::string frame(const std::string & json_text) {
    std::string ev;
    // Six bytes for "data: " and two for the closing newlines.
    ev.reserve(json_text.size() + 8);
    ev += "data: ";
    ev += json_text;
    ev += "\n\n";
    return ev;
}

ordered_json assistant_delta() {
    ordered_json d = ordered_json::object();
    d["role"]      = "assistant";
    return d;
}

// Formats and writes a content or reasoning piece; shared by the two senders.
void send_piece(stream_writer & w, const std::string & text, const char * member) {
    // Reasoning pieces rely on this check. send_content_piece tests the same earlier because it
    // must not record a dropped piece.
    if (text.empty() || w.failed) {
        return;
    }
    ordered_json delta = assistant_delta();
    delta[member]      = text;
    ordered_json c     = chunk_head(w.request_id, w.model_id, true);
    c["choices"]       = one_choice(std::move(delta), nullptr);
    if (!sse_write(w, frame(json_dump_lenient(c)))) {
        w.failed = true;
    }
}

}  // namespace

std::string write_sse_content_chunk(int32_t request_id, const std::string & text, const std::string & model_id,
                                    bool chat, bool final, const std::string & finish_reason) {
    ordered_json             c = chunk_head(request_id, model_id, chat);
    static const std::string no_text;
    if (final) {
        c["choices"] = one_choice(ordered_json::object(), finish_reason, chat ? nullptr : &no_text);
    } else if (chat) {
        ordered_json delta = assistant_delta();
        delta["content"]   = text;
        c["choices"]       = one_choice(std::move(delta), nullptr);
    } else {
        // The text road sends the piece twice: in delta.text and, through the pointer, in
        // choices[0].text.
        ordered_json delta = ordered_json::object();
        delta["text"]      = text;
        c["choices"]       = one_choice(std::move(delta), nullptr, &text);
    }
    return frame(json_dump_lenient(c));
}

void send_content_piece(stream_writer & w, const std::string & text) {
    if (text.empty() || w.failed) {
        return;
    }
    // Recorded before the write, so a piece whose write is refused is still in streamed_content,
    // while the pieces after it are not.
    w.streamed_content += text;
    send_piece(w, text, "content");
}

void write_sse_reasoning_chunk(stream_writer & w, const std::string & text) {
    send_piece(w, text, "reasoning_content");
}

std::string sse_tool_calls_event(int32_t request_id, const std::string & model_id, const ordered_json & tool_calls) {
    ordered_json calls = ordered_json::array();
    if (tool_calls.is_array()) {
        for (size_t i = 0; i < tool_calls.size(); ++i) {
            // A copy, since the caller's array is const. An entry that is not an object gets no
            // index but still takes up a position.
            ordered_json call = tool_calls[i];
            if (call.is_object()) {
                call["index"] = i;  // appended, or set in place when present
            }
            calls.push_back(std::move(call));
        }
    }
    ordered_json delta  = assistant_delta();
    delta["content"]    = nullptr;
    delta["tool_calls"] = std::move(calls);
    ordered_json c      = chunk_head(request_id, model_id, true);
    c["choices"]        = one_choice(std::move(delta), nullptr);
    return frame(json_dump_lenient(c));
}

std::string sse_usage_event(int32_t request_id, const std::string & model_id, const ordered_json & usage, bool chat) {
    ordered_json c = chunk_head(request_id, model_id, chat);
    c["choices"]   = ordered_json::array();
    c["usage"]     = usage;
    return frame(json_dump_lenient(c));
}

bool sse_write(const stream_writer & w, std::string_view event) {
    if (!w.sink) {
        return false;
    }
    return w.sink(event.data(), event.size());
}

// Steps back over continuation bytes (10xxxxxx) to the byte before them and compares the length it
// announces with the bytes present. For E2 82 the lead needs 3 and have is 2, so 2 is returned;
// with AC added the result is 0.
size_t utf8_incomplete_tail(std::string_view text) {
    size_t i = text.size();
    while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
        --i;
    }
    if (i == 0) {
        return 0;  // only continuation bytes (or nothing): taken whole
    }
    const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
    size_t              need = 0;
    if ((lead & 0xE0) == 0xC0) {
        need = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        need = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        need = 4;
    }
    const size_t have = text.size() - (i - 1);
    return (need != 0 && have < need) ? have : 0;
}

std::string utf8_take_complete(std::string & carry, std::string_view piece) {
    std::string text = std::move(carry);
    text.append(piece.data(), piece.size());
    const size_t tail = utf8_incomplete_tail(text);
    // The tail must be copied out before resize cuts it off. The assignment also gives the
    // moved-from carry a defined value, empty when tail is 0. At most 3 bytes are held.
    carry.assign(text, text.size() - tail, tail);
    text.resize(text.size() - tail);
    return text;
}
