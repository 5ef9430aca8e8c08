/*
 * Generates a seeded set of synthetic text and source files in memory and can write it to a
 * folder. A made-up vocabulary supplies the words, and a writer appends prose, log lines or code
 * in one of five languages until a byte target is reached. The generating function fixes all sizes
 * first, then picks each file's kind and path and hands it a writer with its own random stream.
 * Queries draw from the same vocabulary when given the same seed, so their words can match the
 * texts. Draws are consumed in sequence, so adding or removing one changes what follows in that
 * stream.
 */
#include "corpus_gen.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace corpus_gen {
namespace {

// A syllable is an onset, a vowel and a coda from these tables. Onsets are never empty and all
// letters are lowercase ASCII, which the case arithmetic in camel() and sentence() relies on. The
// empty coda is listed twice, so 2 of 13 syllables on average end in a vowel.
const char * k_onsets[] = { "b", "c", "d", "f", "g",  "h",  "j",  "k",  "l",  "m",  "n",  "p",  "r",
                            "s", "t", "v", "w", "st", "tr", "pl", "gr", "ch", "sh", "th", "br", "cl" };
const char * k_vowels[] = { "a", "e", "i", "o", "u", "ea", "ou", "io", "ai", "y" };
const char * k_codas[]  = { "", "", "n", "r", "s", "t", "l", "m", "nd", "rt", "ck", "st", "ng" };

// Words in rank order with a parallel table of cumulative probabilities: cdf[i] is the chance of
// drawing rank i or a lower index. Both vectors must keep the same length and order, and n must be
// at least 1 for pick() to have a word to return.
struct vocabulary {
    std::vector<std::string> words;
    std::vector<double>      cdf;  // Zipf weights

    vocabulary(uint32_t seed, int n) {
        std::mt19937 rng(seed);
        words.reserve(n);
        for (int i = 0; i < n; ++i) {
            std::string w;
            // Frequent words are kept short: indexes up to 200 get 1 or 2 syllables, up to 3000
            // get 2 or 3, and later ones 3 or 4.
            const int   syllables = 1 + (i > 200) + (i > 3000) + static_cast<int>(rng() % 2);
            for (int s = 0; s < syllables; ++s) {
                w += k_onsets[rng() % std::size(k_onsets)];
                w += k_vowels[rng() % std::size(k_vowels)];
                w += k_codas[rng() % std::size(k_codas)];
            }
            // Duplicates are not filtered out; a string that occurs at two ranks is simply drawn
            // with both weights.
            words.push_back(w);
        }
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            // The first word weighs 1 and the second 1 / 2^1.05, about 0.48. Storing running sums
            // keeps cdf ascending, and the division below turns the last entry into 1.
            sum += 1.0 / std::pow(i + 1, 1.05);
            cdf.push_back(sum);
        }
        for (auto & c : cdf)
            c /= sum;
    }
    const std::string & pick(std::mt19937 & rng) const {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        // Binary search for the first entry not below u, which needs the ascending order. With a
        // cdf of 0.5, 0.8, 1.0, a u of 0.6 selects index 1.
        const size_t i = std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin();
        return words[std::min(i, words.size() - 1)];
    }
};

vocabulary vocab(uint32_t seed) {
    // The XOR gives the vocabulary a different stream from the one generate() seeds with opt.seed
    // directly. Changing the size or the constant changes the words of both texts and queries.
    return vocabulary(seed ^ 0x5eed, 20000);
}

// Both parts must be non-empty and start with a lowercase letter: "stor" and "bea" become
// "StorBea". The second capital sits at a.size(), where b begins.
std::string camel(const std::string & a, const std::string & b) {
    std::string s = a + b;
    s[0]          = static_cast<char>(s[0] - 'a' + 'A');
    s[a.size()]   = static_cast<char>(s[a.size()] - 'a' + 'A');
    return s;
}

