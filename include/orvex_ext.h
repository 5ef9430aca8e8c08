// Extension functions of the inference library beyond the public llama.cpp API.
//
// Where llama.cpp can do the work these are real (recurrent-state snapshots,
// sequence hashes, architecture lookups, tensor walks); elsewhere they report
// "not available" (-1, false, 0, null) so that callers take their fallbacks.
// Setters and hooks record their calls so that tests can observe them.
#pragma once

#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- multi-token-prediction head ------------------------------------------
// A model loaded with its NextN block (llama_model_params.load_mtp) drafts
// through a second context of the MTP type, made by orvex_mtp_head_init; every
// target decode must then be mirrored into it with orvex_mtp_observe. Without
// a head, drafting answers "no draft".
// Makes the head's context for ctx; false: the model has no loaded head.
bool orvex_mtp_head_init(llama_context * ctx);
// Frees the head's context (before ctx is freed; llama_free of ctx also does
// it, see ext/ext_state.h).
void orvex_mtp_head_free(llama_context * ctx);
// Mirrors one successful target decode of `batch` into the head.
void orvex_mtp_observe(llama_context * ctx, const llama_batch & batch);
void llama_mtp_set_seq(llama_context * ctx, llama_seq_id seq);
// Next draft after `last`: the window's anchor on the first call after
// llama_mtp_set_seq, then the previous draft. -1: no draft.
llama_token llama_mtp_draft(llama_context * ctx, llama_token last);
float       llama_mtp_draft_conf(llama_context * ctx);    // probability of the last draft
float       llama_mtp_draft_margin(llama_context * ctx);  // its logit lead over the runner-up
void        llama_mtp_select_row(llama_context * ctx, int32_t n_accepted);
llama_token llama_mtp_argmax_ith(llama_context * ctx, int32_t row);  // -1: none kept
// Logits are always copied to the host; the flag is only recorded.
void llama_set_skip_logits(llama_context * ctx, bool skip);
// The sequence the head drafts for, as last set (-1 before any call).
llama_seq_id orvex_mtp_current_seq(const llama_context * ctx);
// True when drafting through the model's head is available on this context.
bool orvex_mtp_has_head(llama_context * ctx);

// ---- recurrent state --------------------------------------------------------
// A mirror of the recurrent part of sequence state. Opaque to the engine: only
// the functions below read or write it.
struct orvex_recurrent_snapshot_t {
    struct seq_entry {
        llama_seq_id         seq  = -1;
        llama_pos            next = -1;  // position the saved state stands at
        std::vector<uint8_t> data;
    };
    std::vector<seq_entry> seqs;
    bool                   taken = false;
};

// Saves the recurrent state of the sequence the MTP head follows (or of every
// sequence holding state when none is set). True and nothing stored for a
// model that is neither recurrent nor hybrid.
bool orvex_recurrent_snapshot(llama_context * ctx, orvex_recurrent_snapshot_t * snap);
// Brings the recurrent state back to the snapshot. The state can only stand
// where it was saved: restoring to another position is refused with a log line
// and leaves the state as it is.
void orvex_recurrent_restore(llama_context * ctx, orvex_recurrent_snapshot_t * snap, llama_pos pos);
// Declares that the sequence's recurrent state stands at pos: restores the
// state armed by llama_gdn_record_arm when it was armed at pos.
void orvex_recurrent_mark_pos(llama_context * ctx, llama_seq_id seq, llama_pos pos);
// Arms a partial snapshot of the followed sequence before a verify decode.
void llama_gdn_record_arm(llama_context * ctx, int32_t rows);
// Folding per-token states is not available: always false (callers relay).
bool llama_gdn_fold(llama_context * ctx, int32_t rows);
// Whether llama_gdn_fold can ever succeed in this build (false).
bool orvex_gdn_fold_available();
// Size in bytes of the recurrent state of n_seq sequences (the rollback
// mirror); 0 for a model without recurrent layers.
size_t llama_model_rs_size_bytes(const llama_model * model, uint32_t n_seq);

