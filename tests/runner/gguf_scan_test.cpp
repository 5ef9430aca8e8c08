// The streaming key look-up that `list` uses for its QUANT column.
#include "gguf_builder.h"
#include "gguf_scan.h"
#include "info_cmds.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Each row writes a header and asks quant_label for its name. A value without a name of its own is
// shown as Q and the number (10 gives "Q10"). A missing key, another integer width, an array or a
// key that merely begins the same gives "?".
TEST(GgufScan, FindsTheKeyWhereverItStands) {
    temp_dir dir;
    struct row {
        const char *                        what;
        std::function<void(gguf_builder &)> fill;
        std::string                         label;
    };
    const std::vector<row> rows = {
        { "first key", [](gguf_builder & b) { b.u32("general.file_type", 15); }, "Q4_K_M" },
        { "after strings and arrays",
          [](gguf_builder & b) {
              // To reach the key, the scan has to step over entries of different sizes: strings,
              // number and string arrays (one element empty), an f64 and a bool. One wrong step
              // would put every later read out of place.
              const char * toks[]= { "a", "bc", "", "def" };
              b.str("general.architecture", "llama").arr_u32("x.list", { 1, 2, 3 });
              gguf_builder::raw(b, [&](gguf_context * g) {
                  gguf_set_arr_str(g, "tokenizer.ggml.tokens", toks, 4);
                  gguf_set_val_f64(g, "x.f64", 1.5);
                  gguf_set_val_bool(g, "x.flag", true);
              });
              b.u32("general.file_type", 7).tensor("t.weight", { 32 });
          },
          "Q8_0" },
        { "another value", [](gguf_builder & b) { b.u32("general.file_type", 10); }, "Q10" },
        { "zero", [](gguf_builder & b) { b.u32("general.file_type", 0); }, "F32" },
        { "absent", [](gguf_builder & b) { b.str("general.architecture", "llama"); }, "?" },
        { "a u64", [](gguf_builder & b) { b.u64("general.file_type", 15); }, "?" },
        { "an array", [](gguf_builder & b) { b.arr_u32("general.file_type", { 15 }); }, "?" },
        { "a longer key of the same start", [](gguf_builder & b) { b.u32("general.file_type_x", 15); }, "?" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        gguf_builder b;
        r.fill(b);
        // The rows share one file name, so a failed write has to stop the test; otherwise the
        // previous row's file would be scanned.
        ASSERT_TRUE(b.write(dir / "m.gguf"));
        EXPECT_EQ(quant_label(dir / "m.gguf"), r.label);
    }
}

TEST(GgufScan, NotAGgufFile) {
    temp_dir     dir;
    gguf_builder b;
    b.str("general.architecture", "llama").u32("general.file_type", 15);
    ASSERT_TRUE(b.write(dir / "m.gguf"));
    // The damaged copies are made from these bytes. In the cut one, 17 is the length of
    // "general.file_type", so the key and its type can still be read and only the value is
    // incomplete.
    const std::string whole = read_text(dir / "m.gguf");

    std::string v1 = whole;
    // The version follows the four signature bytes with its low byte first, so changing byte 4 is
    // enough.
    v1[4]          = 1;  // version 1 is no longer read
    write_text(dir / "v1.gguf", v1);
    // cut inside the value: key, 4 bytes of type, 2 of the 4 value bytes
    write_text(dir / "cut.gguf", whole.substr(0, whole.find("general.file_type") + 17 + 4 + 2));
    ASSERT_TRUE(write_junk_file(dir / "junk.gguf", 100));
    write_text(dir / "empty.gguf", "");
    uint32_t v = 0;
    for (const char * f : { "v1.gguf", "cut.gguf", "junk.gguf", "empty.gguf", "missing.gguf" }) {
        EXPECT_FALSE(gguf_scan_u32(dir / f, "general.file_type", &v)) << f;
    }
    // The undamaged file is scanned last, which shows that the refusals above come from the damage
    // and not from the key.
    EXPECT_TRUE(gguf_scan_u32(dir / "m.gguf", "general.file_type", &v));
    EXPECT_EQ(v, 15u);
}
