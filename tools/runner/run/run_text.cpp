// Text work of the run engine: template fallback, no-think, JSON lines,
// shard names and the frequency profile text.
#include "run_text.h"

#include "json_scan.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Used only to match model descriptions regardless of case. The cast matters because tolower on a
// negative char, such as a UTF-8 byte where char is signed, is undefined.
std::string lower(std::string s) {
    for (char & c : s) {
        c = (char) tolower((unsigned char) c);
    }
    return s;
}

// Tabs and carriage returns do not count, so both trims below stop at them.
bool is_blank_or_newline(char c) {
    return c == ' ' || c == '\n';
}

std::string ltrim(const std::string & s) {
    size_t i = 0;
    while (i < s.size() && is_blank_or_newline(s[i])) {
        ++i;
    }
    return s.substr(i);
}

std::string rtrim(const std::string & s) {
    size_t n = s.size();
    // Testing n before reading s[n - 1] keeps an empty or all-blank string in bounds; it comes
    // back as "".
    while (n > 0 && is_blank_or_newline(s[n - 1])) {
        --n;
    }
    return s.substr(0, n);
}

std::string printf_str(const char * fmt, double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), fmt, v);
    return buf;
}

}  // namespace

// The tests run in order and the first match wins, so a description naming two families takes the
// earlier one: "DeepSeek R1 Distill Llama 8B" gives "llama3", not "deepseek2". Moving a test
// changes such cases.
std::string fallback_chat_template(const std::string & model_desc) {
    const std::string d = lower(model_desc);
    if (d.find("gemma") != std::string::npos) {
        return "gemma";
    }
    if (d.find("llama") != std::string::npos) {
        return "llama3";
    }
    if (d.find("mistral") != std::string::npos || d.find("mixtral") != std::string::npos) {
        return "mistral-v7";
    }
    if (d.find("deepseek") != std::string::npos) {
        return "deepseek2";
    }
    return "chatml";
}

std::string apply_no_think(const std::string & prompt, const std::string & model_desc) {
    std::string out = prompt;
    if (lower(model_desc).find("qwen") != std::string::npos) {
        // The prompt is already formatted here, so the last assistant header is the one that opens
        // the answer. The system turn must go before it, since text after it would count as the
        // answer's start. Without such a header only the empty think block is added.
        const size_t at = out.rfind("<|im_start|>assistant");
        if (at != std::string::npos) {
            out.insert(at, "<|im_start|>system\n/no_think<|im_end|>\n");
        }
    }
    out += "<think>\n\n</think>\n\n";
    return out;
}

// The offsets 7 and 8 are the lengths of the opening and closing tags. For
// "<think>ab</think>\n\nhi", open is 0 and close is 9, so thinking takes 2 characters from 7,
// "ab", and content starts at 17 and trims to "hi".
think_split split_thinking(const std::string & text) {
    think_split  r;
    const size_t close = text.find("</think>");
    const size_t open  = text.find("<think>");
    if (close != std::string::npos) {
        if (open != std::string::npos && open < close) {
            r.thinking = text.substr(open + 7, close - open - 7);
        } else if (open == std::string::npos) {
            // A closing tag alone means the reasoning began before this text, so everything ahead
            // of the tag belongs to it.
            r.thinking = text.substr(0, close);
        } else {
            // An opening tag after the first closing one: its reasoning runs
            // to the end of the turn.
            r.thinking = text.substr(open + 7);
        }
        r.content = ltrim(text.substr(close + 8));
    } else if (open != std::string::npos) {
        // Generation stopped inside the reasoning, so there is no answer and content stays empty.
        r.thinking = ltrim(text.substr(open + 7));
    } else {
        r.content = ltrim(text);
    }
    // Reasoning made only of blanks becomes "" here, which makes turn_json_line leave out its
    // "thinking" field.
    r.thinking = rtrim(r.thinking);
    return r;
}

std::string turn_json_line(const std::string & text, const std::vector<token_record> & records, bool log_prob,
                           int32_t eval_count, double duration_us) {
    const think_split parts = split_thinking(text);
    std::string       line  = "{\"content\":\"" + json_escape(parts.content) + "\"";
    if (!parts.thinking.empty()) {
        line += ",\"thinking\":\"" + json_escape(parts.thinking) + "\"";
    }
    if (log_prob && !records.empty()) {
        line += ",\"tokens\":[";
        for (size_t i = 0; i < records.size(); ++i) {
            char head[64];
            // Only the bounded part goes through the fixed buffer; the token's text can be of any
            // length and is appended separately after escaping.
            snprintf(head, sizeof(head), "%s{\"id\":%d,\"text\":\"", i ? "," : "", records[i].id);
            line += head;
            line += json_escape(records[i].text);
            line += "\",\"prob\":" + printf_str("%.6f", records[i].prob) + "}";
        }
        line += "]";
    }
    const double secs = duration_us * 1e-6;
    line += ",\"eval_count\":" + std::to_string(eval_count);
    line += ",\"eval_duration_ms\":" + printf_str("%.0f", duration_us * 0.001);
    // A zero count or duration gives 0.00 instead of a division by zero. With 50 tokens in 2000000
    // us, secs is 2, the duration prints as 2000 and the rate as 25.00.
    line += ",\"tokens_per_sec\":" + printf_str("%.2f", eval_count > 0 && secs > 0 ? eval_count / secs : 0.0);
    line += "}\n";
    return line;
}

// The text is not split, so think tags stay inside "content". No duration is passed in, so the
// rate is a constant.
std::string reduced_json_line(const std::string & text, int32_t eval_count) {
    return "{\"content\":\"" + json_escape_reduced(text) + "\",\"eval_count\":" + std::to_string(eval_count) +
           ",\"tokens_per_sec\":0.0}\n";
}