std::string upper(std::string s) {
    for (char & c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Appends to out, and the size loops compare the whole of out with their target, so one writer
// serves one file. It only refers to the vocabulary, which must outlive it.
struct writer {
    std::mt19937       rng;
    const vocabulary & v;
    std::string        out;

    // Gives 0 to n - 1; n must be positive, since a modulo by zero is undefined.
    int                 r(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }
    const std::string & w() { return v.pick(rng); }

    void sentence() {
        const int n = 6 + r(16);
        for (int i = 0; i < n; ++i) {
            std::string word = w();
            if (i == 0)
                word[0] = static_cast<char>(word[0] - 'a' + 'A');
            // Seven of the 100 values swap the plain word for a special form, each at about 1
            // percent. The word drawn above is then dropped, capital included, though its draw has
            // already advanced the stream.
            const int k = r(100);
            if (k == 0)
                word = camel(w(), w());
            else if (k == 1)
                word = camel(w(), w()) + "Error";
            else if (k == 2)
                word = "JIRA-" + std::to_string(100 + r(900));
            else if (k == 3)
                word = "src/" + w() + "/" + w() + ".cpp";
            else if (k == 4)
                word = w() + "-" + w();
            else if (k == 5)
                word = upper(w()) + "_" + upper(w());
            else if (k == 6)
                word = w() + "()";
            out += word;
            out += (i + 1 == n) ? ". " : (r(12) == 0 ? ", " : " ");
        }
    }
    // The target is tested between paragraphs only, so the text can run past it by up to one
    // paragraph of 2 to 6 sentences.
    void prose(size_t bytes) {
        out += "# " + camel(w(), w()) + " " + w() + "\n\n";
        while (out.size() < bytes) {
            const int n = 2 + r(5);
            for (int i = 0; i < n; ++i)
                sentence();
            out += "\n\n";
        }
    }
    void log(size_t bytes) {
        int t = r(86400);
        while (out.size() < bytes) {
            // Time only moves forward, by 1 to 30 seconds a line. The hour wraps at midnight: t =
            // 86405 prints as 00:00:05.
            t += 1 + r(30);
            char ts[32];
            std::snprintf(ts, sizeof(ts), "%02d:%02d:%02d ", t / 3600 % 24, t / 60 % 60, t % 60);
            out += ts;
            const int k = r(10);
            // One line in ten is an error, two are warnings and seven are informational; only
            // errors get the exception name and code below.
            out += k == 0 ? "ERROR " : k < 3 ? "WARN " : "INFO ";
            out += w() + " " + w() + " " + w();
            if (k == 0)
                out +=
                    " failed with " + camel(w(), w()) + "Exception code=E_" + upper(w()) + "_" + std::to_string(r(100));
            out += " id=" + std::to_string(rng() % 100000) + "\n";
        }
    }
    std::string ident() { return w() + "_" + w(); }
    // An empty end stands for Python: statements then get no terminator and comment lines start
    // with # instead of //.
    void        body_lines(const char * indent, const char * end, int n) {
               for (int i = 0; i < n; ++i) {
                   out += indent;
                   const int k = r(4);
                   if (k == 0)
                out += ident() + " = " + w() + "(" + ident() + ", " + std::to_string(r(1000)) + ")" + end + "\n";
            else if (k == 1)
                out += "if " + ident() + " > " + std::to_string(r(64)) + ": " + w() + "(" + ident() + ")" + end + "\n";
            else if (k == 2)
                out += "return " + camel(w(), w()) + "(" + ident() + ")" + end + "\n";
            else
                out += std::string(end[0] ? "// " : "# ") + w() + " " + w() + " " + w() + " " + w() + "\n";
        }
    }
    void python(size_t bytes, const std::vector<std::string> & modules) {
        // The bound is drawn again at every test, so the count is not uniform: the first import
        // always comes, a second follows with chance 3/4, a third then with 1/2 and a fourth with
        // 1/4.
        for (int i = 0; i < 1 + r(4); ++i)
            out += "from " + modules[r(static_cast<int>(modules.size()))] + " import " + ident() + "\n";
        out += "import os\nimport " + w() + "\n\n";
        while (out.size() < bytes) {
            if (r(4) == 0)
                out += "class " + camel(w(), w()) + ":\n";
            out += "def " + ident() + "(" + w() + ", " + w() + "):\n";
            body_lines("    ", "", 3 + r(8));
            out += "\n";
        }
    }
    void cpp(size_t bytes, const std::vector<std::string> & headers) {
        out += "#include <vector>\n#include <string>\n";
        for (int i = 0; i < 1 + r(4); ++i)
            out += "#include \"" + headers[r(static_cast<int>(headers.size()))] + "\"\n";
        out += "\nnamespace " + w() + " {\n\n";
        while (out.size() < bytes) {
            out += "int " + ident() + "(const " + camel(w(), w()) + "& " + w() + ") {\n";
            body_lines("  ", ";", 3 + r(8));
            out += "}\n\n";
        }
        // Added after the size test, like the closing brace in java(), so the target does not
        // include it.
        out += "}  // namespace\n";
    }
    void js(size_t bytes, const std::vector<std::string> & modules) {
        // Redrawn bound again: one require line is certain, a second has chance 2/3 and a third
        // then 1/3.
        for (int i = 0; i < 1 + r(3); ++i)
            out += "const " + w() + " = require('./" + modules[r(static_cast<int>(modules.size()))] + "');\n";
        out += "import " + camel(w(), w()) + " from './" + w() + "';\n\n";
        while (out.size() < bytes) {
            out += "function " + ident() + "(" + w() + ") {\n";
            body_lines("  ", ";", 3 + r(8));
            out += "}\n\n";
        }
    }
    void php(size_t bytes) {
        out += "<?php\nnamespace App\\" + camel(w(), w()) + ";\n\nuse App\\Models\\" + camel(w(), w()) + ";\n";
        out += "require_once __DIR__ . '/../" + w() + ".php';\ninclude 'lib/" + w() + ".php';\n\n";
        while (out.size() < bytes) {
            out += "function " + ident() + "($" + w() + ") {\n";
            body_lines("  ", ";", 3 + r(6));
            out += "}\n\n";
        }
    }
    void java(size_t bytes) {
        out +=
            "package com." + w() + ";\n\nimport java.util.List;\nimport com." + w() + "." + camel(w(), w()) + ";\n\n";
        out += "public class " + camel(w(), w()) + " {\n";
        while (out.size() < bytes) {
            out += "  public int " + ident() + "(int " + w() + ") {\n";
            body_lines("    ", ";", 3 + r(6));
            out += "  }\n";
        }
        out += "}\n";
    }
};

}  // namespace

std::vector<file> generate(const options & opt) {
    const vocabulary                    v = vocab(opt.seed);
    std::mt19937                        rng(opt.seed);
    // Guards the division when no files are asked for. The defaults give 20971520 / 5000 = 4194
    // bytes.
    const size_t                        mean = opt.n_files > 0 ? opt.total_bytes / static_cast<size_t>(opt.n_files) : 0;
    // Median 1 with a long upper tail, so many small files stand beside a few large ones.
    std::lognormal_distribution<double> size_dist(0.0, 0.6);
    // Module names shared by the files so that imports link documents.
    std::vector<std::string> modules, headers;
    for (int i = 0; i < 200; ++i) {
        // Takes indexes 50 to 2049, leaving out the most frequent words; the vocabulary must stay
        // larger than that.
        modules.push_back(v.words[50 + rng() % 2000]);
        headers.push_back(modules.back() + ".h");
    }
    std::vector<file> files;
    files.reserve(opt.n_files);
    std::vector<size_t> sizes;
    double              sum = 0;
    for (int i = 0; i < opt.n_files; ++i) {
        // The clamp keeps one extreme draw from taking a large part of the total. These sizes are
        // only relative and are scaled once their sum is known.
        const double s = std::clamp(size_dist(rng), 0.05, 12.0);
        sizes.push_back(static_cast<size_t>(s * 1000));
        sum += s * 1000;
    }
    // Each file gets its share of the total: one of exactly average size aims at 0.9 * 4194, about
    // 3774 bytes with the defaults. The floor of 120 applies to very small shares.
    for (int i = 0; i < opt.n_files; ++i) {
        // Writers stop after the block that reaches their size, about 10% past it.
        const size_t bytes = std::max<size_t>(120, static_cast<size_t>(0.9 * sizes[i] / sum * mean * opt.n_files));
        // A generator per file keeps its text independent of how much the other writers draw. The
        // unsigned multiplication may wrap, which is well defined.
        writer       wr{ std::mt19937(opt.seed * 7919u + static_cast<uint32_t>(i)), v, {} };
        wr.out.reserve(bytes + 256);
        file              f;
        const std::string dir = modules[i % modules.size()];
        // One draw chooses the kind. With the default share, below 0.5 is code, up to 0.6 a log,
        // up to 0.65 an experience note, and the rest are docs.
        const double      u   = std::uniform_real_distribution<double>(0, 1)(rng);
        // Matches indexes 17, 517 and so on, which makes 10 of 5000 files. Text is appended in
        // whole groups, so no multi-byte character is cut.
        if (i % 500 == 17) {
            // A note in a script the tokenizer does not index.
            while (wr.out.size() < bytes)
                wr.out += "\xe6\x96\x87\xe6\x9c\xac\xe6\xa3\x80\xe7\xb4\xa2 ";
            f.rel_path = "notes/zh_" + std::to_string(i) + ".md";
        } else if (u < opt.code_share) {
            const int         lang = static_cast<int>(rng() % 5);
            // Every path contains the file index, so two files never share a name even when their
            // module words are equal.
            const std::string stem = modules[rng() % modules.size()] + "_" + std::to_string(i);
            switch (lang) {
                case 0:
                    wr.python(bytes, modules);
                    f.rel_path = "src/" + dir + "/" + stem + ".py";
                    break;
                case 1:
                    wr.cpp(bytes, headers);
                    f.rel_path = "src/" + dir + "/" + stem + (i % 3 ? ".cpp" : ".h");
                    break;
                case 2:
                    wr.js(bytes, modules);
                    f.rel_path = "web/" + dir + "/" + stem + ".js";
                    break;
                case 3:
                    wr.php(bytes);
                    f.rel_path = "php/" + dir + "/" + stem + ".php";
                    break;
                default:
                    wr.java(bytes);
                    f.rel_path = "java/" + dir + "/" + stem + ".java";
                    break;
            }
        } else if (u < opt.code_share + 0.1) {
            wr.log(bytes);
            f.rel_path = "logs/" + dir + "_" + std::to_string(i) + ".log";
        } else if (u < opt.code_share + 0.15) {
            wr.prose(bytes);
            f.rel_path = "experiences/" + dir + "_" + std::to_string(i) + ".md";
        } else {
            wr.prose(bytes);
            f.rel_path = "docs/" + dir + "/" + dir + "_" + std::to_string(i) + (i % 2 ? ".md" : ".txt");
        }
        f.text = std::move(wr.out);
        files.push_back(std::move(f));
    }
    return files;
}

int64_t write_corpus(const std::string & dir, const options & opt, std::string & error) {
    namespace fs          = std::filesystem;
    int64_t         total = 0;
    std::error_code ec;
    for (const file & f : generate(opt)) {
        const fs::path p = fs::path(dir) / f.rel_path;
        // An existing folder makes this return false without setting ec, so the error code is
        // tested and not the result.
        fs::create_directories(p.parent_path(), ec);
        if (ec) {
            error = p.parent_path().string() + ": " + ec.message();
            return -1;
        }
        // Binary mode prevents newline translation, so the bytes on disk match the sizes added to
        // total.
        std::ofstream out(p, std::ios::binary);
        out.write(f.text.data(), static_cast<std::streamsize>(f.text.size()));
        if (!out) {
            error = p.string() + ": write failed";
            return -1;
        }
        total += static_cast<int64_t>(f.text.size());
    }
    return total;
}

std::vector<std::string> queries(const options & opt, int n) {
    const vocabulary         v = vocab(opt.seed);
    // Seeded one higher than generate(), so the queries do not replay its draws while the
    // vocabulary stays the same.
    std::mt19937             rng(opt.seed + 1);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        std::string q;
        // Each query has 1 to 6 words from indexes 20 to 3019, each followed by a space, the last
        // one too.
        const int   words = 1 + static_cast<int>(rng() % 6);
        for (int j = 0; j < words; ++j) {
            // Mostly mid-frequency words, as a person's question would use.
            q += v.words[std::min<size_t>(v.words.size() - 1, 20 + rng() % 3000)];
            q += ' ';
        }
        out.push_back(q);
    }
    return out;
}

}  // namespace corpus_gen
