// What the extension layer's speculative modes ask of the MoE optimizer
// (internal to the extension layer). Every call takes a null optimizer, or one
// without experts, and then does nothing.
#pragma once

#include <cstdint>

struct orvex_moe_optimizer;

namespace orvex_ext {

// The draft decodes of a self-speculation round: routed to the optimizer's
// draft expert count (orvex_moe_optimizer_set_draft_expert_count) until
// optimizer_end_draft. With a draft count of 0 the expert block's output is
// dropped, so the drafts run on the backbone alone.
void optimizer_begin_draft(orvex_moe_optimizer * opt);
void optimizer_end_draft(orvex_moe_optimizer * opt);

// Records the routing of the first n rows of the latest decode as n generated
// tokens, as orvex_moe_optimizer_record does for the last row of a one-row
// decode.
void optimizer_record_rows(orvex_moe_optimizer * opt, int32_t n);

}  // namespace orvex_ext