std::vector<std::string> split_shard_names(const std::string & path) {
    static const char marker[] = "-00001-of-";
    const size_t      at       = path.rfind(marker);
    if (at == std::string::npos) {
        return {};
    }
    // sizeof counts the terminating zero, hence the -1 to land on the first digit of the count.
    const char * digits = path.c_str() + at + sizeof(marker) - 1;
    char *       end    = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would reject
    // a good name. Base 10 keeps the leading zeros from meaning octal.
    errno               = 0;
    const long n        = strtol(digits, &end, 10);
    // The names carry five digits, so no set has more than 99999 shards.
    if (end == digits || errno != 0 || n < 2 || n > 99999) {
        return {};
    }
    const std::string        prefix = path.substr(0, at);
    std::vector<std::string> names;
    names.reserve((size_t) n);
    // "m-00001-of-00003.gguf" gives prefix "m" and n = 3, so the names run from the path's own
    // shard to "m-00003-of-00003.gguf".
    for (long i = 1; i <= n; ++i) {
        char tail[32];
        snprintf(tail, sizeof(tail), "-%05ld-of-%05ld.gguf", i, n);
        names.push_back(prefix + tail);
    }
    return names;
}

int64_t one_shot_context(int32_t n_predict, int32_t n_prompt_tokens) {
    // The cast on the first term makes the whole sum 64-bit, so two large counts cannot overflow.
    // With n_predict -1 and 100 prompt tokens the result is 116.
    return (int64_t) std::max<int32_t>(n_predict, 0) + std::max<int32_t>(n_prompt_tokens, 0) + 16;
}

std::string prompt_exceeds_context(size_t n_tokens, int32_t n_ctx, bool at_least) {
    return std::string("prompt is ") + (at_least ? "at least " : "") + std::to_string(n_tokens) +
           " tokens, exceeding the context size of " + std::to_string(n_ctx) + " (raise -c, or shorten the prompt)";
}

freq_layer freq_layer_from(int32_t layer, const float * freqs, int32_t n) {
    freq_layer fl;
    fl.layer = layer;
    std::vector<int32_t> ids;
    // A null freqs yields a layer with no experts. NaN also fails the test above 0, which keeps
    // the sort's comparison consistent.
    for (int32_t e = 0; freqs && e < n; ++e) {
        if (freqs[e] > 0.0f) {
            ids.push_back(e);
        }
    }
    // Stable, so equal frequencies keep ascending ids: {0.2, 0, 0.5, 0.2} gives experts 2, 0, 3.
    std::stable_sort(ids.begin(), ids.end(), [&](int32_t x, int32_t y) { return freqs[x] > freqs[y]; });
    for (int32_t e : ids) {
        fl.experts.push_back(e);
        fl.freqs.push_back(freqs[e]);
    }
    return fl;
}

std::string format_freq_profile(const std::string & model_path, int32_t tokens,
                                const std::vector<freq_layer> & layers) {
    std::string out = "{\n";
    out += "  \"model\": \"" + json_escape(model_path) + "\",\n";
    out += "  \"tp\": " + std::to_string(tokens) + ",\n";
    out += "  \"ly\": [\n";
    for (size_t i = 0; i < layers.size(); ++i) {
        const freq_layer & fl = layers[i];
        out += i ? ",\n" : "";
        // "l" must stay ahead of "te": parse_freq_profile finds an entry by "te" and searches
        // backwards for its layer.
        out += "    {\"l\": " + std::to_string(fl.layer) + ", \"te\": [";
        for (size_t k = 0; k < fl.experts.size(); ++k) {
            out += (k ? ", " : "") + std::to_string(fl.experts[k]);
        }
        out += "], \"fr\": [";
        for (size_t k = 0; k < fl.freqs.size(); ++k) {
            out += (k ? ", " : "") + printf_str("%.4f", fl.freqs[k]);
        }
        out += "]}";
    }
    out += "\n  ]\n}\n";
    return out;
}

std::vector<freq_layer> parse_freq_profile(const std::string & text) {
    std::vector<freq_layer> out;
    size_t                  pos = 0;
    while ((pos = json_find_key(text, "te", pos)) != std::string::npos) {
        const size_t te = pos;
        // Steps over the quoted key, so an entry skipped below is not found again and the loop
        // moves on.
        pos += 4;
        // Stays -1 when no "l" key or colon is found, which the range check below skips; a value
        // that does not scan becomes layer 0 instead.
        int64_t      layer = -1;
        const size_t lk    = json_rfind_key(text, "l", te);
        if (lk != std::string::npos) {
            const size_t colon = text.find(':', lk);
            if (colon != std::string::npos) {
                const char * p = text.c_str() + colon + 1;
                if (!scan_decimal(p, text.c_str() + text.size(), layer)) {
                    layer = 0;
                }
            }
        }
        const size_t open  = text.find('[', pos);
        const size_t close = open == std::string::npos ? std::string::npos : text.find(']', open);
        if (close == std::string::npos || layer < 0 || layer > INT32_MAX) {
            continue;
        }
        freq_layer fl;
        fl.layer       = (int32_t) layer;
        const char * p = text.c_str() + open + 1;
        const char * e = text.c_str() + close;
        while (p < e) {
            if (*p == ',' || *p == ' ') {
                ++p;
                continue;
            }
            int64_t v = 0;
            // On success the loop relies on scan_decimal to move p past the number; on failure it
            // steps one character itself, so stray text cannot stall it.
            if (!scan_decimal(p, e, v)) {
                ++p;
                continue;
            }
            fl.experts.push_back((int32_t) v);
        }
        out.push_back(fl);
        // The next search starts after this array, so its contents are not scanned again.
        pos = close + 1;
    }
    return out;
}
