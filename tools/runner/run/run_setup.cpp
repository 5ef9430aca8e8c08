// Run set-up: resolution, hardware plan, portfolio profile, expert placement,
// model loading (one file or a split set), context parameters and the sampler
// chain. The rest of the set-up (optimizer, context, decode modes) is
// run_moe_setup.
#include "run_state.h"
#include "env_rules.h"
#include "router_patch.h"
#include "run_text.h"

#include "model_load.h"
#include "model_path.h"
#include "utf8_text.h"
#include "vocab_bounds.h"

#include "ggml-backend.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string folder_of(const std::string & path) {
    const size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(0, sep);
}

// Hardware threads this process may run on (its CPU affinity), at least 1.
int32_t hardware_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return n;
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

int32_t first_positive(std::initializer_list<int32_t> values, int32_t otherwise) {
    for (int32_t v : values) {
        if (v > 0) {
            return v;
        }
    }
    return otherwise;
}

// Step 7's override of the profile to CPU-MoE.
void force_cpu_moe(orvex_moe_profile & p) {
    p.placement          = 2;
    p.callback_mode      = 2;
    p.warmup_mode        = 2;
    p.verify_mode        = 1;
    p.needs_optimizer    = true;
    p.budget_override    = 99999;
    p.prompt_cache_off   = true;
    p.spec_lut           = true;
    p.cpu_moe_gpu_layers = true;
    p.conf_threshold     = 0.3f;
    p.conf_run           = 3;
    p.eos_verify         = false;
    p.check_min_tokens   = 5;
    p.cpu_offload        = true;
}

void plan_profile(run_ctx & rc) {
    const run_options &   o    = rc.opts;
    const orvex_hw_plan & plan = rc.plan;

    // Layer-skip defaults: the plan turns self-speculation on for a partial fit.
    rc.model_gpu_layers = plan.n_gpu_layers;
    rc.skip             = o.ds;
    rc.skip_m           = o.dm;
    if (o.ds == 0 && plan.strategy == 6) {
        rc.skip             = plan.self_spec_skip;
        rc.skip_m           = plan.self_spec_m > 0 ? plan.self_spec_m : 2;
        rc.model_gpu_layers = plan.draft_ngl;
        run_debug("[orvex-optimized] Auto-enabled: skip=%d, M=%d, draft_ngl=%d\n", rc.skip, rc.skip_m, plan.draft_ngl);
    }

    orvex_portfolio_context pc;
    memset(&pc, 0, sizeof(pc));
    pc.family        = orvex_moe_detect_family(plan.arch, plan.n_expert, plan.n_expert_used, plan.model_bytes);
    pc.n_expert      = plan.n_expert;
    pc.n_expert_used = plan.n_expert_used;
    pc.size_ratio    = plan.memory_budget ? (float) plan.model_bytes / (float) plan.memory_budget : 0.0f;
    memcpy(pc.portfolio_inputs, plan.portfolio_inputs, sizeof(pc.portfolio_inputs));
    pc.memory_budget = plan.memory_budget;
    pc.model_bytes   = plan.model_bytes;
    rc.profile       = orvex_moe_portfolio_select_v2(&pc);
    orvex_moe_portfolio_print(&rc.profile);

    orvex_moe_profile & p = rc.profile;
    if (o.offload_budget_given) {
        rc.budget = o.offload_budget;
    } else {
        rc.budget = first_positive({ p.budget_override, p.default_budget, plan.offload_budget }, o.offload_budget);
        if (p.cpu_offload) {
            offload_flags.cpu_offload = 1;
        }
    }
    if (offload_flags.cpu_offload && p.placement != 2) {
        run_debug("[CLI] --cpu-moe: overriding portfolio plan to CPU_MOE\n");
        force_cpu_moe(p);
    }
    if (!offload_flags.flat && p.flat) {
        offload_flags.flat = 1;
    }

    rc.experts_per_token = (p.top_k_experts > 0 && o.top_k_active == 0) ? p.top_k_experts : o.top_k_active;
    rc.cached_spec_m     = (p.cached_spec_m > 0 && o.draft_cache == 0) ? p.cached_spec_m : o.draft_cache;
    rc.layer_group       = (p.layer_group > 0 && o.layer_group == 0) ? p.layer_group : o.layer_group;
    rc.type_k            = (plan.type_k == GGML_TYPE_F16 && p.kv_type > 1) ? (int32_t) p.kv_type : plan.type_k;
    rc.type_v            = (plan.type_v == GGML_TYPE_F16 && p.kv_type > 1) ? (int32_t) p.kv_type : plan.type_v;
    rc.planned_ctx       = (p.n_ctx > 0 && o.n_ctx == 0 && plan.n_ctx == 0) ? p.n_ctx : plan.n_ctx;

    if (!o.n_gpu_layers_given && (p.cpu_moe_gpu_layers || p.gpu_all_layers)) {
        rc.model_gpu_layers = 999;
    }
    if (rc.budget >= 1 && p.placement == 0 && o.offload_budget_given && !offload_flags.force_offload &&
        !offload_flags.cpu_offload) {
        run_debug("[pelloq] model fits in GPU — ignoring --expert-cache %d\n", rc.budget);
        rc.budget = 0;
    }
}

