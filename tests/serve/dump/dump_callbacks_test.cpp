// The dump callbacks on tensors made here: what they ask for, what they skip
// and the records they write.
#include "dump_record_reader.h"
#include "tensor_dump.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Tensors in a host buffer, as the scheduler hands them to the callback.
class tensors {
  public:
    tensors() {
        // The third field is no_alloc: the context holds only tensor headers, with room for 64 of
        // them, and the data comes later from allocate().
        ggml_init_params p = { 64 * ggml_tensor_overhead(), nullptr, true };
        ctx_               = ggml_init(p);
    }
    ~tensors() {
        // Tests that only ask never call allocate(), so buf_ may still be null here.
        if (buf_) {
            ggml_backend_buffer_free(buf_);
        }
        ggml_free(ctx_);
    }

    ggml_tensor * add(const char * name, ggml_type type, int64_t ne0, int64_t ne1 = 1) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx_, type, ne0, ne1);
        ggml_set_name(t, name);
        return t;
    }
    // Allocates every tensor added so far; F32 tensors get 0.5 * index, I32
    // tensors their index.
    void allocate() {
        // Call this once, after the last add(): a tensor added later gets no data, and buf_ has
        // room for a single buffer.
        buf_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, ggml_backend_cpu_buffer_type());
        for (ggml_tensor * t = ggml_get_first_tensor(ctx_); t; t = ggml_get_next_tensor(ctx_, t)) {
            const int64_t n = ggml_nelements(t);
            if (t->type == GGML_TYPE_F32) {
                std::vector<float> v(n);
                for (int64_t i = 0; i < n; ++i) {
                    // Exact in float, since the largest index used here, 4,200,000, is below 2^24;
                    // that lets the tests compare values with EXPECT_EQ.
                    v[i] = 0.5f * (float) i;
                }
                ggml_backend_tensor_set(t, v.data(), 0, n * sizeof(float));
            } else if (t->type == GGML_TYPE_I32) {
                // Other types, such as F16, keep unset contents; the tests expect no output for
                // them, so their values do not matter.
                std::vector<int32_t> v(n);
                for (int64_t i = 0; i < n; ++i) {
                    v[i] = (int32_t) i;
                }
                ggml_backend_tensor_set(t, v.data(), 0, n * sizeof(int32_t));
            }
        }
    }

  private:
    ggml_context *        ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
};

// Runs the callback as the scheduler does: asks, and hands over what it wanted.
void evaluate(ggml_backend_sched_eval_callback cb, ggml_tensor * t) {
    // With ask set, the callback only says whether it wants the tensor's data. On the second call
    // a false would tell the scheduler to stop the graph, so true is required whether or not a
    // record gets written.
    if (cb(t, true, nullptr)) {
        EXPECT_TRUE(cb(t, false, nullptr));
    }
}

env_rules::lookup_fn env_table(std::map<std::string, std::string> m) {
    // The closure owns the map, so the returned pointer stays valid only as long as that closure
    // does. A name not in the table gives null, as getenv does for an unset variable.
    return [m = std::move(m)](const char * name) -> const char * {
        auto it = m.find(name);
        return it == m.end() ? nullptr : it->second.c_str();
    };
}

class DumpFiles : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantrel-dump-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The dump files are state of the whole process and an open is tried only once, so each
        // test first closes what an earlier one left. Without this a later open would not try its
        // own path, and steps would not begin at 0.
        quellix::close_tensor_dumps();
    }
    void TearDown() override {
        quellix::close_tensor_dumps();
        // With an error_code a failed removal is ignored instead of throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const char * name) const { return (dir_ / name).string(); }
    fs::path    dir_;
};

}  // namespace