// ---- batches and checkpoints -------------------------------------------------
void llama_model_ple_prefetch(const llama_model * model, const llama_token * tokens, int32_t n_tokens, int32_t n_rows);
// llama.cpp splits micro-batches itself; the requested size is recorded.
void     llama_set_n_ubatch(llama_context * ctx, uint32_t n_ubatch);
uint32_t orvex_requested_n_ubatch(const llama_context * ctx);  // 0 before any call
void     orvex_set_kv_reserve_cap(int32_t cap);
int32_t  orvex_kv_reserve_cap();  // last cap set, -1 before
bool     orvex_mtp_seq_save(llama_context * ctx, llama_seq_id seq, llama_pos pos, std::vector<float> & out);
bool     orvex_mtp_seq_restore(llama_context * ctx, llama_seq_id seq, llama_pos pos, const std::vector<float> & in);
// Hash of the sequence's state; lo/hi receive its position range (-1 when empty).
uint64_t orvex_mtp_seq_kv_hash(llama_context * ctx, llama_seq_id seq, int32_t * lo, int32_t * hi);

// ---- start-up -----------------------------------------------------------------
// Lists the names of the ORVEX_ switches set in the environment (never values).
void orvex_env_audit();
bool orvex_mtp_kv_prealloc(llama_context * ctx);  // false: no MTP head (made by orvex_mtp_head_init)
typedef void * (*orvex_tensor_visitor)(void * user_data, const char * name, ggml_tensor * tensor);
// Calls visitor once per weight tensor of the model; returns the count visited.
int orvex_model_foreach_tensor(const llama_model * model, orvex_tensor_visitor visitor, void * user_data);

// ---- rows of a multi-row decode as one-row decodes compute them --------------
// Keeps the context's CPU attention on the whole-row road at any batch size
// (one query row is otherwise split across threads over long caches) until
// called again with on false. False when the context has no CPU backend that
// offers it.
bool orvex_pin_attention_rows(llama_context * ctx, bool on = true);
// The weight types of the model's matrix products whose CPU kernel rounds a
// row differently in a batch of two rows or more than in a one-row one
// (", "-joined); empty when every product is row-invariant at any row count.
// Weights repacked for the CPU are not listed here (see below).
std::string orvex_multirow_weight_types(const llama_model * model);
// The types of the model's weights that are repacked for the CPU (", "-joined;
// empty when none is). Their product takes a 4-row kernel for each group of
// four rows of a batch of four rows or more, which rounds otherwise than the
// one-row kernel; batches of up to orvex_verify_piece_rows rows take the
// one-row kernel for every row.
std::string orvex_repacked_weight_types(const llama_model * model);
// The most rows one decode may hold for every row to be computed as a one-row
// decode computes it, as far as the weight products decide it: 3 when some
// weight is repacked, 0 (no limit) otherwise.
int32_t orvex_verify_piece_rows(const llama_model * model);
// True when this library can build the architecture named by a GGUF file's
// "general.architecture".
bool llama_model_arch_supported(const char * arch);

// ---- expert-cache setters -------------------------------------------------------
// The callbacks' parameters belong to the library; no expert cache exists here,
// so a registration is only stored and logged.
typedef void (*orvex_generic_fn)(void);
void ggml_backend_sched_set_direct_weight_fn(orvex_generic_fn fn);
void ggml_backend_set_expert_cache_copy_fn(orvex_generic_fn fn);
void ggml_backend_set_expert_cache_flush_fn(orvex_generic_fn fn);
void ggml_backend_set_expert_cache_redirect_fn(orvex_generic_fn fn);
void ggml_backend_set_expert_cache_stream_fn(orvex_generic_fn fn);
void ggml_backend_set_expert_cache_ids_fn(orvex_generic_fn fn);
void ggml_backend_set_expert_cache_pfx_fn(orvex_generic_fn fn);
void ggml_backend_set_expert_cache_extra_fn(orvex_generic_fn fn);
void ggml_backend_set_expert_cache_ntokens_fn(orvex_generic_fn fn);
void ggml_backend_set_expert_cache_pass_begin_fn(orvex_generic_fn fn);
void ggml_backend_set_expert_cache_group_fn(orvex_generic_fn fn);

// Registration log: setter names in call order, with the callback stored.
struct orvex_registration {
    std::string      setter;
    orvex_generic_fn fn;
};
std::vector<orvex_registration> orvex_registration_log();
void                            orvex_registration_log_clear();
