// The router patch: retrained router (expert gating input) weights, read from
// a safetensors file, written over the loaded model's layer by layer before
// the context exists. The header is scanned as text for each layer's key
// ("layers.<i>.mlp.gate.weight"), its data offsets and its shape; a weight
// stored transposed is turned back. Every message is a debug line and nothing
// here stops the run: a layer that cannot be patched keeps its weights.
//
// Threads: runs once, on the set-up thread, while nothing else uses the model;
// the text functions are pure and safe from any thread.
//
// Ownership: the caller owns the model (loaded without a read-only mapping, so
// that its weights may be written); the patch file is opened and closed here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct run_ctx;

// Patches rc.model from rc.opts.weight_patch.
void apply_router_patch(run_ctx & rc);

struct patch_entry {
    int64_t begin = 0;  // data offsets, from the end of the header
    int64_t end   = 0;
    int32_t a     = 0;  // shape, 0 when absent
    int32_t b     = 0;
};
// Reads the entry of layer i's router weight from the header text; false when
// the key or its data offsets are absent or unreadable.
bool find_patch_entry(const std::string & header, int32_t layer, patch_entry & out);
// Whether a header length read from the file is accepted (1 .. 1 MiB - 1).
bool patch_header_size_ok(uint64_t n);
// Transposes an a x b matrix of floats into b x a.
std::vector<float> transpose_f32(const std::vector<float> & in, int32_t a, int32_t b);
