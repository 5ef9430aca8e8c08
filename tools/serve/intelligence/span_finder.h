// The search behind the corpus route's span windows: where the first of a
// query's words occurs in a document, in one pass over the document whatever
// the number of words.
//
// The words are the query's pieces between ASCII white space that have at
// least 3 bytes, compared with ASCII case ignored (other bytes as they are),
// and found anywhere in the text, also inside longer words. They are compiled
// once per query into an Aho-Corasick automaton (a trie with failure links),
// so a text of n bytes is searched in O(n) steps however many words there
// are; its memory grows with the words' bytes, which are bounded by
// span_words_max_bytes: words past that bound are not looked for.
//
// A finder is built and then only read: one may serve any number of texts,
// on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

// Distinct word bytes a finder takes from a query (1 MiB): far above any
// real query, and a bound on the automaton's memory (about 20 bytes a byte).
inline constexpr std::size_t span_words_max_bytes = std::size_t{ 1 } << 20;

// Bytes searched between two questions to a stop function (1 MiB).
inline constexpr std::size_t span_poll_bytes = std::size_t{ 1 } << 20;

// Called now and then during a long search; true stops it.
using span_stop_fn = std::function<bool()>;

class span_finder {
  public:
    explicit span_finder(std::string_view query);

    // No word of 3 bytes or more.
    bool empty() const { return max_len_ == 0; }

    // Where a search over a text given piece by piece stands.
    struct cursor {
        uint32_t    state   = 0;
        std::size_t seen    = 0;                       // bytes read so far
        std::size_t best    = std::string_view::npos;  // earliest hit so far
        bool        decided = false;                   // no later byte can change `best`
    };
    // Reads the next piece of the text; returns c.decided. Pieces after the
    // search is decided are not read.
    bool feed(cursor & c, std::string_view piece) const;

    // The offset of the first byte of the earliest occurrence in `text` of
    // any word; npos when none occurs. `stop` (may be empty) is asked after
    // every MiB of text; when it says stop, the search ends with npos and
    // `stopped` set.
    std::size_t first_hit(std::string_view text, const span_stop_fn & stop, bool & stopped) const;
    std::size_t first_hit(std::string_view text) const {
        bool stopped = false;
        return first_hit(text, span_stop_fn(), stopped);
    }

  private:
    // The state after `state` reads byte `c`.
    uint32_t step(uint32_t state, unsigned char c) const;

    // Edges of state s: edge_byte_/edge_to_ from first_edge_[s] to
    // first_edge_[s + 1], sorted by byte.
    std::vector<uint32_t> first_edge_;
    std::vector<uint8_t>  edge_byte_;
    std::vector<uint32_t> edge_to_;
    std::vector<uint32_t> fail_;                 // longest proper suffix that is a state
    std::vector<uint32_t> longest_;              // longest word ending at the state (0: none)
    uint32_t              root_next_[256] = {};  // the root's edges, by byte (0: none)
    std::size_t           max_len_        = 0;   // longest word
};
