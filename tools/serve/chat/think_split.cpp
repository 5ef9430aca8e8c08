/*
 * Splits generated text into reasoning and content while it streams, as a small state machine over
 * one think_splitter. make_think_splitter picks the starting state, split_think_segments is then
 * called with each piece in order, and finish_think_splitter sends what is still held. Until
 * content is reached, pieces collect in the splitter's buffer, because a marker may arrive in
 * parts. The content state is final: from there text passes straight through, and the buffer is no
 * longer used.
 */
#include "think_split.h"

#include "chat_response.h"
#include "sse.h"

#include <string_view>

namespace {

constexpr std::string_view think_open_markers[] = { "<|channel>", "<|thought", "<think>" };
constexpr std::string_view think_open_tag       = "<think>";
constexpr std::string_view think_close_tag      = "</think>";
constexpr std::string_view channel_close_tag    = "<channel|>";
// One byte less than the closing tag: a full tag of 8 bytes is found by the search itself, so only
// an unfinished beginning ever has to be held.
constexpr size_t           hold_back_limit      = think_close_tag.size() - 1;  // 7
constexpr size_t           detect_limit         = 256;
constexpr size_t           channel_limit        = 16384;
constexpr const char *     k_blanks             = " \t\n\r";

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Blanks before the first visible character are dropped, even across several pieces: "\n", then "
// Hi", sends only "Hi". After that, pieces go out unchanged, blanks included.
void send_content(think_splitter & sp, const std::string & text) {
    if (!sp.content_begun) {
        const size_t first = text.find_first_not_of(k_blanks);
        if (first == std::string::npos) {
            return;
        }
        sp.content_begun = true;
        send_content_piece(*sp.writer, text.substr(first));
        return;
    }
    send_content_piece(*sp.writer, text);
}

void send_reasoning(think_splitter & sp, const std::string & text) {
    write_sse_reasoning_chunk(*sp.writer, text);
}

// The first visible characters decide. Returns true when a reasoning block
// opened and the same buffer is to be looked at as reasoning.
bool detect_opening(think_splitter & sp) {
    const size_t first = sp.buffer.find_first_not_of(k_blanks);
    if (first == std::string::npos) {
        return false;  // only blanks so far: wait
    }
    const std::string_view t       = std::string_view(sp.buffer).substr(first);
    bool                   partial = false;
    for (std::string_view marker : think_open_markers) {
        if (starts_with(t, marker)) {
            sp.state = think_state::reasoning;
            // Only this marker selects the streamed kind; the other two leave
            // closes_with_think_tag false and are held whole. For "\n<think>ab", first is 1 and
            // reasoning_pos becomes 8, the index of "a".
            if (starts_with(t, think_open_tag)) {
                sp.closes_with_think_tag = true;
                sp.reasoning_pos         = first + think_open_tag.size();
            }
            return true;
        }
        if (t.size() < marker.size() && starts_with(marker, t)) {
            partial = true;
        }
    }
    // An unfinished marker is short, so this limit is reached only through leading blanks: 254 of
    // them followed by "<th" make 257 bytes, which are settled as content.
    if (partial && sp.buffer.size() < detect_limit) {
        return false;  // may still become an opening
    }
    sp.state        = think_state::content;
    std::string all = std::move(sp.buffer);
    sp.buffer.clear();
    send_content(sp, all);
    return false;
}

// Length of the longest end of buffer (at most 7 bytes, not before
// reasoning_pos) that is a beginning of "</think>".
size_t close_tag_hold(const think_splitter & sp) {
    const std::string_view b(sp.buffer);
    const size_t           avail = b.size() - sp.reasoning_pos;
    for (size_t h = std::min(hold_back_limit, avail); h > 0; --h) {
        if (b.compare(b.size() - h, h, think_close_tag.substr(0, h)) == 0) {
            return h;
        }
    }
    return 0;
}

void split_think_tag_block(think_splitter & sp) {
    // Searching starts at reasoning_pos, so a closing tag counts only in text not yet sent. A tag
    // cut in two is still found, since its first part was held back in the buffer by the previous
    // call.
    if (sp.buffer.size() >= think_close_tag.size() && sp.buffer.size() - sp.reasoning_pos >= think_close_tag.size()) {
        const size_t k = sp.buffer.find(think_close_tag, sp.reasoning_pos);
        if (k != std::string::npos) {
            send_reasoning(sp, sp.buffer.substr(sp.reasoning_pos, k - sp.reasoning_pos));
            std::string  rest  = sp.buffer.substr(k + think_close_tag.size());
            const size_t first = rest.find_first_not_of(k_blanks);
            rest.erase(0, first == std::string::npos ? rest.size() : first);
            sp.buffer.clear();
            sp.reasoning_pos = 0;
            sp.state         = think_state::content;
            send_content(sp, rest);
            return;
        }
    }
    // No full tag yet, so all but a possible beginning of one is sent. With "<think>abc</" and
    // reasoning_pos 7, h is 2 and end is 10: "abc" goes out and "</" stays.
    const size_t h   = close_tag_hold(sp);
    const size_t end = sp.buffer.size() - h;
    if (sp.reasoning_pos < end) {
        send_reasoning(sp, sp.buffer.substr(sp.reasoning_pos, end - sp.reasoning_pos));
        // The sent part is not needed again: keep only the held-back end.
        sp.buffer.erase(0, end);
        sp.reasoning_pos = 0;
    }
}

void split_channel_block(think_splitter & sp) {
    const std::string & b = sp.buffer;
    // Either closing marker ends the block, whichever one opened it. A block that grows past
    // channel_limit without closing is released too, which bounds the buffer.
    const bool closed     = (b.size() >= channel_close_tag.size() && b.rfind(channel_close_tag) != std::string::npos) ||
                        (b.size() >= think_close_tag.size() && b.rfind(think_close_tag) != std::string::npos);
    if (!closed && b.size() <= channel_limit) {
        return;  // held until it closes
    }
    std::string stripped = strip_think_markers(sp.buffer);
    sp.buffer.clear();
    sp.state = think_state::content;
    send_content(sp, stripped);
}

}  // namespace

