// POST "/api/corpus/query" answered in process: the answer's shape, span
// mode and its window, member reading order and clamps, union order, errors.
#include <gtest/gtest.h>

#include <set>

#include "corpus_fixture.h"
#include "corpus_route.h"

using namespace corpus_test;
using nlohmann::ordered_json;

namespace {

// Gives each test its own folder and its own loaded stores, and calls the answering function
// directly, without a server or socket. Members are destroyed in reverse order, so the stores go
// before the folder object.
class CorpusRoute : public testing::Test {
  protected:
    // Both texts hold "hello" but only a.txt holds "world". The query "hello world" therefore
    // matches both and ranks a.txt first, which later tests rely on when they read results[0].
    void SetUp() override {
        write_file(dir_.path(), "a.txt", "hello world from the first file");
        write_file(dir_.path(), "sub/b.md", "another hello, without the second word");
        // Keeps the loader's summary line out of the test output. Each capture must be ended
        // before another one starts.
        testing::internal::CaptureStderr();
        load_corpus(s_.ctx, dir_.str());
        testing::internal::GetCapturedStderr();
    }

    // Passes no stop callback, so the query runs to its end. Tests that need a callback or another
    // context call answer_corpus_query themselves.
    httplib::Response ask(const std::string & body) {
        httplib::Response res;
        answer_corpus_query(&s_.ctx, body, res);
        return res;
    }

    temp_dir   dir_;
    own_stores s_;
};

// ordered_json iterates in insertion order, so comparing this list checks the order of the members
// as well as their names.
std::vector<std::string> keys(const ordered_json & o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it)
        k.push_back(it.key());
    return k;
}

}  // namespace

// Compares the raw body rather than parsed JSON, so member order and spacing are part of what is
// checked.
TEST_F(CorpusRoute, AnswerShape) {
    const httplib::Response res = ask(R"({"query":"hello world","k":5})");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    // Looked up by label, so the test holds whichever file was loaded first.
    const int32_t     a = id_of_label(s_.index, "a.txt");
    const int32_t     b = id_of_label(s_.index, "sub/b.md");
    // A k of 5 is only an upper limit: two documents match, so count is 2.
    const std::string want =
        R"({"query":"hello world","count":2,"union":false,"results":[{"chunk_id":)" + std::to_string(a) +
        R"(,"source":"a.txt","doc":"a.txt","text":"hello world from the first file"},{"chunk_id":)" +
        std::to_string(b) +
        R"(,"source":"sub/b.md","doc":"sub/b.md","text":"another hello, without the second word"}]})";
    EXPECT_EQ(res.body, want);
}

// The window size defaults to 330 and is held between 32 and 4096, so both 10 and -5 become 32.
TEST_F(CorpusRoute, SpanModeAndClamps) {
    const struct {
        const char * body;
        int          span_chars;
    } rows[] = {
        { R"({"query":"hello world","span":true})", 330 },
        { R"({"query":"hello world","span":true,"span_chars":10})", 32 },
        { R"({"query":"hello world","span":true,"span_chars":100000})", 4096 },
        { R"({"query":"hello world","span":true,"span_chars":-5})", 32 },
    };
    for (const auto & r : rows) {
        const ordered_json j = ordered_json::parse(ask(r.body).body);
        // Fatal on purpose: the next line indexes the first result, which must exist.
        ASSERT_EQ(j["count"], 2) << r.body;
        const ordered_json & first = j["results"][0];
        // In span mode the three span members take the place of "text".
        EXPECT_EQ(keys(first),
                  (std::vector<std::string>{ "chunk_id", "source", "doc", "span_start", "span_chars", "span" }));
        // This is the clamped limit, not the length of the returned span.
        EXPECT_EQ(first["span_chars"], r.span_chars);
        EXPECT_EQ(first["span_start"], 0);
        // The text is 31 bytes, shorter than the smallest window of 32, so each row gets it whole.
        EXPECT_EQ(first["span"], std::string("hello world from the first file").substr(0, r.span_chars));
    }
}

TEST(CorpusSpan, Window) {
    // The word HELLO starts at offset 400, after 399 letters and a space. Queries spell it "Hello"
    // or "hello", so these cases also need matching that ignores case.
    const std::string text = std::string(399, 'x') + " HELLO there " + std::string(600, 'y');
    // Only "hello" has three bytes or more; lead 330 / 4 = 82.
    EXPECT_EQ(span_window_start("an Hello of", text, 330), 318u);
    // A quarter of 4096 is 1024, but the lead stops at 120, giving 400 - 120 = 280.
    EXPECT_EQ(span_window_start("an hello of", text, 4096), 280u);  // lead 120
    EXPECT_EQ(span_window_start("an hello of", text, 479), 281u);   // lead 119
    EXPECT_EQ(span_window_start("an of", text, 330), 0u);           // no word long enough
    EXPECT_EQ(span_window_start("absent words", text, 330), 0u);
    // The tab separates words too. "there" comes first in the query but sits at 406, so "hello" at
    // 400 decides: 400 - 82 = 318.
    EXPECT_EQ(span_window_start("there\thello", text, 330), 318u);  // the smallest position wins
    // The hit is at offset 0; taking 82 off an unsigned position would wrap, so the start stays at
    // 0.
    EXPECT_EQ(span_window_start("xxx", text, 330), 0u);             // hit within the lead
}

