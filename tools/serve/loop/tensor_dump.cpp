/*
 * Observes tensors while the model computes and writes them out as text summaries or binary
 * records. Start-up calls select_dump_callback, which opens the requested files and returns one
 * callback. That callback first answers whether a tensor is wanted, then receives it with its
 * data, copies it to the host through read_elements and emits a line or a record. The file
 * handles, opened flags and step counter are plain globals without a lock, so opening, decoding
 * and closing must not overlap.
 */
#include "tensor_dump.h"

#include "expert_hooks.h"

#include "diag_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Route payloads are sized as element count times a literal 4, for ids and weights alike, so both
// types must be four bytes wide.
static_assert(sizeof(float) == 4 && sizeof(int32_t) == 4, "dump records hold 32-bit values");

namespace quellix {

namespace {

// Process-wide dump state; touched only by the decoding thread and start-up.
FILE *  g_patch_file   = nullptr;
FILE *  g_route_file   = nullptr;
// Records that an open was attempted, not that it succeeded: true with a null file means the open
// failed and is not tried again before close_tensor_dumps.
bool    g_patch_opened = false;
bool    g_route_opened = false;
int32_t g_patch_step   = 0;

// Matches anywhere in the name, so "ffn_out" also finds "ffn_out-12".
bool name_has(const ggml_tensor * t, const char * part) {
    return strstr(t->name, part) != nullptr;
}

// The tensor's bytes can be read on the host: it has data in a buffer.
bool readable(const ggml_tensor * t) {
    // A view has no storage of its own; its buffer is the one held by the tensor it looks into.
    const ggml_backend_buffer_t buf = t->view_src ? t->view_src->buffer : t->buffer;
    return buf != nullptr && t->data != nullptr;
}

// The first n elements of the tensor in logical order (row 0 first), as type
// T, honouring the tensor's strides. Empty when it cannot be read.
template <typename T>
std::vector<T> read_elements(const ggml_tensor * t, int64_t n) {
    std::vector<T> out;
    // A block size other than 1 means a packed type, whose elements have no byte address of their
    // own. The size test alone cannot tell I32 from F32, so callers check the type first.
    if (!readable(t) || n <= 0 || ggml_type_size(t->type) != sizeof(T) || ggml_blck_size(t->type) != 1) {
        return out;
    }
    out.resize((size_t) n);
    // One direct copy is enough when the wanted elements lie back to back: either they all fall in
    // the first row, or no row is followed by padding. n must not exceed the tensor's element
    // count.
    if (t->nb[0] == sizeof(T) && (n <= t->ne[0] || ggml_is_contiguous(t))) {
        ggml_backend_tensor_get(const_cast<ggml_tensor *>(t), out.data(), 0, (size_t) n * sizeof(T));
        return out;
    }
    // With gaps between elements or rows, the whole byte span is fetched once and picked apart
    // here. For ne = {3, 2} and nb = {4, 16}, element (1, 1) is read at 1*4 + 1*16 = 20 and lands
    // at index 4 of the result.
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(const_cast<ggml_tensor *>(t), bytes.data(), 0, bytes.size());
    int64_t k = 0;
    for (int64_t i3 = 0; i3 < t->ne[3] && k < n; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2] && k < n; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1] && k < n; ++i1) {
                for (int64_t i0 = 0; i0 < t->ne[0] && k < n; ++i0) {
                    const size_t off = i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                    memcpy(&out[(size_t) k++], bytes.data() + off, sizeof(T));
                }
            }
        }
    }
    return out;
}

// Copied bytewise because route records place integers at offsets 1 and 5, which are not aligned.
// The record must already reach at + 4 bytes.
void put_i32(std::vector<uint8_t> & rec, size_t at, int32_t v) {
    memcpy(rec.data() + at, &v, sizeof(v));
}

// Flushing after each record hands it to the system at once, so records already written survive a
// later crash of the process.
void write_record(FILE * f, const std::vector<uint8_t> & rec) {
    fwrite(rec.data(), 1, rec.size(), f);
    fflush(f);
}

}  // namespace

// "ffn_out-12" gives 12. A result of 0 is ambiguous: it stands for "l_out-0" as well as for a name
// without a dash or without digits after it.
int32_t dump_layer_of(const char * name) {
    const char * dash = strrchr(name, '-');
    return dash ? (int32_t) atoi(dash + 1) : 0;
}

bool ref_dump_eval_callback(ggml_tensor * t, bool ask, void *) {
    static const char * const wanted[] = { "linear_attn_out", "l_out-",    "attn_post_norm",
                                           "final_output",    "attn_norm", "ffn_out",
                                           "attn_residual",   "inp_embd",  "ffn_inp" };
    if (ask) {
        for (const char * w : wanted) {
            if (name_has(t, w)) {
                return true;
            }
        }
        return false;
    }
    // From here on the tensor has been computed. Returning false now would cancel the rest of the
    // graph, so tensors that are skipped still return true.
    const int64_t n = ggml_nelements(t);
    if (t->type != GGML_TYPE_F32 || n <= 0 || n > 4200000) {
        return true;
    }
    const std::vector<float> v = read_elements<float>(t, n);
    if (v.empty()) {
        return true;
    }
    double sum_sq = 0.0;
    float  maxabs = 0.0f;
    for (float x : v) {
        // Summed in double since a float square overflows early: 1e20 squared is 1e40, beyond the
        // float range. A NaN makes the sum NaN, while std::max keeps the previous maximum.
        sum_sq += (double) x * (double) x;
        maxabs = std::max(maxabs, std::fabs(x));
    }
    const float v0 = n > 0 ? v[0] : 0.0f, v1 = n > 1 ? v[1] : 0.0f, v2 = n > 2 ? v[2] : 0.0f;
    fprintf(stderr, "[REF] %-26s ne=%lld l2=%.5g maxabs=%.5g [0]=%.5g [1]=%.5g [2]=%.5g\n", t->name, (long long) n,
            std::sqrt(sum_sq), (double) maxabs, (double) v0, (double) v1, (double) v2);
    return true;
}

