// The router patch: the safetensors header's entries and the writing of each
// layer's router weight.
#include "router_patch.h"

#include "run_state.h"

#include "json_scan.h"

#include "orvex_ext.h"

#include <cinttypes>
#include <cstring>

namespace {

// Carries the search through the C callback: layer goes in, and tensor comes out, staying null
// when no name matches.
struct router_lookup {
    int32_t       layer  = 0;
    ggml_tensor * tensor = nullptr;
};

// The result travels through user_data, so the return value is null for every tensor. The first
// match is kept and later ones are ignored. For layer 7 the name sought is
// "blk.7.ffn_gate_inp.weight".
void * find_router(void * user_data, const char * name, ggml_tensor * tensor) {
    auto * look = static_cast<router_lookup *>(user_data);
    char   want[64];
    snprintf(want, sizeof(want), "blk.%d.ffn_gate_inp.weight", look->layer);
    if (!look->tensor && strcmp(name, want) == 0) {
        look->tensor = tensor;
    }
    return nullptr;
}

// Null means the model has no tensor of that name, as for a layer without expert routing; the
// caller must check.
ggml_tensor * router_tensor(const llama_model * model, int32_t layer) {
    router_lookup look;
    look.layer = layer;
    orvex_model_foreach_tensor(model, find_router, &look);
    return look.tensor;
}

// Reads exactly size bytes at offset; false on a short read or a bad offset.
bool read_at(FILE * f, uint64_t offset, std::vector<char> & buf) {
    // off_t is signed, so an offset above INT64_MAX would turn negative in the cast; it is refused
    // before the seek. The number of bytes read is the size the caller gave buf.
    if (offset > (uint64_t) INT64_MAX || fseeko(f, (off_t) offset, SEEK_SET) != 0) {
        return false;
    }
    return fread(buf.data(), 1, buf.size(), f) == buf.size();
}

}  // namespace

// Both later searches start at the layer's own key, so entries before it are not seen. For
// "shape":[64,2048],"data_offsets":[0,524288] the result is begin 0, end 524288, a 64 and b 2048.
// out is written only once both offsets are read, so a false result leaves it untouched.
bool find_patch_entry(const std::string & header, int32_t layer, patch_entry & out) {
    char key[96];
    snprintf(key, sizeof(key), "layers.%d.mlp.gate.weight", layer);
    const size_t k = json_find_key(header, key);
    if (k == std::string::npos) {
        return false;
    }
    const size_t offs = json_find_key(header, "data_offsets", k);
    if (offs == std::string::npos) {
        return false;
    }
    const size_t open  = header.find('[', offs);
    const size_t close = open == std::string::npos ? std::string::npos : header.find(']', open);
    if (close == std::string::npos) {
        return false;
    }
    const char * p   = header.c_str() + open + 1;
    const char * end = header.c_str() + close;
    int64_t      b = 0, e = 0;
    if (!scan_decimal(p, end, b)) {
        return false;
    }
    // The first scan leaves p just behind the number, so separators are skipped before the second
    // scan.
    while (p < end && (*p == ',' || *p == ' ')) {
        ++p;
    }
    if (!scan_decimal(p, end, e)) {
        return false;
    }
    out.begin = b;
    out.end   = e;
    // The shape is optional: it is cleared first so that a reused entry keeps no old values, and a
    // missing or one-dimensional shape leaves the unread parts at 0 while the function still
    // returns true.
    out.a = out.b      = 0;
    const size_t shape = json_find_key(header, "shape", k);
    if (shape != std::string::npos) {
        const size_t so = header.find('[', shape);
        if (so != std::string::npos) {
            const char * q    = header.c_str() + so + 1;
            const char * qend = header.c_str() + header.size();
            int64_t      a = 0, bb = 0;
            if (scan_decimal(q, qend, a)) {
                out.a = (int32_t) a;
                while (q < qend && (*q == ',' || *q == ' ')) {
                    ++q;
                }
                if (scan_decimal(q, qend, bb)) {
                    out.b = (int32_t) bb;
                }
            }
        }
    }
    return true;
}

// One comparison checks both ends. For n = 0 the unsigned subtraction wraps to the largest value
// and fails; the largest n accepted is 0xfffff, or 1048575.
bool patch_header_size_ok(uint64_t n) {
    return n - 1 <= 0xffffeull;
}

