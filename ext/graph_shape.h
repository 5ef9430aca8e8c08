// The shape of the graphs the run's context builds: how many of the model's
// layers a decode runs, and how many experts each token is routed to
// (internal to the extension layer).
//
// llama.cpp's graph builders read the layer count and the experts per token
// from the model's hyper-parameters whenever they build a graph, so a shape
// is set there and put back when the shape returns to the model's own. The
// context keeps its previous graph for the next decode of the same size; a
// shape change makes sure that graph is built again (see graph_shape.cpp).
//
// One context at a time is attached (the run's); shapes set while none is
// attached are kept and take effect when one is. Detaching (or attaching
// another) gives the model its own shape back: detach before the context or
// the model is freed.
//
// Threads: the calls take one internal lock; they must not run while a decode
// runs on the attached context (the run's thread does both).
#pragma once

#include "llama.h"

#include <cstdint>

namespace orvex_ext {

void shape_attach(llama_context * ctx);

// Layers first .. last-1 run; the output norm and head follow layer last-1.
// Only ranges that start at layer 0 can be run: others are recorded and
// every layer still runs.
void shape_set_layer_range(int32_t first, int32_t last);
void shape_clear_layer_range();
bool shape_layer_range(int32_t * first, int32_t * last);
// The number of layers the attached context's decodes run now (0: none
// attached).
int32_t shape_layers_run();

// Experts per token of every decode (0: the model's own), and of the decodes
// between shape_begin_draft_experts and shape_end_draft_experts (which win
// while they last). Counts are capped to the model's own; a draft count of 0
// routes to the fewest experts a graph can hold (one).
void shape_set_run_experts(int32_t n);
void shape_begin_draft_experts(int32_t n);
void shape_end_draft_experts();
// Experts per token the attached context's decodes use now (0: none
// attached, or a model without experts).
int32_t shape_experts_used();

}  // namespace orvex_ext
