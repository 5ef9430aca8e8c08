// Diagnostic hooks into the model's forward pass, installed as the target
// context's evaluation callback:
//   ORVEX_REF_DUMP    a "[REF]" summary line per selected activation (stderr);
//   ORVEX_PATCH_DUMP  binary records of single-row feed-forward and final
//                     outputs for the first decode steps;
//   ORVEX_ROUTE_DUMP  binary records of the expert routing of every
//                     single-token decode.
// The callbacks run inside llama_decode on the decoding (main) thread only;
// their files and the step counter are not locked.
//
// Patch record (little-endian, no header, flushed one by one):
//   [0,24)   tensor name, first 23 characters, NUL-padded (byte 23 is NUL)
//   [24,28)  int32 layer   (number after the name's last '-', 0 without one)
//   [28,32)  int32 count   (ne[0])
//   [32,36)  int32 step
//   [36,...) count float32 values of the single row
// Route record:
//   [0,1)    'i' (selected expert ids) or 'w' (their normalised weights)
//   [1,5)    int32 layer
//   [5,9)    int32 count   (ne[0])
//   [9,...)  count int32 ids or float32 weights
#pragma once

#include "env_rules.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstddef>
#include <cstdint>

namespace quellix {

constexpr std::size_t patch_record_header = 36;
constexpr std::size_t route_record_header = 9;
constexpr int         patch_dump_steps    = 4;  // result outputs written before the patch dump stops

bool ref_dump_eval_callback(ggml_tensor * t, bool ask, void * user_data);
bool patch_dump_eval_callback(ggml_tensor * t, bool ask, void * user_data);
bool route_dump_eval_callback(ggml_tensor * t, bool ask, void * user_data);

// The visitor start-up hands to orvex_model_foreach_tensor: it only forwards
// to the inert tensor_visit_stub.
void * noop_tensor_visitor(void * user_data, const char * name, ggml_tensor * tensor);

// Layer number of a tensor name: atoi of the text after the last '-'; 0 when
// the name has none.
int32_t dump_layer_of(const char * name);

// Opens the dump files (emptied first), each once per process; later calls
// keep the file already opened. Opened without blocking, and only a regular
// file or a new one: false after one warning line when it cannot be (the
// callback then writes nothing).
bool open_patch_dump(const char * path);
bool open_route_dump(const char * path);

// The evaluation callback chosen by the switches, later ones replacing
// earlier ones: ORVEX_REF_DUMP set, then ORVEX_PATCH_DUMP set and its file
// opened (line printed), then ORVEX_ROUTE_DUMP likewise. A dump whose file
// does not open is left out. Null when none is chosen.
ggml_backend_sched_eval_callback select_dump_callback(const env_rules::lookup_fn & env = env_rules::process_lookup);

// Closes both files and resets the step counter, so that they can be opened
// again.
void close_tensor_dumps();

}  // namespace quellix