TEST(DumpLayer, NumberAfterTheLastDash) {
    EXPECT_EQ(quellix::dump_layer_of("ffn_out-7"), 7);
    // The last dash counts, not the first. Names without a number after it give 0, so a record's
    // layer 0 can also mean that the name has no layer.
    EXPECT_EQ(quellix::dump_layer_of("a-b-12"), 12);
    EXPECT_EQ(quellix::dump_layer_of("result_output"), 0);
    EXPECT_EQ(quellix::dump_layer_of("x-"), 0);
    EXPECT_EQ(quellix::dump_layer_of("x-y"), 0);
}

TEST(DumpAsk, EachCallbackWantsItsTensors) {
    tensors ts;
    struct row {
        const char * name;
        bool         ref, patch, route;
    };
    // The columns are the expected answers when asked. A bare l_out is refused although l_out-3 is
    // wanted, and ffn_moe_weights_sum shows that the route match takes more than the
    // ffn_moe_weights prefix.
    const row rows[] = {
        { "ffn_out-3", true, true, false },
        { "result_output", false, true, false },
        { "l_out-3", true, false, false },
        { "l_out", false, false, false },
        { "inp_embd", true, false, false },
        { "attn_norm-0", true, false, false },
        { "ffn_moe_topk-1", false, false, true },
        { "ffn_moe_weights_norm-1", false, false, true },
        { "ffn_moe_weights_sum-1", false, false, false },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // The tensors have no data and no dump is opened here, so the answer cannot depend on
        // either. The route callback even wants an F32 ffn_moe_topk; RouteRecords shows that such
        // a tensor is then not written.
        ggml_tensor * t = ts.add(r.name, GGML_TYPE_F32, 4);
        EXPECT_EQ(quellix::ref_dump_eval_callback(t, true, nullptr), r.ref);
        EXPECT_EQ(quellix::patch_dump_eval_callback(t, true, nullptr), r.patch);
        EXPECT_EQ(quellix::route_dump_eval_callback(t, true, nullptr), r.route);
    }
}

TEST_F(DumpFiles, PatchRecords) {
    ASSERT_TRUE(quellix::open_patch_dump(path("patch.bin").c_str()));
    tensors       ts;
    ggml_tensor * ffn      = ts.add("ffn_out-7", GGML_TYPE_F32, 4096);
    ggml_tensor * longname = ts.add("blk.12.a_long_name_ffn_out-12", GGML_TYPE_F32, 3);
    ggml_tensor * prompt   = ts.add("ffn_out-1", GGML_TYPE_F32, 8, 3);  // several rows: a prompt batch
    ggml_tensor * half     = ts.add("ffn_out-2", GGML_TYPE_F16, 8);
    ggml_tensor * result   = ts.add("result_output", GGML_TYPE_F32, 5);
    ts.allocate();

    evaluate(quellix::patch_dump_eval_callback, ffn);
    evaluate(quellix::patch_dump_eval_callback, longname);
    evaluate(quellix::patch_dump_eval_callback, prompt);
    evaluate(quellix::patch_dump_eval_callback, half);
    // Each result_output raises the step before its own record is written, so the first one
    // carries 1. Steps from 4 on are not written, which leaves three records of the five.
    for (int i = 0; i < 5; ++i) {
        evaluate(quellix::patch_dump_eval_callback, result);
    }
    evaluate(quellix::patch_dump_eval_callback, ffn);  // step 5 by now: not written

    // A record is a 36-byte header and 4 bytes per value: 16420 + 48 + 3 * 56 = 16636. The
    // several-row and F16 tensors add nothing.
    EXPECT_EQ(fs::file_size(path("patch.bin")), (36 + 4 * 4096) + (36 + 4 * 3) + 3 * (36 + 4 * 5));
    std::vector<dump_test::patch_record> recs;
    ASSERT_TRUE(dump_test::read_patch(path("patch.bin"), recs));
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].name, "ffn_out-7");
    EXPECT_EQ(recs[0].layer, 7);
    EXPECT_EQ(recs[0].count, 4096);
    EXPECT_EQ(recs[0].step, 0);
    EXPECT_EQ(recs[0].values[4095], 0.5f * 4095);
    EXPECT_EQ(recs[1].name, "blk.12.a_long_name_ffn_");  // 23 characters
    EXPECT_TRUE(recs[1].name_terminated);
    // The layer comes from the full name: the stored 23 characters have lost the "-12" and would
    // give 0.
    EXPECT_EQ(recs[1].layer, 12);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[2 + i].name, "result_output");
        EXPECT_EQ(recs[2 + i].layer, 0);
        EXPECT_EQ(recs[2 + i].step, i + 1);
        EXPECT_EQ(recs[2 + i].values, (std::vector<float>{ 0.0f, 0.5f, 1.0f, 1.5f, 2.0f }));
    }
}

