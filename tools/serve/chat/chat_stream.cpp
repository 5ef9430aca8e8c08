/*
 * Streams one chat completion from the pending response to the client. chat_stream_run sets up a
 * chat_stream_text, feeds it each generated piece, then ends the generation and closes the stream,
 * in that order. A piece passes the stop-string hold, UTF-8 completion and, with tools, the
 * trigger-word hold before the think splitter gets it. Text that may belong to a tool call is kept
 * back and parsed as a whole at the end. The state lives in the chat_stream_text, whose
 * writer.failed flag stops the loop once a write has failed.
 */
#include "chat_stream.h"

#include "chat_response.h"
#include "local_request.h"

#include "pending.h"

#include "env_rules.h"

#include <cpp-httplib/httplib.h>

#include <algorithm>
#include <chrono>
#include <mutex>

using ordered_json = nlohmann::ordered_json;

namespace {

// The same four characters that remove_think_markers strips from the front.
constexpr const char * blank_set = " \t\n\r";

void trim_front(std::string & s) {
    const size_t first = s.find_first_not_of(blank_set);
    s.erase(0, first == std::string::npos ? s.size() : first);
}

void trim_back(std::string & s) {
    const size_t last = s.find_last_not_of(blank_set);
    s.erase(last == std::string::npos ? 0 : last + 1);
}

}  // namespace

void chat_stream_begin(chat_stream_text & st, int32_t request_id, const std::string & model_id, sse_write_fn sink,
                       bool has_tools, bool hold_all, std::vector<std::string> trigger_words, bool starts_in_think,
                       bool no_strip_think, std::vector<std::string> stop_words) {
    // The writer is filled in before the splitter is made from it.
    st.writer.request_id = request_id;
    st.writer.model_id   = model_id;
    st.writer.sink       = std::move(sink);
    st.splitter          = make_think_splitter(st.writer, no_strip_think, starts_in_think);
    st.has_tools         = has_tools;
    // Holding everything has a meaning only with tools. It also presets hold, so nothing is
    // streamed before the end of generation.
    st.hold_all          = has_tools && hold_all;
    st.hold              = st.hold_all;
    st.trigger_words     = std::move(trigger_words);
    st.stop.words        = std::move(stop_words);
}

namespace {

// The text side after the stop-string hold.
void take_text(chat_stream_text & st, const std::string & piece) {
    const std::string text = utf8_take_complete(st.utf8_carry, piece);
    if (text.empty()) {
        return;
    }
    // Without tools there is nothing to watch for, so the text goes straight to the splitter and
    // full_text stays empty.
    if (!st.has_tools) {
        split_think_segments(st.splitter, text);
        return;
    }
    // full_text also keeps what has been streamed already, because the parser at the end needs the
    // output from its beginning.
    st.full_text += text;
    if (st.hold) {
        return;
    }
    st.pending_text += text;
    // Once a trigger word is complete, only the text before it is sent. The word and what follows
    // stay in full_text alone, and hold is not released again for the rest of the stream.
    const size_t at = first_stop_string(st.pending_text, st.trigger_words);
    if (at != std::string::npos) {
        split_think_segments(st.splitter, st.pending_text.substr(0, at));
        st.pending_text.clear();
        st.hold = true;
        return;
    }
    // Keeps back an ending that could still grow into a trigger word. With the trigger
    // "<tool_call>" and "Hi <tool" pending, keep is 5: "Hi " is sent and "<tool" waits for the
    // next piece.
    const size_t keep = word_prefix_at_end(st.pending_text, st.trigger_words);
    const size_t send = st.pending_text.size() - keep;
    split_think_segments(st.splitter, st.pending_text.substr(0, send));
    st.pending_text.erase(0, send);
}

}  // namespace

void chat_stream_take_piece(chat_stream_text & st, const std::string & piece) {
    // The reference points to piece itself or to a buffer inside st.stop, so it holds only until
    // the next stop_hold_take.
    const std::string & text = stop_hold_take(st.stop, piece);
    if (!text.empty()) {
        take_text(st, text);
    }
}

