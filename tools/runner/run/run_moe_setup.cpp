// Run set-up, second half: the MoE optimizer, the context, frequency preload,
// forced experts, the decode-mode states and the routing profile; and the
// release of everything at the end of the run.
#include "run_state.h"

#include <cstdlib>
#include <cstring>

namespace {

// One of these options is enough to create the optimizer. A limit on experts per token is not
// among them, which is why run_moe_setup tests rc.opt before passing that limit on.
bool wants_optimizer(const run_ctx & rc) {
    const run_options & o = rc.opts;
    return rc.budget > 0 || rc.profile.needs_optimizer || o.log_prob || o.log_entropy || !o.layer_overrides.empty() ||
           !o.profile_freq.empty();
}

void create_optimizer(run_ctx & rc) {
    const run_options &        o = rc.opts;
    orvex_moe_optimizer_config cfg;
    // Clears the whole structure first, so that a config field not assigned below reaches the
    // library as zero or null.
    memset(&cfg, 0, sizeof(cfg));
    cfg.expert_cache_budget = rc.budget;
    cfg.record_frequencies  = !o.profile_freq.empty() || rc.profile.warmup_mode == 2;
    cfg.opt_a               = o.opt_a;
    cfg.opt_b               = o.opt_b;
    // Borrows the characters of the string in rc.opts, which must therefore stay unchanged during
    // the init call; an empty option becomes a null pointer.
    cfg.groups_path         = o.opt_groups.empty() ? nullptr : o.opt_groups.c_str();
    cfg.layer_group         = rc.layer_group;
    cfg.no_barrier          = o.no_barrier;
    cfg.flat                = offload_flags.flat != 0;
    cfg.force_offload       = offload_flags.force_offload != 0;
    cfg.debug               = g_orvex_debug;
    rc.opt                  = orvex_moe_optimizer_init(rc.model, nullptr, cfg);
    rc.opt_moe              = orvex_moe_optimizer_is_moe(rc.opt);

    // llama_init_from_model reads cparams, so the callback has to be placed there before the
    // context is created. Any nonzero mode installs it, but only mode 1 starts it active: with
    // mode 2 it is installed and idle.
    if (rc.opt_moe && rc.profile.callback_mode != 0) {
        rc.cparams.cb_eval           = orvex_moe_optimizer_get_eval_callback();
        rc.cparams.cb_eval_user_data = orvex_moe_optimizer_get_eval_data(rc.opt);
        orvex_moe_optimizer_set_callback_active(rc.opt, rc.profile.callback_mode == 1);
    }
    if (rc.opt_moe) {
        orvex_moe_optimizer_load_style_profiles(rc.opt, rc.model_dir.c_str());
    }
}

// The optimizer steps that come after the context exists; run_moe_setup calls this only for a MoE
// model. The order matters: the context is set first, and the preload lists are handed over before
// the cache is allocated. Failures in the optional steps give a debug line and the run goes on.
void moe_context_steps(run_ctx & rc) {
    const run_options & o = rc.opts;
    orvex_moe_optimizer_set_context(rc.opt, rc.ctx);
    if (!rc.freq_path.empty()) {
        preload_frequency_profile(rc);
    }
    orvex_moe_optimizer_alloc_cache(rc.opt);
    if (rc.profile.spec_lut) {
        orvex_moe_optimizer_init_spec_lut(rc.opt);
    }
    if (rc.profile.prompt_cache_off) {
        orvex_moe_optimizer_disable_cache(rc.opt);
        run_debug("[PLAN] cache disabled for prompt (cpu-moe path)\n");
    }
    if (!o.opt_clusters.empty()) {
        if (orvex_moe_optimizer_load_mixed_experts(rc.opt, o.opt_clusters.c_str())) {
            run_debug("[pelloq] Mixed expert clusters loaded from %s\n", o.opt_clusters.c_str());
        } else {
            run_debug("[pelloq] WARNING: Failed to load mixed clusters\n");
        }
    }
    if (!o.layer_overrides.empty()) {
        // No other thread runs yet, so the environment may still change.
        setenv("GGML_CUDA_DISABLE_GRAPHS", "1", 1);
        for (const layer_expert_override & ov : o.layer_overrides) {
            const int32_t n = (int32_t) ov.experts.size();
            // Any nonzero result is a failure of this layer alone; the remaining overrides are
            // still applied.
            if (orvex_lora_mix_set_layer_experts(rc.opt, ov.layer, ov.experts.data(), nullptr, n) != 0) {
                run_debug("[override] layer %d: FAILED (invalid layer or expert count)\n", ov.layer);
            } else {
                run_debug("[override] layer %d: %d experts overridden\n", ov.layer, n);
            }
        }
    }
}

// Sets up the optional decode states. Each *_active flag is set only if the library's init left
// its state enabled, so a failed init leaves that road's flag alone.
void decode_modes(run_ctx & rc) {
    const run_options & o = rc.opts;
    // The plan must not forbid the pipeline, and both budgets must be nonzero, before it is
    // created.
    if (!rc.plan.no_dense_pipeline && rc.plan.offload_budget != 0 && rc.plan.memory_budget != 0) {
        rc.pipeline = orvex_dense_pipeline_init(rc.model, rc.plan.memory_budget);
    }
    if (o.offload_speculative && rc.opt_moe) {
        orvex_speculative_init(&rc.spec, rc.opt);
        run_debug(rc.spec.enabled ? "[pelloq] speculative execution enabled\n"
                                  : "[pelloq] speculative init failed — falling back to reactive\n");
    }
    if (o.draft_skip_drafts >= 1 && rc.opt_moe) {
        // The expert count is set before the self-spec state is initialised from the same
        // optimizer. A positive count is reported as mode A; zero and negative counts are reported
        // as mode C with 0 experts.
        orvex_moe_optimizer_set_draft_expert_count(rc.opt, o.draft_skip_experts);
        orvex_self_spec_init(&rc.self_spec, rc.opt, o.draft_skip_drafts);
        if (rc.self_spec.enabled) {
            rc.self_spec_active = true;
            run_debug("[SELF-SPEC] Mode %s: %d drafts, %d experts (save/restore, all memory types)\n",
                      o.draft_skip_experts > 0 ? "A (expert reduce)" : "C (backbone)", o.draft_skip_drafts,
                      o.draft_skip_experts < 0 ? 0 : o.draft_skip_experts);
        }
    }
    const int32_t m = rc.cached_spec_m;
    if (m >= 1 && rc.opt_moe && rc.budget >= 1) {
        // Two-tier and cached-spec share the draft length m and exclude each other: a t1c of 1 or
        // more selects two-tier, and cached-spec is not tried even if that init fails. With m = 4
        // and t1c = 3 the reported draft is 12 tokens per round.
        if (o.t1c >= 1) {
            orvex_twotier_init(&rc.twotier, m, o.t1c);
            if (rc.twotier.enabled) {
                rc.twotier_active = true;
                run_debug("[TWOTIER] M=%d, N=%d tier1 cycles (%d draft/round), GPU LUT + cpu-moe verify\n", m, o.t1c,
                          m * o.t1c);
            }
        } else {
            orvex_cached_spec_init(&rc.cached_spec, m);
            if (rc.cached_spec.enabled) {
                rc.cached_spec_active = true;
                run_debug("[CACHED-SPEC] M=%d draft tokens, GPU LUT (zero callback)\n", m);
                // Verification on the CPU is requested only with CPU offload, at least two draft
                // tokens and no loaded profiles.
                if (offload_flags.cpu_offload && m >= 2 && !orvex_moe_optimizer_has_profiles()) {
                    orvex_moe_optimizer_set_cpu_moe_verify(rc.opt, true);
                }
            }
        }
    }
}

}  // namespace