TEST_F(DumpFiles, RouteRecords) {
    ASSERT_TRUE(quellix::open_route_dump(path("route.bin").c_str()));
    tensors       ts;
    ggml_tensor * ids     = ts.add("ffn_moe_topk-3", GGML_TYPE_I32, 2);
    ggml_tensor * weights = ts.add("ffn_moe_weights_norm-3", GGML_TYPE_F32, 2);
    // Ids must be I32 and weights F32; this tensor and the next have the other's type and leave no
    // record.
    ggml_tensor * f32_ids = ts.add("ffn_moe_topk-4", GGML_TYPE_F32, 2);
    ggml_tensor * i32_w   = ts.add("ffn_moe_weights_norm-4", GGML_TYPE_I32, 2);
    ggml_tensor * prompt  = ts.add("ffn_moe_topk-5", GGML_TYPE_I32, 2, 4);
    ggml_tensor * grid    = ts.add("ids-grid", GGML_TYPE_I32, 2, 4);  // ids 0..7
    ts.allocate();
    // A single row with a stride: the grid's first column, transposed.
    ggml_init_params p    = { 4 * ggml_tensor_overhead(), nullptr, true };
    ggml_context *   vctx = ggml_init(p);
    // The column is 1 x 4 with 8 bytes from one row to the next; transposed, it is one row of four
    // whose elements lie 8 bytes apart. It is made after allocate(), so that grid already has the
    // data it points into.
    ggml_tensor *    col  = ggml_view_2d(vctx, grid, 1, 4, grid->nb[1], 0);
    ggml_tensor *    view = ggml_transpose(vctx, col);
    ggml_set_name(view, "ffn_moe_topk-7");
    // These two hold the case in place: one row, so that it is written, and elements that are not
    // adjacent.
    ASSERT_EQ(view->ne[1], 1);
    ASSERT_NE(view->nb[0], sizeof(int32_t));

    for (ggml_tensor * t : { ids, weights, f32_ids, i32_w, prompt, view }) {
        evaluate(quellix::route_dump_eval_callback, t);
    }
    ggml_free(vctx);

    // Three records, each a 9-byte header and 4 bytes per value, for 2, 2 and 4 values: 27 + 32 =
    // 59 bytes.
    EXPECT_EQ(fs::file_size(path("route.bin")), 3 * 9 + 4 * (2 + 2 + 4));
    std::vector<dump_test::route_record> recs;
    ASSERT_TRUE(dump_test::read_route(path("route.bin"), recs));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].kind, 'i');
    EXPECT_EQ(recs[0].layer, 3);
    EXPECT_EQ(recs[0].count, 2);
    EXPECT_EQ(recs[0].ids, (std::vector<int32_t>{ 0, 1 }));
    EXPECT_EQ(recs[1].kind, 'w');
    EXPECT_EQ(recs[1].weights, (std::vector<float>{ 0.0f, 0.5f }));
    EXPECT_EQ(recs[2].layer, 7);
    // Copying 16 adjacent bytes would give 0, 1, 2, 3; the stride has to be followed.
    EXPECT_EQ(recs[2].ids, (std::vector<int32_t>{ 0, 2, 4, 6 }));
}

