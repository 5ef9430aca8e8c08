// Think-tag splitting: markers split across pieces, hold-back of a partial
// closing tag, the detect limit, channel blocks and the end of a stream.
#include "chat_test_util.h"
#include "think_split.h"

#include <gtest/gtest.h>

using namespace chat_test;

namespace {

// One row of the table: the pieces fed in, and the events expected so far after each of them. In
// the summaries "R:" marks reasoning and "C:" marks content.
struct split_case {
    const char *             name;
    bool                     starts_in_think;
    std::vector<std::string> pieces;
    // What is sent after each piece (summaries, cumulative), then after finish.
    std::vector<std::vector<std::string>> after_piece;
    std::vector<std::string>              after_finish;
};

// Feeds the pieces one at a time and compares everything sent so far after each. This catches text
// that is sent too early or held too long, which a check at the end alone would miss.
void run_case(const split_case & c) {
    capture_sink  sink;
    stream_writer w;
    w.sink            = sink.fn();
    // The second argument switches splitting off when true, and the third says that the prompt has
    // already opened a think block.
    think_splitter sp = make_think_splitter(w, false, c.starts_in_think);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
        split_think_segments(sp, c.pieces[i]);
        // A row may list fewer states than pieces. The later pieces are then covered only by the
        // check after finish.
        if (i < c.after_piece.size()) {
            EXPECT_EQ(summarize(sink.events), c.after_piece[i]) << c.name << ", piece " << i;
        }
    }
    finish_think_splitter(sp);
    EXPECT_EQ(summarize(sink.events), c.after_finish) << c.name << ", finish";
    // Finishing twice must send nothing more: a held tail such as "</thi" goes out once.
    finish_think_splitter(sp);
    EXPECT_EQ(summarize(sink.events), c.after_finish) << c.name << ", second finish";
}

using V = std::vector<std::string>;

}  // namespace

TEST(ThinkSplit, TableOfPieceSequences) {
    // Three hundred blanks and "<th" together exceed the detect limit. The splitter then stops
    // waiting for an opening tag, drops the leading blanks and sends "<th" as content, where "<th"
    // without the blanks would be held.
    const std::string             blanks(300, ' ');
    // As an example, "<think>abc</th" sends "abc" and holds "</th", since that may become the
    // closing tag. "ink>\n\nword" completes the tag, so the held bytes vanish, the two line feeds
    // are dropped and "word" is content. If "ey" follows instead, the tag is ruled out and
    // "</they" is sent as reasoning. An opening tag counts only before the first visible content.
    const std::vector<split_case> cases = {
        { "opening split across pieces", false, { "<th", "ink>word" }, { V{}, V{ "R:word" } }, V{ "R:word" } },
        { "line feeds before the opening are never sent",
          false,
          { "\n\n", "<think>", "abc" },
          { V{}, V{}, V{ "R:abc" } },
          V{ "R:abc" } },
        { "closing tag split: reasoning first, content without line feeds",
          false,
          { "<think>abc</th", "ink>\n\nword" },
          { V{ "R:abc" }, V{ "R:abc", "C:word" } },
          V{ "R:abc", "C:word" } },
        { "closing tag at the end of a piece: the next piece's line feeds go too",
          false,
          { "<think>abc</think>", "\n\nword" },
          { V{ "R:abc" }, V{ "R:abc", "C:word" } },
          V{ "R:abc", "C:word" } },
        { "blanks that begin the content wait for a visible character, later ones stay",
          false,
          { " ", "\n", " hello", " world " },
          { V{}, V{}, V{ "C:hello" }, V{ "C:hello", "C: world " } },
          V{ "C:hello", "C: world " } },
        { "a letter first is content at once",
          false,
          { "hello", " <think>x" },
          { V{ "C:hello" }, V{ "C:hello", "C: <think>x" } },
          V{ "C:hello", "C: <think>x" } },
        { "lone < waits, then a tag that opens nothing",
          false,
          { "<", "div>" },
          { V{}, V{ "C:<div>" } },
          V{ "C:<div>" } },
        { "detect limit passed", false, { blanks + "<th" }, { V{ "C:<th" } }, V{ "C:<th" } },
        { "prompt left the block open",
          true,
          { "word", "</think>", "other" },
          { V{ "R:word" }, V{ "R:word" }, V{ "R:word", "C:other" } },
          V{ "R:word", "C:other" } },
        { "never closed: held partial tag sent as reasoning at the end",
          true,
          { "abc</thi" },
          { V{ "R:abc" } },
          V{ "R:abc", "R:</thi" } },
        { "partial closing tag that turns out to be text",
          true,
          { "a</th", "ey" },
          { V{ "R:a" }, V{ "R:a", "R:</they" } },
          V{ "R:a", "R:</they" } },
        { "channel block held until its closing marker",
          false,
          { "<|channel>", "thought text", "<channel|>", "answer" },
          { V{}, V{}, V{}, V{ "C:answer" } },
          V{ "C:answer" } },
        { "channel block closed by </think> with the answer in the same piece",
          false,
          { "<|thought", " hmm</think>\n the answer" },
          { V{}, V{ "C:the answer" } },
          V{ "C:the answer" } },
        { "channel block never closed: stripped at the end",
          false,
          { "<|channel>analysis<|message|>text" },
          { V{} },
          V{ "C:analysistext" } },
        { "blanks only: sent as nothing", false, { "  \n" }, { V{} }, V{} },
    };
    for (const split_case & c : cases) {
        run_case(c);
    }
}