TEST_F(CorpusRoute, SpanWindowOfADocument) {
    write_file(dir_.path(), "c.txt", std::string(399, 'q') + " zebra " + std::string(700, 'w'));
    // Fresh stores, because s_ was filled before c.txt existed and loading a folder again into the
    // same stores adds its documents a second time.
    own_stores t;
    testing::internal::CaptureStderr();
    load_corpus(t.ctx, dir_.str());
    testing::internal::GetCapturedStderr();
    httplib::Response res;
    answer_corpus_query(&t.ctx, R"({"query":"an zebra of","span":true})", res);
    const ordered_json j = ordered_json::parse(res.body);
    ASSERT_EQ(j["count"], 1);
    EXPECT_EQ(j["results"][0]["span_start"], 318);
    const std::string span = j["results"][0]["span"];
    EXPECT_EQ(span.size(), 330u);
    // The space before "zebra" is at offset 399 and the window starts at 318, so it lands at 399 -
    // 318 = 81.
    EXPECT_EQ(span.substr(81, 7), " zebra ");
}

// Members are read in the order query, k, span, union, span_chars. The first one of a wrong type
// ends the reading: earlier values stay and later ones keep their defaults. With "k":"5", the
// valid span, union and span_chars after it are ignored.
TEST(CorpusQueryRead, OrderDefaultsAndClamps) {
    const struct {
        const char * body;
        const char * query;
        // Fractions are cut off, so 2.9 gives 2, and the result is held between 1 and 1000. The
        // value 18446744073709551615 must give 1000; narrowed to a signed integer first it would
        // become -1 and end up as 1.
        int          k;
        // The trailing underscore is needed because union is a C++ keyword.
        bool         span, union_;
        int          span_chars;
    } rows[] = {
        { R"({"query":"q"})", "q", 50, false, false, 330 },
        { R"({"query":"q","k":"5","span":true,"union":true,"span_chars":40})", "q", 50, false, false, 330 },
        { R"({"query":"q","k":5,"span":"yes","union":true})", "q", 5, false, false, 330 },
        { R"({"query":"q","k":5,"span":true,"union":true,"span_chars":"9"})", "q", 5, true, true, 330 },
        { R"({"query":5,"k":7})", "", 50, false, false, 330 },
        { R"({"query":null})", "", 50, false, false, 330 },
        { R"(not json)", "", 50, false, false, 330 },
        { R"(["query","q"])", "", 50, false, false, 330 },
        { R"({"query":"q","k":0})", "q", 1, false, false, 330 },
        { R"({"query":"q","k":-3})", "q", 1, false, false, 330 },
        { R"({"query":"q","k":5000})", "q", 1000, false, false, 330 },
        { R"({"query":"q","k":2.9})", "q", 2, false, false, 330 },
        { R"({"query":"q","k":true})", "q", 1, false, false, 330 },
        { R"({"query":"q","k":1e30})", "q", 1000, false, false, 330 },
        { R"({"query":"q","k":18446744073709551615})", "q", 1000, false, false, 330 },
        { R"({"query":"q","span_chars":10})", "q", 50, false, false, 32 },
        { R"({"query":"q","span_chars":100000})", "q", 50, false, false, 4096 },
        { R"({"query":"q","span_chars":-5})", "q", 50, false, false, 32 },
    };
    for (const auto & r : rows) {
        // Text that is not JSON, or is an array, gives the defaults with an empty query instead of
        // an exception.
        const corpus_query_request q = read_corpus_query(r.body);
        EXPECT_EQ(q.query, r.query) << r.body;
        EXPECT_EQ(q.k, r.k) << r.body;
        EXPECT_EQ(q.span, r.span) << r.body;
        EXPECT_EQ(q.union_, r.union_) << r.body;
        EXPECT_EQ(q.span_chars, r.span_chars) << r.body;
    }
}