std::string chat_stream_end_generation(chat_stream_text & st, const common_chat_params & parser_params,
                                       const std::string & finish_reason) {
    // The end came before the held text grew into a stop string, so it is ordinary output and
    // takes the normal way. After a stop the hold is empty.
    const std::string held = stop_hold_flush(st.stop);
    if (!held.empty()) {
        take_text(st, held);
    }
    if (!st.has_tools) {
        return finish_reason;
    }
    st.full_text += st.utf8_carry;
    st.utf8_carry.clear();
    // No trigger word came, so there is no call to parse; pending_text was merely the possible
    // start of one and goes out as text.
    if (!st.hold) {
        split_think_segments(st.splitter, st.pending_text);
        st.pending_text.clear();
        return finish_reason;
    }
    ordered_json message;
    std::string  parsed_reason;
    try {
        build_assistant_message(parser_params, st.full_text, st.writer.request_id, message, parsed_reason);
    } catch (const std::exception &) {
        message = nullptr;  // the text does not parse: no tool call, streamed as it is
    }
    if (message.is_object() && message.contains("tool_calls")) {
        const auto  content = message.find("content");
        // The content is null when the answer holds nothing but calls; p is then empty.
        std::string p       = content != message.end() && content->is_string() ? content->get<std::string>() : "";
        // The parsed content is compared with what the client already has. Both lose their leading
        // blanks first, since the stripping in build_assistant_message may have removed them on
        // one side only.
        std::string sent    = st.writer.streamed_content;
        trim_front(p);
        trim_front(sent);
        std::string s = sent;
        trim_back(s);
        // Content held before the call reaches the client; what was streamed
        // already (its trailing white space included) is not sent again.
        if (p.compare(0, sent.size(), sent) == 0) {
            // The parsed content repeats the trailing blanks as well, so they count as sent: after
            // "Hi \n", the content "Hi \nLook" adds just "Look". If the parser dropped them, s
            // stays "Hi" and still matches.
            s = sent;
        }
        // Sends only a real continuation. When the parsed content is not longer or begins
        // differently, nothing is added, as it could repeat text the client has.
        if (s.size() < p.size() && p.compare(0, s.size(), s) == 0) {
            split_think_segments(st.splitter, p.substr(s.size()));
        }
        // Flushed here so that content still inside the splitter is written before the tool calls.
        finish_think_splitter(st.splitter);
        if (!st.writer.failed && !sse_write(st.writer, sse_tool_calls_event(st.writer.request_id, st.writer.model_id,
                                                                            message["tool_calls"]))) {
            st.writer.failed = true;
        }
        return "tool_calls";
    }
    // Held text turned out to hold no call and must still be sent. Under hold_all nothing has gone
    // out, so it starts at 0; otherwise the part before the first trigger word was streamed and
    // sending resumes at that word.
    size_t start = 0;
    if (!st.hold_all) {
        const size_t at = first_stop_string(st.full_text, st.trigger_words);
        start           = at == std::string::npos ? 0 : at;
    }
    split_think_segments(st.splitter, st.full_text.substr(start));
    return finish_reason;
}

void chat_stream_close(chat_stream_text & st, const std::string & finish_reason, const ordered_json & usage) {
    finish_think_splitter(st.splitter);
    const int32_t id = st.writer.request_id;
    if (!st.utf8_carry.empty()) {
        sse_write(st.writer, write_sse_content_chunk(id, st.utf8_carry, st.writer.model_id, true, false, ""));
        st.utf8_carry.clear();
    }
    sse_write(st.writer, write_sse_content_chunk(id, "", st.writer.model_id, true, true, finish_reason));
    // A null usage, which chat_stream_run passes when the client did not ask for it, writes no
    // chunk.
    if (usage.is_object()) {
        sse_write(st.writer, sse_usage_event(id, st.writer.model_id, usage));
    }
    sse_write(st.writer, sse_done_event);
}

void chat_stream_run(const chat_stream_args & args, const sse_write_fn & write, int64_t idle_ms, int64_t prefill_ms) {
    chat_stream_text st;
    chat_stream_begin(st, args.request_id, args.model_id, write, args.has_tools, args.hold_all, args.trigger_words,
                      args.starts_in_think, env_rules::is_set("ORVEX_NO_STRIP_THINK"), args.stop);

    quellix::PendingResponse & response  = *args.response;
    const bool                 cut_short = stream_pending_pieces(
                        response, idle_ms, prefill_ms,
                        [&st](const std::string & piece) {
            chat_stream_take_piece(st, piece);
            // Returning false after a failed write makes stream_pending_pieces give the request up
            // and leave its loop.
            return !st.writer.failed;
        },
                        args.give_up, args.running);

    // Text and tokens are not copied, as the pieces have already delivered the text.
    const pending_outcome out = read_pending_outcome(response, false, false);
    // A stop string that ended the answer makes it "stop", as in the whole answer.
    std::string finish = stream_finish_reason(out.error, out.truncated && !st.stop.stopped, cut_short);
    finish             = chat_stream_end_generation(st, args.parser_params, finish);
    // Built after the loop because the generated and cached counts come from the outcome.
    const ordered_json usage =
        args.include_usage ? build_usage_json(args.n_prompt, out.n_generated, out.n_cached) : ordered_json();
    chat_stream_close(st, finish, usage);
}

// The seconds are widened before the multiplication, so a large setting does not overflow int32 as
// milliseconds.
bool chat_stream_provider(const chat_stream_args & args, size_t /*offset*/, httplib::DataSink & sink) {
    chat_stream_run(args, stream_sink_write(sink), int64_t{ env_req_idle_timeout_s() } * 1000,
                    int64_t{ env_req_prefill_timeout_s() } * 1000);
    sink.done();
    return true;
}