TEST_F(DumpFiles, NothingWrittenWithoutAFile) {
    tensors       ts;
    ggml_tensor * ffn = ts.add("ffn_out-1", GGML_TYPE_F32, 4);
    ggml_tensor * ids = ts.add("ffn_moe_topk-1", GGML_TYPE_I32, 2);
    ts.allocate();
    // The parent directory does not exist, so the open fails; the callbacks must still return true
    // for what they want.
    EXPECT_FALSE(quellix::open_patch_dump((dir_ / "missing" / "patch.bin").c_str()));
    evaluate(quellix::patch_dump_eval_callback, ffn);
    evaluate(quellix::route_dump_eval_callback, ids);
    // Opened once per process: a later path is not tried.
    EXPECT_FALSE(quellix::open_patch_dump(path("patch.bin").c_str()));
    EXPECT_FALSE(fs::exists(path("patch.bin")));
}

TEST(DumpRef, SummaryLines) {
    tensors       ts;
    ggml_tensor * embd  = ts.add("inp_embd", GGML_TYPE_F32, 3);
    // A tensor with fewer than three values has the absent ones printed as 0.
    ggml_tensor * one   = ts.add("ffn_inp-2", GGML_TYPE_F32, 1);
    ggml_tensor * half  = ts.add("ffn_out-2", GGML_TYPE_F16, 8);
    // One element over the limit, so it gets no line; the 4,200,000 of l_out-8 still do.
    ggml_tensor * huge  = ts.add("l_out-9", GGML_TYPE_F32, 4200001);
    ggml_tensor * limit = ts.add("l_out-8", GGML_TYPE_F32, 4200000);
    ts.allocate();
    // Replaces the values from allocate(): l2 is sqrt(9 + 16) = 5, and maxabs is 4 because the
    // sign of -4 is dropped.
    float v[3] = { 3.0f, -4.0f, 0.0f };
    ggml_backend_tensor_set(embd, v, 0, sizeof(v));

    testing::internal::CaptureStderr();
    for (ggml_tensor * t : { embd, one, half, huge }) {
        evaluate(quellix::ref_dump_eval_callback, t);
    }
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[REF] inp_embd                   ne=3 l2=5 maxabs=4 [0]=3 [1]=-4 [2]=0\n"
                   "[REF] ffn_inp-2                  ne=1 l2=0 maxabs=0 [0]=0 [1]=0 [2]=0\n");

    testing::internal::CaptureStderr();
    evaluate(quellix::ref_dump_eval_callback, limit);
    // rfind with position 0 tests for a prefix, which leaves the norms of the large tensor
    // unchecked.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[REF] l_out-8                    ne=4200000 ", 0), 0u);
}

TEST_F(DumpFiles, SelectionBySwitches) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(quellix::select_dump_callback(env_table({})), nullptr);
    EXPECT_EQ(quellix::select_dump_callback(env_table({ { "ORVEX_REF_DUMP", "" } })), &quellix::ref_dump_eval_callback);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    // With all three set, the route callback is the one returned, yet the patch file is opened and
    // announced too, ahead of the route file.
    const auto cb = quellix::select_dump_callback(env_table(
        { { "ORVEX_REF_DUMP", "1" }, { "ORVEX_PATCH_DUMP", path("p.bin") }, { "ORVEX_ROUTE_DUMP", path("r.bin") } }));
    EXPECT_EQ(cb, &quellix::route_dump_eval_callback);
    EXPECT_TRUE(fs::exists(path("p.bin")));
    EXPECT_TRUE(fs::exists(path("r.bin")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[serve] ORVEX_PATCH_DUMP active \u2192 " + path("p.bin") +
                                                          " (first 4 decode steps)\n" +
                                                          "[serve] ORVEX_ROUTE_DUMP active -> " + path("r.bin") +
                                                          " (ffn_moe_topk + weights, all decode tokens)\n");
}

TEST(DumpVisitor, ReturnsItsFirstArgument) {
    int marker = 0;
    EXPECT_EQ(quellix::noop_tensor_visitor(&marker, "x", nullptr), &marker);
}