// A channel block is held back whole while its closing marker is awaited, so its size needs a
// bound. This test stands exactly on the bound and then steps over it.
TEST(ThinkSplit, LongChannelBlockIsGivenUpAsContent) {
    capture_sink  sink;
    stream_writer w;
    w.sink            = sink.fn();
    think_splitter sp = make_think_splitter(w, false, false);
    split_think_segments(sp, "<|channel>");
    // "<|channel>" is 10 bytes and the pieces add 3 * 4096 + 4086 = 16374, which gives 16384 held
    // bytes.
    for (size_t n : { 4096, 4096, 4096, 4086 }) {
        split_think_segments(sp, std::string(n, 'x'));  // 16384 bytes in all: not over the limit
    }
    EXPECT_TRUE(sink.events.empty());
    // These 12 bytes bring the block to 16396. The held text is released as a single content
    // event, with both markers cut out.
    split_think_segments(sp, "<|message|>y");  // over the limit: given up, markers removed
    split_think_segments(sp, "after");
    const V got = summarize(sink.events);
    // The size is asserted first because the next lines index into the vector.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "C:" + std::string(16374, 'x') + "y");
    // Once the block is given up, later text is passed on directly as an event of its own.
    EXPECT_EQ(got[1], "C:after");
}

TEST(ThinkSplit, SwitchedOffSendsMarkersAsContent) {
    capture_sink  sink;
    stream_writer w;
    w.sink            = sink.fn();
    // Both flags are true: being switched off wins over a block left open by the prompt, so "a" is
    // not reasoning and the tags stay in the text.
    think_splitter sp = make_think_splitter(w, true, true);
    split_think_segments(sp, "<think>a</think>b");
    finish_think_splitter(sp);
    EXPECT_EQ(summarize(sink.events), V{ "C:<think>a</think>b" });
}

TEST(ThinkSplit, ReasoningPiecesAreSentAsTheyComeWithoutWaitingForTheClose) {
    // Each piece of a long block is sent at once (apart from a possible
    // partial tag), so nothing is sent twice and nothing waits for the end.
    capture_sink  sink;
    stream_writer w;
    w.sink            = sink.fn();
    think_splitter sp = make_think_splitter(w, false, false);
    split_think_segments(sp, "<think>");
    std::string all;
    for (int i = 0; i < 50; ++i) {
        // Each piece ends in "<", which may begin "</think>" and is therefore held. "step 0 <"
        // sends "step 0 ", and the next piece sends "<step 1 ".
        const std::string piece = "step " + std::to_string(i) + " <";
        all += piece;
        split_think_segments(sp, piece);
    }
    // The last held "<" joins these bytes to form the closing tag, so it belongs to the tag and
    // not to the reasoning.
    split_think_segments(sp, "/think>done");
    std::string reasoning;
    for (const std::string & s : summarize(sink.events)) {
        if (s.rfind("R:", 0) == 0) {
            reasoning += s.substr(2);
        }
    }
    // Everything fed in except that final "<" must arrive exactly once and in order, however the
    // events are cut.
    EXPECT_EQ(reasoning, all.substr(0, all.size() - 1));
    EXPECT_EQ(summarize(sink.events).back(), "C:done");
}