// Expert placement through the model's buffer-type overrides.
void placement_overrides(run_ctx & rc) {
    ggml_backend_buffer_type_t cpu = cpu_buffer_type();
    if (!cpu) {
        return;
    }
    const orvex_moe_profile & p  = rc.profile;
    auto &                    ov = rc.overrides;
    if (p.placement == 1) {
        ov.push_back({ "exps", cpu });
        ov.push_back({ "nextn", cpu });
        run_debug("[PLAN] expert-cache: exps+nextn pinned to CPU\n");
    } else if (p.placement == 2) {
        ov.push_back({ "\\.ffn_(up|down|gate|gate_up)_(ch|)exps", ggml_backend_cpu_buffer_type() });
        run_debug("[PLAN] cpu-moe: experts pinned to CPU\n");
    }
    if (ov.empty() && rc.budget >= 1 && rc.opts.offload_budget_given && p.placement != 1) {
        ov.push_back({ "exps", cpu });
        ov.push_back({ "nextn", cpu });
        run_debug("[CLI] --expert-cache override: exps+nextn pinned to CPU\n");
    }
    if (p.pin_output) {
        ov.push_back({ "output", cpu });
        run_debug("[PLAN] output pinned to CPU (%s precision fix)\n", p.label ? p.label : "");
    }
    if (!ov.empty()) {
        ov.push_back({ nullptr, nullptr });
    }
}

// Why the model did not load, on standard error.
void report_load_failure(const std::string & path, const std::vector<std::string> & shards) {
    std::error_code ec;
    for (const std::string & name : shards.empty() ? std::vector<std::string>{ path } : shards) {
        if (!fs::exists(name, ec)) {
            fprintf(stderr, "Error: model file not found: %s\n", terminal_text(name).c_str());
            return;
        }
    }
    const uintmax_t size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    if (!ec && fs::is_regular_file(path, ec) && size <= 1023) {
        fprintf(stderr, "Error: model file too small or corrupted (%zu bytes): %s\n", (size_t) size,
                terminal_text(path).c_str());
        return;
    }
    print_load_failure(path);
}

int32_t token_count(const llama_vocab * vocab, const std::string & text) {
    const int32_t n = llama_tokenize(vocab, text.c_str(), (int32_t) text.size(), nullptr, 0, true, true);
    return n < 0 ? -n : n;
}

