// Think-tag splitting of a streamed chat answer: decides piece by piece which
// text is reasoning (sent as "reasoning_content") and which is content.
//
// Two kinds of reasoning block are recognised at the start of the answer: the
// think-tag kind ("<think>" ... "</think>", or already open when the prompt
// left it open), streamed as reasoning while it is generated; and the channel
// kind ("<|channel>" or "<|thought" ... "<channel|>"), held whole and reduced
// to its answer by strip_think_markers. Markers split across pieces are held
// back until they are complete or can no longer be one.
#pragma once

#include <cstddef>
#include <string>

struct stream_writer;

enum class think_state : int {
    detect    = 0,  // the first visible characters decide
    reasoning = 1,  // inside a reasoning block
    content   = 2,  // everything further is content
};

struct think_splitter {
    think_state state = think_state::detect;
    std::string buffer;                         // unsettled text (see split_think_segments)
    bool        closes_with_think_tag = false;  // the open block ends with "</think>"
    size_t      reasoning_pos         = 0;      // reasoning before this index of buffer is sent
    // A visible character of content was sent. Until then content loses its
    // leading blanks, as the whole answer's content does (strip_think_markers),
    // so that the deltas join to the same text; with splitting switched off
    // both keep them.
    bool            content_begun = false;
    stream_writer * writer        = nullptr;
};

// How a stream's splitter starts: content when splitting is switched off,
// reasoning (think-tag kind) when the prompt left a think block open, else
// detect.
think_splitter make_think_splitter(stream_writer & writer, bool no_strip_think, bool starts_in_think);

// Takes the next piece of generated text and sends what can be settled.
void split_think_segments(think_splitter & sp, const std::string & text);

// At the end of the stream: sends what the splitter still holds. A second
// call sends nothing.
void finish_think_splitter(think_splitter & sp);

// Sends buffer from reasoning_pos to its end as reasoning, then empties the
// buffer; the state stays.
void flush_reasoning_tail(think_splitter & sp);