think_splitter make_think_splitter(stream_writer & writer, bool no_strip_think, bool starts_in_think) {
    think_splitter sp;
    sp.writer = &writer;
    if (no_strip_think) {
        sp.state         = think_state::content;
        // Marking content as begun turns off the trimming of leading blanks in send_content, so
        // unsplit output keeps its text exactly.
        sp.content_begun = true;
    } else if (starts_in_think) {
        sp.state                 = think_state::reasoning;
        sp.closes_with_think_tag = true;
    } else {
        sp.state = think_state::detect;
    }
    return sp;
}

void split_think_segments(think_splitter & sp, const std::string & text) {
    if (text.empty()) {
        return;
    }
    if (sp.state == think_state::content) {
        send_content(sp, text);
        return;
    }
    sp.buffer += text;
    // When an opening is found, control falls through with the same buffer, so a single piece
    // holding a whole block and the start of the answer is settled in one call.
    if (sp.state == think_state::detect && !detect_opening(sp)) {
        return;
    }
    if (sp.closes_with_think_tag) {
        split_think_tag_block(sp);
    } else {
        split_channel_block(sp);
    }
}

void flush_reasoning_tail(think_splitter & sp) {
    // A held-back beginning such as "</th" is sent here as well: with no more text to come it is
    // plain reasoning.
    if (sp.reasoning_pos < sp.buffer.size()) {
        send_reasoning(sp, sp.buffer.substr(sp.reasoning_pos));
    }
    sp.buffer.clear();
    sp.reasoning_pos = 0;
}

void finish_think_splitter(think_splitter & sp) {
    if (sp.state == think_state::content) {
        return;
    }
    if (sp.closes_with_think_tag) {
        flush_reasoning_tail(sp);
        return;
    }
    // Reached by an answer that ended while still undecided, or by a channel block that never
    // closed. Emptying the buffer is what makes a second call silent, as the state is left alone.
    if (!sp.buffer.empty()) {
        std::string stripped = strip_think_markers(sp.buffer);
        sp.buffer.clear();
        send_content(sp, stripped);
    }
}
