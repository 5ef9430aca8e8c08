#include "span_finder.h"

#include <algorithm>
#include <string>

#include "intel_util.h"

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The query's words of at least 3 bytes, lower-cased, sorted and distinct,
// as far as span_words_max_bytes of them go (in query order).
std::vector<std::string> query_words(std::string_view query) {
    std::vector<std::string> words;
    std::size_t              bytes = 0;
    std::size_t              start = 0;
    while (start < query.size()) {
        while (start < query.size() && is_white(query[start]))
            ++start;
        std::size_t end = start;
        while (end < query.size() && !is_white(query[end]))
            ++end;
        if (end - start >= 3) {
            if (bytes + (end - start) > span_words_max_bytes)
                break;
            bytes += end - start;
            std::string w(query.substr(start, end - start));
            for (char & c : w)
                c = intel_detail::ascii_to_lower(c);
            words.push_back(std::move(w));
        }
        start = end;
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

}  // namespace

span_finder::span_finder(std::string_view query) {
    const std::vector<std::string> words = query_words(query);
    if (words.empty())
        return;

    // The trie, from the sorted words: each word shares its prefix with the
    // one before it, so a node's children are made in rising byte order.
    std::vector<uint32_t> parent{ 0 };
    std::vector<uint8_t>  byte{ 0 };
    std::vector<uint32_t> depth{ 0 };
    std::vector<uint32_t> path{ 0 };  // the nodes of the previous word, by depth
    std::vector<bool>     word_end{ false };
    const std::string *   prev = nullptr;
    for (const std::string & w : words) {
        std::size_t common = 0;
        if (prev) {
            while (common < prev->size() && common < w.size() && (*prev)[common] == w[common])
                ++common;
        }
        path.resize(common + 1);
        for (std::size_t d = common; d < w.size(); ++d) {
            parent.push_back(path[d]);
            byte.push_back(static_cast<uint8_t>(w[d]));
            depth.push_back(static_cast<uint32_t>(d + 1));
            word_end.push_back(false);
            path.push_back(static_cast<uint32_t>(parent.size() - 1));
        }
        word_end[path[w.size()]] = true;
        max_len_                 = std::max(max_len_, w.size());
        prev                     = &w;
    }
    const std::size_t n = parent.size();

    // Edges grouped by parent, in the order the nodes were made.
    first_edge_.assign(n + 1, 0);
    for (std::size_t v = 1; v < n; ++v)
        ++first_edge_[parent[v] + 1];
    for (std::size_t v = 0; v < n; ++v)
        first_edge_[v + 1] += first_edge_[v];
    edge_byte_.resize(n - 1);
    edge_to_.resize(n - 1);
    {
        std::vector<uint32_t> next(first_edge_.begin(), first_edge_.end() - 1);
        for (std::size_t v = 1; v < n; ++v) {
            const uint32_t at = next[parent[v]]++;
            edge_byte_[at]    = byte[v];
            edge_to_[at]      = static_cast<uint32_t>(v);
            if (parent[v] == 0)
                root_next_[byte[v]] = static_cast<uint32_t>(v);
        }
    }

    // Failure links and the longest word ending at each state, shallow
    // states first (a link always leads to a shallower state).
    std::vector<uint32_t> order(n);
    {
        std::vector<uint32_t> at_depth(max_len_ + 2, 0);
        for (std::size_t v = 0; v < n; ++v)
            ++at_depth[depth[v] + 1];
        for (std::size_t d = 0; d + 1 < at_depth.size(); ++d)
            at_depth[d + 1] += at_depth[d];
        for (std::size_t v = 0; v < n; ++v)
            order[at_depth[depth[v]]++] = static_cast<uint32_t>(v);
    }
    fail_.assign(n, 0);
    longest_.assign(n, 0);
    for (const uint32_t v : order) {
        if (depth[v] >= 2)
            fail_[v] = step(fail_[parent[v]], byte[v]);
        longest_[v] = word_end[v] ? depth[v] : longest_[fail_[v]];
    }
}

uint32_t span_finder::step(uint32_t state, unsigned char c) const {
    for (;;) {
        if (state == 0)
            return root_next_[c];
        const auto b  = edge_byte_.begin() + first_edge_[state];
        const auto e  = edge_byte_.begin() + first_edge_[state + 1];
        const auto at = std::lower_bound(b, e, c);
        if (at != e && *at == c)
            return edge_to_[static_cast<std::size_t>(at - edge_byte_.begin())];
        state = fail_[state];
    }
}

bool span_finder::feed(cursor & c, std::string_view piece) const {
    if (empty())
        c.decided = true;
    if (c.decided)
        return true;
    // Kept in locals: the text's bytes could alias the cursor's fields.
    uint32_t          state = c.state;
    std::size_t       best  = c.best;
    bool              done  = false;
    const std::size_t base  = c.seen;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        state                = step(state, static_cast<unsigned char>(intel_detail::ascii_to_lower(piece[i])));
        const std::size_t at = base + i;
        if (longest_[state] != 0)
            best = std::min(best, at + 1 - longest_[state]);
        // A hit that ends later than this starts after `best`.
        if (best != std::string_view::npos && at + 1 >= best + max_len_) {
            done = true;
            break;
        }
    }
    c.state   = state;
    c.best    = best;
    c.decided = done;
    c.seen += piece.size();
    return done;
}

std::size_t span_finder::first_hit(std::string_view text, const span_stop_fn & stop, bool & stopped) const {
    stopped = false;
    cursor c;
    for (std::size_t at = 0; at < text.size() && !c.decided; at += span_poll_bytes) {
        if (at > 0 && stop && stop()) {
            stopped = true;
            return std::string_view::npos;
        }
        feed(c, text.substr(at, span_poll_bytes));
    }
    return c.best;
}
