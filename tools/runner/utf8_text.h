// Text that comes from models, files and remotes, made safe to print: UTF-8
// repaired (incrementally, for generated text that arrives a token at a time)
// and control characters escaped for the terminal.
//
// A token's piece can end inside a character: utf8_stream holds such bytes
// back until the next piece completes them, so that every piece it releases is
// valid UTF-8 on its own; bytes that can never become a character come out as
// U+FFFD. terminal_text is for text from a file or a remote (metadata, file
// names, catalogue descriptions), never for what the model generated, which
// is the user's own output.
//
// Pure functions and a plain value type; safe from any thread (one stream per
// thread).
#pragma once

#include "utf8_sequence.h"

#include <cstddef>
#include <string>

class utf8_stream {
  public:
    // The text of piece that is complete, after what was held back before:
    // valid UTF-8, with U+FFFD for every byte that cannot begin or continue
    // a character. The bytes of a character that the end of piece leaves
    // incomplete (at most 3) are held back for the next call.
    std::string push(const char * piece, size_t n);
    std::string push(const std::string & piece) { return push(piece.data(), piece.size()); }
    // What is held back, each byte as U+FFFD (the character never completed);
    // the stream is empty afterwards.
    std::string finish();
    bool        holding() const { return !held_.empty(); }

  private:
    std::string held_;
};

// text as valid UTF-8: every byte that is not part of a valid sequence as
// U+FFFD.
std::string utf8_repaired(const std::string & text);

// text for a terminal: control characters (C0, DEL and the C1 range U+0080
// to U+009F) written as escapes ("\t", "\n", "\r" by name, the rest as
// "\x1b" or "\u009b"), and bytes that are not valid UTF-8 as "\xff"; all
// else as it is.
std::string terminal_text(const std::string & text);

// One line of a log for the terminal: terminal_text of text without its
// final line end, which is kept (any other line end inside it is escaped, so
// no text can begin a line of its own).
std::string terminal_line(const std::string & text);
