// One speculative round with the optimizer's part in it (internal to the
// extension layer): orvex_spec_round (orvex_spec.h), whose draft decodes route
// to the optimizer's draft expert count when draft_experts is set, and which
// records the routing of the rows it keeps. A null optimizer does neither.
#pragma once

#include "orvex_spec.h"

namespace orvex_ext {

int32_t spec_round(llama_context * ctx, llama_sampler * chain, const llama_vocab * vocab, llama_token last,
                   llama_pos n_past, int32_t n_draft, std::vector<llama_token> & out, orvex_spec_stats * stats,
                   orvex_moe_optimizer * opt, bool draft_experts);

}  // namespace orvex_ext
