// A compiled regular expression over bytes (PCRE2, 8-bit, JIT where the
// platform has it) with bounded matching: match, depth and heap limits, and
// no recursion on the machine stack proportional to the subject.
// \w, \d, \s and \b are ASCII classes; bytes 0x80 and above are never word
// characters. Compiled once; matching is safe from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

class pattern_engine {
  public:
    static constexpr int max_groups = 3;  // capture groups reported (besides the whole match)

    struct match {
        size_t           begin[max_groups + 1];
        size_t           end[max_groups + 1];
        bool             took_part(int g) const { return begin[g] != npos; }
        std::string_view group(std::string_view subject, int g) const {
            return took_part(g) ? subject.substr(begin[g], end[g] - begin[g]) : std::string_view();
        }
    };
    static constexpr size_t npos = static_cast<size_t>(-1);

    enum class result { found, none, gave_up };

    pattern_engine() = default;
    ~pattern_engine();
    pattern_engine(const pattern_engine &)             = delete;
    pattern_engine & operator=(const pattern_engine &) = delete;

    // Compiles `text`; false with a message in `error` when it does not.
    bool compile(const std::string & text, std::string & error);
    bool ok() const { return code_ != nullptr; }

    // The leftmost match starting at or after `start`. Text before `start`
    // is visible to look-behind and \b, as for a regex iterator's later
    // searches; \G holds at `start`. gave_up: the engine hit a limit.
    result find(std::string_view subject, size_t start, match & m) const;

  private:
    pcre2_real_code_8 * code_ = nullptr;
    bool                jit_  = false;
};