TEST_F(CorpusRoute, Errors) {
    // All four bodies read as an empty query, so they share one answer.
    for (const char * body : { R"({"query":""})", "{}", "not json", R"({"query":7})" }) {
        const httplib::Response res = ask(body);
        EXPECT_EQ(res.status, 400) << body;
        EXPECT_EQ(res.body, R"({"error":"missing 'query'"})") << body;
    }
    // The x delimiter is needed because the message itself contains )" after DIR, which would end
    // a plain raw string early.
    const std::string no_corpus = R"x({"error":"no corpus loaded (start with --corpus-dir DIR)"})x";
    httplib::Response res;
    answer_corpus_query(nullptr, R"({"query":"hello"})", res);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, no_corpus);
    own_stores       empty;
    intelligence_ctx unloaded;
    // One context has stores without documents, the other has no stores at all; both count as no
    // corpus. The body would earn a 400 on a loaded corpus, so the 503 shows that the corpus is
    // checked before the query.
    for (const intelligence_ctx * ctx : { &empty.ctx, &unloaded }) {
        httplib::Response r2;
        answer_corpus_query(ctx, "not json", r2);
        EXPECT_EQ(r2.status, 503);
        EXPECT_EQ(r2.body, no_corpus);
    }
    // Finding nothing is not an error: the answer is 200 with an empty results array.
    const httplib::Response none = ask(R"({"query":"zzzz"})");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, R"({"query":"zzzz","count":0,"union":false,"results":[]})");
}

TEST_F(CorpusRoute, KAndUnion) {
    // Both files hold "hello", so a count of 1 shows that k was raised to 1 and then applied.
    EXPECT_EQ(ordered_json::parse(ask(R"({"query":"hello","k":0})").body)["count"], 1);
    EXPECT_EQ(ordered_json::parse(ask(R"({"query":"hello","k":-4})").body)["count"], 1);

    const ordered_json plain = ordered_json::parse(ask(R"({"query":"hello world","k":1})").body);
    const ordered_json both  = ordered_json::parse(ask(R"({"query":"hello world","k":1,"union":true})").body);
    EXPECT_EQ(both["union"], true);
    ASSERT_GE(both["results"].size(), 1u);
    // Union may add results, but the best plain hit must stay first.
    EXPECT_EQ(both["results"][0], plain["results"][0]);
    EXPECT_EQ(both["count"], both["results"].size());
    std::set<int> ids;
    for (const auto & r : both["results"])
        EXPECT_TRUE(ids.insert(r["chunk_id"].get<int>()).second);
}

TEST_F(CorpusRoute, InvalidUtf8IsReplaced) {
    // The byte 0xE9 followed by a space is not valid UTF-8. By default nlohmann's dump throws on
    // such text, so the answer has to be written with replacement.
    write_file(dir_.path(), "latin1.txt", "caf\xe9 latin words");
    own_stores t;
    testing::internal::CaptureStderr();
    load_corpus(t.ctx, dir_.str());
    testing::internal::GetCapturedStderr();
    httplib::Response res;
    answer_corpus_query(&t.ctx, R"({"query":"latin"})", res);
    EXPECT_EQ(res.status, 200);
    // The bytes EF BF BD are U+FFFD, the replacement character; the text around it is unchanged.
    EXPECT_NE(res.body.find("caf\xef\xbf\xbd latin words"), std::string::npos) << res.body;
}

// A query whose client is gone, or that meets shutdown, stops between
// documents and inside a window's search, and answers 503.
TEST_F(CorpusRoute, StoppedQueryAnswers503) {
    for (const char * body : { R"({"query":"hello world"})", R"({"query":"hello world","span":true})" }) {
        httplib::Response res;
        // The callback says stop at its first call, so both modes must give the error body alone,
        // with no partial results.
        answer_corpus_query(&s_.ctx, body, res, [] { return true; });
        EXPECT_EQ(res.status, 503) << body;
        EXPECT_EQ(res.body, R"({"error":"query stopped: the client left or the server is shutting down"})");
    }
    // Asked, and told to go on: the usual answer.
    int               asked = 0;
    httplib::Response res;
    answer_corpus_query(&s_.ctx, R"({"query":"hello world","span":true})", res, [&] {
        ++asked;
        return false;
    });
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(asked, 2);  // once before each of the two documents
}

// A document longer than the pieces it is read in: a word that crosses from
// one MiB to the next is found, and the window is read from the right place.
TEST(CorpusSpan, WindowAcrossPieces) {
    temp_dir          d;
    // The space is 3 bytes before the piece boundary, which puts "ZE" at the end of the first
    // piece and "BRA" at the start of the next.
    const std::string head(span_poll_bytes - 3, 'q');
    write_file(d.path(), "long.txt", head + " ZEBRA stripes " + std::string(span_poll_bytes, 'w'));
    own_stores s;
    testing::internal::CaptureStderr();
    load_corpus(s.ctx, d.str());
    testing::internal::GetCapturedStderr();
    httplib::Response res;
    answer_corpus_query(&s.ctx, R"({"query":"an zebra stripes","span":true,"span_chars":40})", res);
    ASSERT_EQ(res.status, 200) << res.body;
    const ordered_json j = ordered_json::parse(res.body);
    ASSERT_EQ(j["count"], 1);
    EXPECT_EQ(j["results"][0]["span_start"], head.size() + 1 - 10);  // lead 40 / 4
    // Ten bytes of lead are 9 q and the space. The count is 9 + 15 + 16 = 40, the full window.
    EXPECT_EQ(j["results"][0]["span"], std::string(9, 'q') + " ZEBRA stripes " + std::string(16, 'w'));
}