// Element (r, j) moves from r * b + j to j * a + r: the 2 x 3 input {1,2,3,4,5,6} becomes
// {1,4,2,5,3,6}. Dimensions that are not positive, or that need more elements than the input has,
// return the input unchanged.
std::vector<float> transpose_f32(const std::vector<float> & in, int32_t a, int32_t b) {
    std::vector<float> out(in.size(), 0.0f);
    if (a <= 0 || b <= 0 || (size_t) a * (size_t) b > in.size()) {
        return in;
    }
    for (int32_t r = 0; r < a; ++r) {
        for (int32_t j = 0; j < b; ++j) {
            out[(size_t) j * a + r] = in[(size_t) r * b + j];
        }
    }
    return out;
}

void apply_router_patch(run_ctx & rc) {
    const std::string & path = rc.opts.weight_patch;
    run_debug("[router-patch] Loading retrained router from %s\n", path.c_str());
    FILE * f = fopen(path.c_str(), "rb");
    if (!f) {
        run_debug("[router-patch] ERROR: cannot open %s\n", path.c_str());
        return;
    }
    // A safetensors file opens with its header length as eight little-endian bytes, read here
    // straight into a native integer. A short read becomes 0, which the size check below refuses.
    uint64_t n = 0;
    if (fread(&n, sizeof(n), 1, f) != 1) {
        n = 0;
    }
    if (!patch_header_size_ok(n)) {
        run_debug("[router-patch] ERROR: invalid safetensors header size %llu\n", (unsigned long long) n);
        fclose(f);
        return;
    }
    std::string header((size_t) n, '\0');
    if (fread(&header[0], 1, (size_t) n, f) != (size_t) n) {
        run_debug("[router-patch] ERROR: short header in %s\n", path.c_str());
        fclose(f);
        return;
    }

    const int32_t n_layer = llama_model_n_layer(rc.model);
    int32_t       patched = 0;
    // Each layer stands alone: a failed check moves on to the next one, and the tensor is written
    // only after the read and the size comparison have passed, so no layer is left half patched.
    for (int32_t i = 0; i < n_layer; ++i) {
        patch_entry e;
        if (!find_patch_entry(header, i, e)) {
            continue;
        }
        // Offsets must lie after the header and in order.
        if (e.begin < 0 || e.end < e.begin || e.begin > INT32_MAX || e.end > INT32_MAX) {
            run_debug("[router-patch] layer %d: bad data offsets [%" PRId64 ", %" PRId64 "]\n", i, e.begin, e.end);
            continue;
        }
        const int64_t size = e.end - e.begin;
        // Bounds the buffer before it is allocated: empty entries and those above 100 MiB
        // (104857600 bytes) are skipped without a message.
        if (size < 1 || size > 104857600) {
            continue;
        }
        ggml_tensor * t = router_tensor(rc.model, i);
        // A tensor without a backend buffer has no storage to write to, so it is treated like a
        // missing one.
        if (!t || !t->buffer) {
            run_debug("[router-patch] layer %d: no gate tensor in model\n", i);
            continue;
        }
        std::vector<char> data((size_t) size, 0);
        // Data offsets count from the end of the header, so the 8 length bytes and the n header
        // bytes are added. With n = 1000 and begin = 4096 the read starts at 5104.
        if (!read_at(f, 8 + n + (uint64_t) e.begin, data)) {
            run_debug("[router-patch] layer %d: short read of %" PRId64 " bytes\n", i, size);
            continue;
        }
        const size_t bytes = ggml_nbytes(t);
        // The file's bytes go into the tensor without any conversion of type, so the byte counts
        // must agree exactly; a weight stored in a wider or narrower type is refused here.
        if ((size_t) size != bytes) {
            run_debug("[router-patch] layer %d: size mismatch (patch=%ld, model=%zu)\n", i, (long) size, bytes);
            continue;
        }
        const int64_t d0 = t->ne[0], d1 = t->ne[1];
        if (e.a == d1 && e.b == d0 && e.a != e.b && t->type == GGML_TYPE_F32 &&
            (size_t) e.a * (size_t) e.b * sizeof(float) == bytes) {
            std::vector<float> in((size_t) e.a * e.b);
            memcpy(in.data(), data.data(), bytes);
            const std::vector<float> out = transpose_f32(in, e.a, e.b);
            ggml_backend_tensor_set(t, out.data(), 0, bytes);
            run_debug("[router-patch] layer %d: transposed [%d,%d] → [%d,%d]\n", i, e.a, e.b, (int) d0, (int) d1);
        } else {
            ggml_backend_tensor_set(t, data.data(), 0, bytes);
        }
        ++patched;
    }
    run_debug("[router-patch] patched %d/%d layers\n", patched, n_layer);
    fclose(f);
}