bool patch_dump_eval_callback(ggml_tensor * t, bool ask, void *) {
    if (ask) {
        return name_has(t, "ffn_out") || name_has(t, "result_output");
    }
    // Tensors with several rows, as a batch of several tokens produces, are passed over; a record
    // has room for one row only.
    if (!g_patch_file || t->type != GGML_TYPE_F32 || t->ne[1] != 1) {
        return true;
    }
    if (name_has(t, "result_output")) {
        ++g_patch_step;
    }
    if (g_patch_step > patch_dump_steps - 1) {
        return true;
    }
    const int64_t            count = t->ne[0];
    const std::vector<float> row   = read_elements<float>(t, count);
    if (row.empty()) {
        return true;
    }
    // Eight values make a record of 36 + 32 = 68 bytes. The zero fill also provides the NUL
    // padding after the name.
    std::vector<uint8_t> rec(patch_record_header + row.size() * sizeof(float), 0);
    memcpy(rec.data(), t->name, strnlen(t->name, 23));  // bytes up to 23 stay NUL
    put_i32(rec, 24, dump_layer_of(t->name));
    put_i32(rec, 28, (int32_t) count);
    put_i32(rec, 32, g_patch_step);
    memcpy(rec.data() + patch_record_header, row.data(), row.size() * sizeof(float));
    write_record(g_patch_file, rec);
    return true;
}

bool route_dump_eval_callback(ggml_tensor * t, bool ask, void *) {
    if (ask) {
        return name_has(t, "ffn_moe_topk") || name_has(t, "ffn_moe_weights_norm");
    }
    if (!g_route_file || t->ne[1] != 1) {
        return true;
    }
    // The asking phase admits just two names, so whatever is not the top-k tensor is taken as the
    // weights.
    const bool           ids   = name_has(t, "ffn_moe_topk");
    const int64_t        count = t->ne[0];
    std::vector<uint8_t> rec;
    if (ids) {
        if (t->type != GGML_TYPE_I32) {
            return true;
        }
        const std::vector<int32_t> v = read_elements<int32_t>(t, count);
        if (v.empty()) {
            return true;
        }
        rec.assign(route_record_header + v.size() * 4, 0);
        memcpy(rec.data() + route_record_header, v.data(), v.size() * 4);
    } else {
        if (t->type != GGML_TYPE_F32) {
            return true;
        }
        const std::vector<float> v = read_elements<float>(t, count);
        if (v.empty()) {
            return true;
        }
        rec.assign(route_record_header + v.size() * 4, 0);
        memcpy(rec.data() + route_record_header, v.data(), v.size() * 4);
    }
    // The header is filled in last because assign, in either branch above, sizes the record and
    // zeroes it.
    rec[0] = ids ? 'i' : 'w';
    put_i32(rec, 1, dump_layer_of(t->name));
    put_i32(rec, 5, (int32_t) count);
    write_record(g_route_file, rec);
    return true;
}

void * noop_tensor_visitor(void * user_data, const char * name, ggml_tensor * tensor) {
    return tensor_visit_stub(user_data, name, tensor);
}

bool open_patch_dump(const char * path) {
    // The file is truncated on opening, so a second open would wipe the records already written. A
    // later call with another path keeps the first file.
    if (!g_patch_opened) {
        g_patch_opened = true;
        g_patch_file =
            vantrel_common::open_diag_file("ORVEX_PATCH_DUMP", path, vantrel_common::diag_file_mode::truncate);
    }
    return g_patch_file != nullptr;
}

bool open_route_dump(const char * path) {
    if (!g_route_opened) {
        g_route_opened = true;
        g_route_file =
            vantrel_common::open_diag_file("ORVEX_ROUTE_DUMP", path, vantrel_common::diag_file_mode::truncate);
    }
    return g_route_file != nullptr;
}

ggml_backend_sched_eval_callback select_dump_callback(const env_rules::lookup_fn & env) {
    ggml_backend_sched_eval_callback cb = nullptr;
    if (env_rules::is_set("ORVEX_REF_DUMP", env)) {
        cb = ref_dump_eval_callback;
    }
    // A file that cannot be written costs its dump alone (open_diag_file
    // says why): its callback is not installed.
    if (const char * path = env("ORVEX_PATCH_DUMP"); path && *path && open_patch_dump(path)) {
        fprintf(stderr, "[serve] ORVEX_PATCH_DUMP active \u2192 %s (first %d decode steps)\n", path, patch_dump_steps);
        cb = patch_dump_eval_callback;
    }
    // The path is tested before the open, so an unset or empty variable leaves the file system
    // untouched.
    if (const char * path = env("ORVEX_ROUTE_DUMP"); path && *path && open_route_dump(path)) {
        fprintf(stderr, "[serve] ORVEX_ROUTE_DUMP active -> %s (ffn_moe_topk + weights, all decode tokens)\n", path);
        cb = route_dump_eval_callback;
    }
    return cb;
}

// Call this only once decoding has stopped: the callbacks test and use these handles without a
// lock.
void close_tensor_dumps() {
    if (g_patch_file) {
        fclose(g_patch_file);
    }
    if (g_route_file) {
        fclose(g_route_file);
    }
    g_patch_file   = nullptr;
    g_route_file   = nullptr;
    g_patch_opened = false;
    g_route_opened = false;
    g_patch_step   = 0;
}

}  // namespace quellix