// Polled by the library on the decoding thread between the operations of
// every decode, whichever road decodes: a count changed here holds from the
// next graph the library computes. Never aborts.
bool follow_free_cores(void * data) {
    run_ctx & rc = *static_cast<run_ctx *>(data);
    if (rc.ctx && rc.threads_gov.poll()) {
        llama_set_n_threads(rc.ctx, rc.threads_gov.gen(), rc.threads_gov.batch());
        run_debug("%s", vantrel_common::governor_change_line(rc.threads_gov, "[pelloq]").c_str());
    }
    if (rc.threads_gov.refusals() != rc.threads_gov_refusals) {
        rc.threads_gov_refusals = rc.threads_gov.refusals();
        run_debug("%s", vantrel_common::governor_refusal_line(rc.threads_gov, "[pelloq]").c_str());
    }
    return false;
}

// Bytes a context of n_ctx tokens takes beside the weights, estimated from
// the model's shape on the generous side: the KV cache, and the attention
// mask and scores that grow with the context (a micro-batch of 512 rows).
double context_bytes(const run_ctx & rc, int64_t n_ctx, bool flash_attn) {
    const llama_model * m         = rc.model;
    const double        n_layer   = std::max(1, llama_model_n_layer(m));
    const double        n_head    = std::max(1, llama_model_n_head(m));
    const double        n_head_kv = std::max(1, llama_model_n_head_kv(m));
    const double        kv_width  = std::max(1.0, (double) llama_model_n_embd(m) / n_head) * n_head_kv;
    const auto          row       = [&](int32_t type) {
        const ggml_type t = (ggml_type) type;
        return kv_width * (double) ggml_type_size(t) / (double) std::max<int64_t>(1, ggml_blck_size(t));
    };
    const double rows      = 512.0;
    const double per_token = n_layer * (row(rc.type_k) + row(rc.type_v)) + rows * 4.0 * (flash_attn ? 1.0 : n_head);
    return (double) n_ctx * per_token;
}

// The run's context: the user's -c, else the plan's, else what the turn
// needs (4096 for a chat, the prompt and the tokens asked for in a one-shot
// run). Only the user's value may pass the context the model was trained for,
// and only when it fits the memory beside the model; a generation length
// never sizes the context beyond the model's own. 0 when set, else the exit
// status (the reason printed).
int choose_context(run_ctx & rc) {
    const run_options & o       = rc.opts;
    const int32_t       trained = llama_model_n_ctx_train(rc.model);
    // The model's own context (4096 for a file that names none).
    const int64_t own = trained > 0 ? trained : 4096;
    int64_t       n_ctx;
    if (o.n_ctx > 0) {
        n_ctx = o.n_ctx;
        if (n_ctx > own) {
            const double need  = context_bytes(rc, n_ctx, o.flash_attn);
            const double avail = (double) rc.plan.memory_budget;
            const double model = (double) rc.plan.model_bytes;
            if (avail <= 0.0 || model + need > avail) {
                fprintf(stderr,
                        "Error: -c %d: a context of %d tokens needs about %.1f GB beside the model, more than the "
                        "%.1f GB of memory available (the model was trained for %d tokens)\n",
                        o.n_ctx, o.n_ctx, need * 1e-9, std::max(0.0, avail - model) * 1e-9, (int) own);
                return 1;
            }
            run_debug("[pelloq] context of %d tokens, beyond the %d the model was trained for\n", o.n_ctx, (int) own);
        }
    } else if (rc.planned_ctx > 0) {
        n_ctx = std::min<int64_t>(rc.planned_ctx, own);
    } else if (o.interactive) {
        n_ctx = std::min<int64_t>(4096, own);
    } else if (fewest_tokens(o.prompt.size(), rc.longest_piece) >= (size_t) own) {
        // The prompt alone cannot fit: its turn says so, untokenized.
        n_ctx = own;
    } else {
        // The raw prompt's tokens, or the formatted prompt's when the chat
        // template makes it longer, so that the last tokens asked for fit.
        const int32_t raw       = token_count(rc.vocab, o.prompt);
        const int32_t formatted = token_count(rc.vocab, format_turn_prompt(rc, o.prompt));
        n_ctx                   = std::min(one_shot_context(o.n_predict, std::max(raw, formatted)), own);
    }
    rc.n_ctx = (int32_t) std::min<int64_t>(n_ctx, INT32_MAX);
    run_debug("[pelloq] context: %d tokens (trained for %d; longest token piece %zu bytes)\n", rc.n_ctx, trained,
              rc.longest_piece);
    return 0;
}