// The optimizer comes before the context, because it may add its callback to cparams, and the
// remaining steps need the finished context. Returns 0 on success and 3 if the context cannot be
// created.
int run_moe_setup(run_ctx & rc) {
    const run_options & o = rc.opts;
    if (wants_optimizer(rc)) {
        create_optimizer(rc);
    }
    if (rc.experts_per_token >= 1) {
        if (rc.opt) {
            orvex_moe_optimizer_set_topk(rc.opt, rc.experts_per_token);
        }
        run_debug("[pelloq] --top-k-experts %d\n", rc.experts_per_token);
    }

    rc.ctx = llama_init_from_model(rc.model, rc.cparams);
    // cmd_run returns without run_teardown when set-up fails, so this branch must release what the
    // run already holds. The model goes last, and the pointers are cleared so that none is left
    // dangling.
    if (!rc.ctx) {
        fprintf(stderr, "Error: failed to create context\n");
        orvex_moe_optimizer_free(rc.opt);
        rc.opt = nullptr;
        llama_sampler_free(rc.chain);
        rc.chain = nullptr;
        llama_model_free(rc.model);
        rc.model = nullptr;
        return 3;
    }
    // The layer-skip road's layer range and the experts per token (top-k,
    // self-spec drafts) shape this context's decodes.
    orvex_pipeline_attach_context(rc.ctx);
    if (rc.opt_moe) {
        moe_context_steps(rc);
    }
    decode_modes(rc);
    rc.n_vocab = llama_vocab_n_tokens(rc.vocab);
    if (!o.profile_layers.empty()) {
        routing_profile_open(rc);
    }
    if (o.interactive) {
        fprintf(stderr, "Model loaded. Type your message (or /bye to quit).\n\n");
    }
    return 0;
}

// Runs once the turns are over, whatever status they returned. Order matters throughout: users are
// released before what they use, and the freed pointers are set to null.
void run_teardown(run_ctx & rc) {
    // The speculative state was initialised with the optimizer, so it is cleaned up while rc.opt
    // still exists.
    if (rc.spec.enabled) {
        orvex_speculative_cleanup(&rc.spec);
    }
    if (rc.routing_file) {
        fclose(rc.routing_file);
        rc.routing_file = nullptr;
    }
    // The model gets its own shape back before the context and model go.
    orvex_pipeline_attach_context(nullptr);
    orvex_moe_optimizer_free(rc.opt);
    rc.opt = nullptr;
    // The context may hold the chain as its backend sampler: it goes first.
    llama_free(rc.ctx);
    rc.ctx = nullptr;
    llama_sampler_free(rc.chain);
    rc.chain = nullptr;
    // A llama context refers to its model for its whole life, so the model may go only after
    // llama_free.
    llama_model_free(rc.model);
    rc.model = nullptr;
}