void context_params(run_ctx & rc) {
    const run_options &  o  = rc.opts;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = (uint32_t) rc.n_ctx;
    cp.n_batch              = 512;
    cp.n_threads            = hardware_threads();
    // Never more batch threads than the process has hardware threads.
    cp.n_threads_batch = std::min(cp.n_threads_batch, cp.n_threads);
    if (rc.threads_gov.active()) {
        // The governor took its first reading before the model loaded: the
        // context starts with the threads that fit the cores free now (a
        // model that loaded in less than the first interval waits out the
        // rest of it, at most a tenth of a second).
        rc.threads_gov.poll();
        for (int i = 0; i < 5 && !rc.threads_gov.measured(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            rc.threads_gov.poll();
        }
        cp.n_threads           = rc.threads_gov.gen();
        cp.n_threads_batch     = rc.threads_gov.batch();
        cp.abort_callback      = follow_free_cores;
        cp.abort_callback_data = &rc;
    }
    cp.type_k = (ggml_type) rc.type_k;
    cp.type_v = (ggml_type) rc.type_v;
    if (o.flash_attn) {
        cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    }
    if (o.draft_skip_drafts > 0 || rc.skip >= 1) {
        cp.n_seq_max = 2;
        // One KV stream for both sequences: the second is a draft copy of the
        // first (a metadata copy), and the first keeps the whole context.
        cp.kv_unified = true;
    }
    rc.cparams = cp;
}

void sampler_chain(run_ctx & rc) {
    const run_options & o = rc.opts;
    rc.chain              = llama_sampler_chain_init(llama_sampler_chain_default_params());
    if (o.temperature > 0.0f) {
        const sampling_settings_t & s = sampling_settings;
        if (s.presence_penalty != 0.0f || s.frequency_penalty != 0.0f) {
            llama_sampler_chain_add(rc.chain, llama_sampler_init_penalties(llama_vocab_n_tokens(rc.vocab), 256, 1.0f,
                                                                           s.frequency_penalty, s.presence_penalty));
        }
        if (s.top_k >= 1) {
            llama_sampler_chain_add(rc.chain, llama_sampler_init_top_k(s.top_k));
        }
        if (s.top_p < 1.0f) {
            llama_sampler_chain_add(rc.chain, llama_sampler_init_top_p(s.top_p, 1));
        }
        if (s.min_p > 0.0f) {
            llama_sampler_chain_add(rc.chain, llama_sampler_init_min_p(s.min_p, 1));
        }
        llama_sampler_chain_add(rc.chain, llama_sampler_init_temp(o.temperature));
        llama_sampler_chain_add(rc.chain, llama_sampler_init_dist(o.seed));
    } else {
        llama_sampler_chain_add(rc.chain, llama_sampler_init_greedy());
    }
    if (rc.profile.backend_sampling && o.draft.empty() && rc.skip == 0) {
        rc.backend_sampler    = { 0, rc.chain };
        rc.cparams.samplers   = &rc.backend_sampler;
        rc.cparams.n_samplers = 1;
    }
}

}  // namespace

int run_setup(run_ctx & rc) {
    const run_options & o     = rc.opts;
    const model_lookup  found = look_up_model(o.model);
    if (report_several_models(found, o.model)) {
        return 1;
    }
    rc.path = found.path;
    if (rc.path.empty()) {
        fprintf(stderr, "Model not found: %s\n", o.model.c_str());
        fprintf(stderr, "Try: pelloq pull %s\n", o.model.c_str());
        return 2;
    }
    rc.model_dir = folder_of(rc.path);

    rc.freq_path = o.load_frequency;
    if (rc.freq_path.empty()) {
        const std::string beside = rc.model_dir + "/freq_profile.json";
        if (FILE * f = fopen(beside.c_str(), "r")) {
            fclose(f);
            rc.freq_path = beside;
            run_debug("[FREQ] Auto-discovered frequency profile: %s\n", beside.c_str());
        }
    }

    llama_log_set(error_log_callback, nullptr);
    ggml_backend_load_all();

    rc.plan = orvex_hw_plan_create(rc.path.c_str(), o.n_gpu_layers_given ? o.n_gpu_layers : -1);
    // Experts per token can only be fewer than the model routes each token
    // to: a larger count is refused before the model loads, not cut down.
    if (o.top_k_active > 0 && rc.plan.n_expert > 0 && rc.plan.n_expert_used > 0 &&
        o.top_k_active > rc.plan.n_expert_used) {
        fprintf(stderr,
                "Invalid --top-k-active: %d (expected a whole number from 0 to %d: the model routes each token to "
                "%d of its %d experts)\n",
                o.top_k_active, rc.plan.n_expert_used, rc.plan.n_expert_used, rc.plan.n_expert);
        return 1;
    }
    if (!rc.plan.fits) {
        fprintf(stderr, "Error: not enough memory to run this model.\n");
        fprintf(stderr, "Try a smaller model or a lower quantization (e.g. Q2_K, IQ2_XS).\n");
        return 4;
    }
    plan_profile(rc);

    llama_model_params mp = llama_model_default_params();
    if (rc.plan.devices[0]) {
        mp.devices = rc.plan.devices;
    }
    mp.n_gpu_layers = rc.model_gpu_layers;
    mp.split_mode   = (llama_split_mode) rc.plan.split_mode;
    if (rc.plan.main_gpu >= 0) {
        mp.main_gpu = rc.plan.main_gpu;
    }
    if (rc.plan.split_mode == LLAMA_SPLIT_MODE_LAYER && rc.plan.tensor_split[0] > 0.0f) {
        mp.tensor_split = rc.plan.tensor_split;
    }
    // A router patch writes into the weights, which a mapping keeps read-only.
    if (!o.weight_patch.empty()) {
        mp.load_mode = LLAMA_LOAD_MODE_NONE;
    }
    placement_overrides(rc);
    if (!rc.overrides.empty()) {
        mp.tensor_buft_overrides = rc.overrides.data();
    }

    // The thread governor's first reading: loading the model makes the
    // interval to the next, so the first decodes already fit the free cores.
    rc.threads_gov = vantrel_common::make_thread_governor(
        hardware_threads(), std::min(llama_context_default_params().n_threads_batch, hardware_threads()),
        env_rules::process_lookup);
    if (rc.threads_gov.active()) {
        rc.threads_gov.poll();
        run_debug("%s", vantrel_common::governor_line(rc.threads_gov, "[pelloq]").c_str());
    }

    const std::vector<std::string> shards = split_shard_names(rc.path);
    if (!shards.empty()) {
        run_debug("[pelloq] Split GGUF detected: %d shards\n", (int) shards.size());
        std::vector<const char *> names;
        for (const std::string & s : shards) {
            names.push_back(s.c_str());
        }
        rc.model = llama_model_load_from_splits(names.data(), names.size(), mp);
    } else {
        rc.model = llama_model_load_from_file(rc.path.c_str(), mp);
    }
    if (!rc.model) {
        report_load_failure(rc.path, shards);
        return 3;
    }
    rc.vocab         = llama_model_get_vocab(rc.model);
    rc.longest_piece = longest_token_text(rc.vocab);

    if (!o.weight_patch.empty()) {
        apply_router_patch(rc);
    }
    if (const int status = choose_context(rc)) {
        llama_model_free(rc.model);
        rc.model = nullptr;
        return status;
    }
    context_params(rc);
    sampler_chain(rc);
    return 0;
}
