/*
 * Runs batches on the llama context: poll_once pops a request from one ring, gets its tokens and
 * pushes one result onto the other. A request is answered from an armed continuation if it fits,
 * and otherwise goes through process, where the plain road checks the batch, brings sequence
 * memory to the right position, decodes, and picks one token per slot. A false return anywhere on
 * that road makes poll_once empty the sequences of the batch's rows and answer with an error
 * result. init must come before polling, and stop releases what init made but leaves the context
 * to its owner.
 */
#include "gpu_engine.h"

#include "expert_hooks.h"
#include "sampling.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace quellix {

namespace {

constexpr uint64_t k_dre_base_bytes = 402653184ULL;  // 384 MiB

bool has_row(const std::vector<int32_t> & list, int32_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Called from init, so these switches hold for the whole run. A few others, such as
// ORVEX_SEED_TRACE and ORVEX_DRE_RETURN_TIMERS, are looked up again for each batch that reaches
// their code.
engine_switches read_engine_switches(const env_rules::lookup_fn & env) {
    engine_switches s;
    s.db_timers = env_rules::is_set("ORVEX_DB_TIMERS", env);
    s.dre       = env_rules::is_non_zero("ORVEX_DRE", env);
    if (env_rules::is_set("ORVEX_DRE_PREFILL_MB_PER_TOK", env)) {
        // Mebibytes per token become whole bytes: 1.5 gives 1572864. When the variable is unset
        // the member keeps its declared default.
        s.dre_prefill_bytes =
            static_cast<uint64_t>(env_rules::double_or("ORVEX_DRE_PREFILL_MB_PER_TOK", 0.0, env) * 1048576.0);
    }
    // Stays a double because it is multiplied by the square of the row count before it is cut to
    // whole bytes; 0.001 gives 1048.576, whose fraction would otherwise be lost for each of those
    // products.
    s.dre_prefill_bytes2 = env_rules::double_or("ORVEX_DRE_PREFILL_MB_PER_TOK2", 0.0, env) * 1048576.0;
    s.kv_reserve_cap     = env_rules::is_unset_or_non_zero("ORVEX_KV_RESERVE_CAP", env);
    s.triggerless        = env_rules::is_unset_or_non_zero("ORVEX_MTP_TRIGGERLESS", env);
    s.log_margin =
        env_rules::is_set_non_empty("ORVEX_LOG_MARGIN", env) && env_rules::is_non_zero("ORVEX_LOG_MARGIN", env);
    const char * kv = env("ORVEX_MTP_KV_HASH");
    // Only the exact text "1" switches this on; other non-zero values do not.
    s.kv_hash       = kv && std::string(kv) == "1";
    return s;
}

// Returns an empty string for a batch that may be decoded, else the reason for refusing it. The
// order of the tests matters: the sign is tested before the count is made unsigned, and the list
// lengths before any row is indexed.
std::string check_batch(const BatchRequest & rq, uint32_t n_batch, uint32_t n_seq_max) {
    const int32_t n = rq.n_tokens;
    if (n < 0) {
        return "negative row count";
    }
    const size_t un = static_cast<size_t>(n);
    if (rq.token.size() < un || rq.pos.size() < un || rq.seq_id.size() < un || rq.slot.size() < un ||
        rq.logits.size() < un) {
        return "per-row data shorter than its " + std::to_string(n) + " rows";
    }
    if (static_cast<uint32_t>(n) > n_batch) {
        return std::to_string(n) + " rows exceed the context's batch size " + std::to_string(n_batch);
    }
    auto seq_ok = [n_seq_max](int32_t s) { return s >= 0 && static_cast<uint32_t>(s) < n_seq_max; };
    for (const auto * list : { &rq.clear_seqs, &rq.restore_slots, &rq.snapshot_slots }) {
        for (int32_t s : *list) {
            if (!seq_ok(s)) {
                return "sequence " + std::to_string(s) + " outside the context's " + std::to_string(n_seq_max);
            }
        }
    }
    // Last position seen per sequence, with INT32_MIN for none yet. A sequence may start at any
    // position from 0 up and must then rise by one: 5, 6, 7 passes, while 5, 7 is refused at the
    // second row. Rows of different sequences may be interleaved. The start is not compared with
    // what the context already holds.
    std::vector<int32_t> last(n_seq_max, INT32_MIN);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t s = rq.seq_id[i];
        // Must come before last[s] is read, since s is used as an index into a vector of n_seq_max
        // entries.
        if (!seq_ok(s) || !seq_ok(rq.slot[i])) {
            return "row " + std::to_string(i) + " names sequence " + std::to_string(s) + ", slot " +
                   std::to_string(rq.slot[i]) + " outside the context's " + std::to_string(n_seq_max);
        }
        const int32_t p = rq.pos[i];
        if (last[s] == INT32_MIN ? p < 0 : p != last[s] + 1) {
            return "row " + std::to_string(i) + " of sequence " + std::to_string(s) + " at position " +
                   std::to_string(p) + " does not follow position " +
                   (last[s] == INT32_MIN ? std::string("none") : std::to_string(last[s]));
        }
        last[s] = p;
    }
    return {};
}

// Gives each slot of the failed batch one token of -1, however many rows it had: slots 2, 2, 5
// become slots 2, 5 with tokens -1, -1 and n = 2. The count is clamped to the range 0 to
// slot.size() because the batch may be here precisely because its row count was bad.
BatchResult make_error_result(const BatchRequest & rq) {
    BatchResult r;
    r.failed       = true;
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(rq.n_tokens, 0)), rq.slot.size());
    for (size_t i = 0; i < n; ++i) {
        if (!has_row(r.slot, rq.slot[i])) {
            r.slot.push_back(rq.slot[i]);
            r.token.push_back(-1);
        }
    }
    // A multimodal request may carry no rows at all; its slot then comes from mm_slot so that the
    // failure still reaches a slot.
    if (r.slot.empty() && rq.mm_prompt && rq.mm_slot >= 0) {
        r.slot.push_back(rq.mm_slot);
        r.token.push_back(-1);
    }
    r.n = static_cast<int32_t>(r.slot.size());
    return r;
}

// stop resets each handle it frees, so an explicit stop followed by destruction releases nothing
// twice.
gpu_engine::~gpu_engine() {
    stop();
}

// Order matters: the switches and context sizes come first, then the thread counts, then the MTP
// head and the attention pin, because the verify-row report below depends on both of their
// outcomes. A null context skips the context-bound steps but still marks the engine as
// initialised.
void gpu_engine::init(llama_context * c, batch_ring * in, result_ring * out) {
    ctx     = c;
    batches = in;
    results = out;
    sw      = read_engine_switches(env);
    if (ctx) {
        // Capacity can only rise here: it is at least the context's batch size, and a larger
        // preset value is kept. The batch is allocated with embedding size 0, which makes
        // llama.cpp allocate token ids rather than embeddings.
        batch_capacity = std::max<int32_t>(batch_capacity, static_cast<int32_t>(llama_n_batch(ctx)));
        n_seq_max_     = llama_n_seq_max(ctx);
        n_vocab_       = llama_vocab_n_tokens(llama_model_get_vocab(llama_get_model(ctx)));
        batch          = llama_batch_init(batch_capacity, 0, static_cast<int32_t>(n_seq_max_));
        batch_created_ = true;
    }
    if (ctx) {
        threads_gov     = vantrel_common::make_thread_governor(llama_n_threads(ctx), llama_n_threads_batch(ctx), env);
        threads_gov_log = vantrel_common::governor_logs_changes(env);
        std::fputs(vantrel_common::governor_line(threads_gov, "[quellix]").c_str(), stderr);
        if (threads_gov.active()) {
            llama_set_n_threads(ctx, threads_gov.gen(), threads_gov.batch());
        }
    }
    inited_          = true;
    // The head is set up only when windows are asked for; the short circuit leaves the flag false
    // otherwise, and stop frees the head only if the flag is set.
    mtp_head_present = ctx && spec.mtp && orvex_mtp_head_init(ctx);
    // With one slot the front end asks for batch-invariant small batches
    // (ORVEX_FA_BI_MAXQ among them): every decode, plain or verify, then keeps
    // attention on the whole-row road, so a verify row is computed as a
    // one-row decode computes it.
    attention_rows_pinned = ctx && env_rules::is_set("ORVEX_FA_BI_MAXQ", env) && orvex_pin_attention_rows(ctx);
    if (ctx && spec.mtp) {
        // What keeps a verify row from rounding as a one-row decode does. A
        // recurrent layer takes a chunked road for several tokens and a
        // per-token one for one, so such models are never claimed.
        const llama_model * model = llama_get_model(ctx);
        // Collects each reason why a verify row could round differently, joined by "; ". An empty
        // string at the end is what allows the stronger claim to be printed.
        std::string         why;
        auto                add = [&why](const std::string & s) { why += (why.empty() ? "" : "; ") + s; };
        if (!attention_rows_pinned) {
            add("attention not pinned");
        }
        const std::string multirow = orvex_multirow_weight_types(model);
        if (!multirow.empty()) {
            add("multi-row kernels for " + multirow);
        }
        const bool recurrent = llama_model_is_recurrent(model) || llama_model_is_hybrid(model);
        if (recurrent) {
            add("recurrent layers");
        }
        // Repacked weights: the window is verified in pieces whose rows all
        // take the one-row product. A head or recorded recurrent states need
        // the whole window in one decode.
        const std::string repacked = orvex_repacked_weight_types(model);
        // Stays 0 when a head, recurrent layers or recorded states are in play. With 0, repacked
        // weights count as a reason against the claim; with a positive value they do not, because
        // verification is then split into pieces of that many rows.
        verify_piece_rows = (!mtp_head_present && !recurrent && !spec.replayssm) ? orvex_verify_piece_rows(model) : 0;
        if (!repacked.empty() && verify_piece_rows == 0) {
            add("4-row kernels for repacked " + repacked);
        }
        if (why.empty()) {
            const std::string pieces =
                verify_piece_rows > 0
                    ? ", repacked " + repacked + " verified " + std::to_string(verify_piece_rows) + " rows per decode"
                    : "";
            std::fprintf(stderr,
                         "[mtp] verify rows computed as one-row decodes compute them (attention whole-row, "
                         "every weight product row-invariant%s): windows keep plain decoding's output\n",
                         pieces.c_str());
        } else {
            std::fprintf(stderr,
                         "[mtp] verify rows may round otherwise than one-row decodes (%s): windows can leave plain "
                         "decoding's output where two tokens nearly tie\n",
                         why.c_str());
        }
    }
    if (spec.replayssm && !orvex_gdn_fold_available()) {
        std::fprintf(stderr,
                     "[replayssm] ORVEX_REPLAYSSM: folding recorded recurrent states is not available in this build "
                     "-- a window that rejects a draft is restored and re-decoded (relay); a fully accepted window "
                     "keeps its verify decode\n");
    }
    // A failed load does not stop the engine: with a null draft context, feed_histories skips the
    // draft history.
    if (!draft_model_load()) {
        draft_model.ctx = nullptr;
    }
}

// State 1 marks a chain that is installed in the context. Both lists are emptied at the end, so a
// second call finds nothing to do.
void gpu_engine::release_samplers() {
    for (size_t s = 0; s < backend_samplers.size(); ++s) {
        if (!backend_samplers[s]) {
            continue;
        }
        // A chain the context still holds must leave it before it is freed.
        if (backend_sampler_state[s] == 1 && ctx) {
            llama_set_sampler(ctx, static_cast<llama_seq_id>(s), nullptr);
        }
        llama_sampler_free(backend_samplers[s]);
        backend_samplers[s] = nullptr;
    }
    backend_samplers.clear();
    backend_sampler_state.clear();
}

// Samplers go first, since detaching them needs a live context, and the draft context is freed
// before the draft model it was made from. The main context is used here but not freed, so its
// owner must keep it alive until this returns.
void gpu_engine::stop() {
    release_samplers();
    if (mtp_head_present && ctx) {
        orvex_mtp_head_free(ctx);
        mtp_head_present = false;
    }
    if (batch_created_) {
        llama_batch_free(batch);
        batch          = llama_batch{};
        batch_created_ = false;
    }
    if (draft_model.batch_created) {
        llama_batch_free(draft_model.batch);
        draft_model.batch         = llama_batch{};
        draft_model.batch_created = false;
    }
    if (draft_model.ctx) {
        llama_free(draft_model.ctx);
        draft_model.ctx = nullptr;
    }
    if (draft_model.sampler) {
        llama_sampler_free(draft_model.sampler);
        draft_model.sampler = nullptr;
    }
    if (draft_model.model) {
        llama_model_free(draft_model.model);
        draft_model.model = nullptr;
    }
    if (dump_file_) {
        std::fclose(dump_file_);
        dump_file_ = nullptr;
    }
}

void gpu_engine::follow_free_cores() {
    if (!ctx) {
        return;
    }
    // Thread counts are handed to the context only when the poll reports true, so an idle loop
    // does not set them again on each pass.
    if (threads_gov.poll()) {
        llama_set_n_threads(ctx, threads_gov.gen(), threads_gov.batch());
        if (threads_gov_log) {
            std::fputs(vantrel_common::governor_change_line(threads_gov, "[quellix]").c_str(), stderr);
        }
    }
    // A raise the system had no threads for: said once (every time with
    // ORVEX_ADAPT_THREADS=2).
    if (threads_gov.refusals() != threads_gov_refusals) {
        // A remembered count of 0 means that no refusal has been reported yet, so the first one is
        // printed even without change logging.
        if (threads_gov_refusals == 0 || threads_gov_log) {
            std::fputs(vantrel_common::governor_refusal_line(threads_gov, "[quellix]").c_str(), stderr);
        }
        threads_gov_refusals = threads_gov.refusals();
    }
}

// Returns false only when there was no batch to take. Once a batch is popped, each path pushes
// exactly one result, failed batches included, so whoever waits on the result ring gets an answer
// for each request.
bool gpu_engine::poll_once() {
    // Also while idle, so that the first batch after a pause is measured
    // against a recent reading.
    follow_free_cores();
    BatchRequest rq;
    if (!batches || !batches->pop(rq)) {
        return false;
    }
    if (pre_batch) {
        pre_batch();
    }
    BatchResult result;
    // Tried before process, because a match is answered by the window code in place of the plain
    // decode. The observer still sees the request and its result as on the normal road.
    if (try_triggerless(rq, result)) {
        if (batch_observer) {
            batch_observer(rq, result);
        }
        result_ring_push(*results, std::move(result));
        return true;
    }
    if (process(rq, result)) {
        // A window is extended only after a successful one-row decode step that produced one
        // token. Prompt pieces and batches of several rows keep their plain result.
        if (spec.mtp && !result.failed && result.n == 1 && result.token.size() == 1 && rq.n_tokens == 1 &&
            rq.logits[0] && rq.max_prompt_len == 0) {
            mtp_window_extend(rq, result);
        }
    } else {
        // The failure may have come after some sequences were already changed, so they are emptied
        // before the error goes out; otherwise a later request in that slot could build on
        // half-written state.
        clear_touched(rq);
        result = make_error_result(rq);
    }
    if (batch_observer) {
        batch_observer(rq, result);
    }
    result_ring_push(*results, std::move(result));
    return true;
}

// Answers a one-row decode step from the continuation armed earlier, without the plain decode.
// Returns false, with the result left or reset to empty, when the request does not fit or the
// window yields nothing; the caller then processes the request normally.
bool gpu_engine::try_triggerless(const BatchRequest & rq, BatchResult & result) {
    const mtp_continuation_state & c = mtp_continuation;
    if (!sw.triggerless || !spec.mtp || !c.armed || rq.n_tokens != 1 || rq.max_prompt_len != 0 ||
        !rq.clear_seqs.empty() || !rq.restore_slots.empty() || !rq.snapshot_slots.empty() || rq.token.empty() ||
        rq.pos.empty() || rq.seq_id.empty() || rq.slot.empty() || rq.logits.empty() || !rq.logits[0]) {
        return false;
    }
    // Slot, sequence, token and position must all equal the armed values. A single difference
    // means the request continues from some other state than the one prepared.
    if (rq.slot[0] != c.slot || rq.seq_id[0] != c.seq || rq.token[0] != c.token || rq.pos[0] != c.pos) {
        return false;
    }
    // Requests with a positive temperature go the normal way, where their own sampling settings
    // are applied.
    if (!rq.temperature.empty() && rq.temperature[0] > 0.0f) {
        return false;
    }
    // Disarmed before use, so one continuation is tried at most once whether or not it yields
    // tokens.
    mtp_continuation.armed = false;
    result                 = BatchResult{};
    result.slot.push_back(rq.slot[0]);
    // The fed token stands in as the result so that the window code can extend from it; it is
    // replaced below before anything is returned as an answer.
    result.token.push_back(rq.token[0]);
    result.n         = 1;
    triggerless_call = true;
    mtp_window_extend(rq, result);
    triggerless_call = false;
    if (!result.accepted.empty()) {
        // The first accepted token becomes the step's own token and leaves the list: accepted 11,
        // 12, 13 turns into token 11 with accepted 12, 13. Leaving it in the list would deliver it
        // twice.
        result.token[0] = result.accepted.front();
        result.accepted.erase(result.accepted.begin());
        triggerless_answers++;
        return true;
    }
    result = BatchResult{};
    return false;
}

void gpu_engine::clear_touched(const BatchRequest & rq) {
    if (!ctx) {
        return;
    }
    // Every sequence the batch names is emptied, so that the requests that
    // follow in those slots start from a clean sequence.
    llama_memory_t mem = llama_get_memory(ctx);
    // Used here as a seen mark per sequence, so a prompt of many rows clears its sequence once.
    // The range test in the lambda is needed because check_batch may have refused the batch for
    // exactly such an id.
    seq_rows_.assign(n_seq_max_, 0);
    auto clear = [&](int32_t s) {
        if (s >= 0 && static_cast<uint32_t>(s) < n_seq_max_ && !seq_rows_[s]) {
            seq_rows_[s] = 1;
            llama_memory_seq_rm(mem, s, -1, -1);
        }
    };
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(rq.n_tokens, 0)), rq.seq_id.size());
    for (size_t i = 0; i < n; ++i) {
        clear(rq.seq_id[i]);
    }
    if (rq.mm_prompt) {
        clear(rq.mm_slot);
    }
}

bool gpu_engine::process(const BatchRequest & rq, BatchResult & result) {
    // Any batch that gets this far can change the context, so a continuation prepared from the
    // earlier state must not be used afterwards.
    mtp_continuation.armed = false;
    if (rq.mm_prompt) {
        return prefill_multimodal(rq, result);
    }
    step_times tm;
    tm.start      = ggml_time_us();
    const bool ok = process_plain(rq, result, tm);
    // Runs after failures too; timestamps not reached keep their initial values.
    print_decode_timers(rq.n_tokens, tm);
    return ok;
}

// The steps depend on their order: check, update histories, clear, restore, truncate, fill, set up
// the context, decode, snapshot, pick. Returning false at any of them leaves the clean-up to
// poll_once.
bool gpu_engine::process_plain(const BatchRequest & rq, BatchResult & result, step_times & tm) {
    const int32_t n = rq.n_tokens;
    if (n > 8 && env_rules::is_set("ORVEX_DRE", env)) {
        dre_prepare_ubatch_stub(n);
    }
    if (!rq.prompt.empty() && ctx) {
        llama_model_ple_prefetch(llama_get_model(ctx), rq.prompt.data(), static_cast<int32_t>(rq.prompt.size()), n);
    }
    if (n <= 0 || !ctx || !batch_created_) {
        return false;
    }
    // The library asserts on more rows than its batch size and on sequence ids
    // outside the context: such a batch is answered as failed, never decoded.
    const std::string why = check_batch(rq, std::min<uint32_t>(llama_n_batch(ctx), batch_capacity), n_seq_max_);
    if (!why.empty()) {
        std::fprintf(stderr, "[quellix] batch refused, not decoded: %s\n", why.c_str());
        return false;
    }

    feed_histories(rq);

    llama_memory_t mem = llama_get_memory(ctx);
    // Clearing comes before restoring, and restoring before truncation: the checkpoint puts the
    // recurrent state back, and truncation then cuts what lies beyond the first new row. Clearing
    // after a restore would wipe the state just put back.
    for (int32_t s : rq.clear_seqs) {
        llama_memory_seq_rm(mem, s, -1, -1);
    }
    for (int32_t s : rq.restore_slots) {
        if (!checkpoint_restore(rq, s)) {
            return false;
        }
    }
    if (!truncate_sequences(rq)) {
        return false;
    }

    fill_batch(rq);
    if (attention_rows_pinned) {
        // Decode rows (and the verify and relay decodes after them) keep the
        // whole-row road; a prompt piece takes the library's fastest, alike
        // with and without windows.
        orvex_pin_attention_rows(ctx, rq.max_prompt_len == 0);
    }
    dre_set_context_stub(rq.slot[0]);
    // Covers batches that fit the current micro-batch; larger ones are counted inside grow_ubatch
    // together with their extra size. The lower bound of 9 rows matches the n > 8 test above.
    if (sw.dre && n >= 9 && static_cast<uint32_t>(n) <= llama_n_ubatch(ctx)) {
        dre_count_stub(k_dre_base_bytes);
    }
    grow_ubatch(rq);
    install_backend_samplers(rq);

    tm.pre = ggml_time_us();
    ++decode_calls;
    const int ret = llama_decode(ctx, batch);
    tm.post       = ggml_time_us();
    // Any non-zero return counts as failure, including the positive codes that llama_decode uses
    // for recoverable conditions such as finding no memory slot; nothing is retried here.
    if (ret != 0) {
        std::fprintf(stderr, "[quellix] llama_decode failed, ret = %d\n", ret);
        return false;
    }
    if (mtp_head_present) {
        orvex_mtp_observe(ctx, batch);
    }
    // Only a plain one-row decode is a fair reference, so prompt pieces and larger batches are
    // left out. The time passed is in microseconds and covers llama_decode alone.
    if (spec.ngram_adapt != 0 && n == 1 && rq.max_prompt_len == 0) {
        ngram_plain_baseline(rq.slot[0], static_cast<double>(tm.post - tm.pre));
    }

    // Has to follow the decode, because the state to save is the one reached after this batch's
    // last row. A failed snapshot fails the whole batch, although its tokens could have been
    // picked.
    for (int32_t s : rq.snapshot_slots) {
        if (!checkpoint_snapshot(s)) {
            return false;
        }
    }
    if (sw.kv_hash) {
        kv_hash_lines(rq);
    }
    if (!rq.restore_slots.empty() || !rq.snapshot_slots.empty()) {
        checkpoint_batch_line(rq);
    }
    pick_tokens(rq, result);
    dump_logits(rq, result);
    return true;
}

// Keeps the token histories used for drafting in step with what the context is about to hold. Runs
// after check_batch, so slots and rows are known to be in range of the context; the size tests
// guard the history list, which may be shorter.
void gpu_engine::feed_histories(const BatchRequest & rq) {
    if (spec.ngram_draft >= 1) {
        // A restored slot takes up another prompt in the middle, so its old history no longer
        // describes it. A row at position 0 starts a prompt afresh and clears the history for the
        // same reason.
        for (int32_t s : rq.restore_slots) {
            if (static_cast<size_t>(s) < ngram_histories.size()) {
                ngram_histories[s].clear();
            }
        }
        for (int32_t i = 0; i < rq.n_tokens; ++i) {
            const int32_t slot = rq.slot[i];
            if (rq.pos[i] == 0 && static_cast<size_t>(slot) < ngram_histories.size()) {
                ngram_histories[slot].clear();
            }
            ngram_put(slot, rq.pos[i], rq.token[i]);
        }
    }
    if (draft_model.ctx && !draft_disabled) {
        draft_history_feed(rq);
    }
}

// Drops whatever a sequence still holds from its first new position on. With positions 0 to 99
// stored and a batch starting at 40, positions 40 and up are removed and 0 to 39 are reused. In
// ordinary decoding nothing lies beyond the new position, so the call removes nothing.
bool gpu_engine::truncate_sequences(const BatchRequest & rq) {
    // Rows of a sequence are consecutive (checked), so its first row holds p0.
    seq_first_pos_.assign(n_seq_max_, -1);
    for (int32_t i = 0; i < rq.n_tokens; ++i) {
        if (seq_first_pos_[rq.seq_id[i]] < 0) {
            seq_first_pos_[rq.seq_id[i]] = rq.pos[i];
        }
    }
    llama_memory_t mem = llama_get_memory(ctx);
    for (uint32_t s = 0; s < n_seq_max_; ++s) {
        const int32_t p0 = seq_first_pos_[s];
        // -1 means the sequence has no row in this batch. Sequences starting at 0 are skipped as
        // well, and those in clear_seqs have already been emptied.
        if (p0 < 1 || has_row(rq.clear_seqs, static_cast<int32_t>(s))) {
            continue;
        }
        // A refusal is printed once per engine, not once per sequence. It fails the batch only if
        // the sequence was restored from a checkpoint in this batch; otherwise decoding goes on.
        if (!llama_memory_seq_rm(mem, static_cast<llama_seq_id>(s), p0, -1)) {
            if (!truncation_warned_) {
                truncation_warned_ = true;
                std::fprintf(stderr,
                             "[quellix] WARNING: seq_rm(seq=%d, p0=%d) was REFUSED -- this model's state cannot be "
                             "truncated; KV for this sequence is now inconsistent (set ORVEX_HYBRID_PREFIX=1 for "
                             "checkpoint-based reuse)\n",
                             static_cast<int>(s), p0);
            }
            if (has_row(rq.restore_slots, static_cast<int32_t>(s))) {
                std::fprintf(stderr, "[hybrid-prefix] seq_rm refused AFTER checkpoint restore (seq %d, p0 %d)\n",
                             static_cast<int>(s), p0);
                return false;
            }
        }
    }
    return true;
}

// Overwrites the one batch allocated in init, so no step allocates. Each row belongs to exactly
// one sequence, and rows without the logits flag produce no output that pick_tokens could read.
void gpu_engine::fill_batch(const BatchRequest & rq) {
    // The fields common_batch_add would write, without a sequence list per row.
    const int32_t n = rq.n_tokens;
    for (int32_t i = 0; i < n; ++i) {
        batch.token[i]     = rq.token[i];
        batch.pos[i]       = rq.pos[i];
        batch.n_seq_id[i]  = 1;
        batch.seq_id[i][0] = rq.seq_id[i];
        batch.logits[i]    = rq.logits[i] ? 1 : 0;
    }
    batch.n_tokens = n;
}

void gpu_engine::grow_ubatch(const BatchRequest & rq) {
    const uint32_t n   = static_cast<uint32_t>(rq.n_tokens);
    // The larger of the context's value and the last size set here, so the micro-batch only grows
    // and a batch that fits costs nothing more than this comparison.
    const uint32_t cur = std::max(llama_n_ubatch(ctx), n_ubatch_grown_);
    if (n <= cur) {
        return;
    }
    const bool dre_rt = env_rules::is_set("ORVEX_DRE_RETURN_TIMERS", env);
    if (sw.dre) {
        const int64_t  t0    = ggml_time_us();
        // The linear part charges only the rows beyond the current size, the quadratic part the
        // full row count. With 1 MiB per token, no quadratic part, n = 4096 and cur = 512, this is
        // 3584 MiB plus the 384 MiB base, 3968 MiB in all.
        const uint64_t bytes = sw.dre_prefill_bytes * (n - cur) +
                               static_cast<uint64_t>(static_cast<double>(n) * n * sw.dre_prefill_bytes2) +
                               k_dre_base_bytes;
        dre_count_stub(bytes);
        if (dre_rt) {
            std::fprintf(stderr, "[dre-rt] borrow %.1f ms\n", ms_between(t0, ggml_time_us()));
        }
        if (sw.kv_reserve_cap) {
            int32_t max_pos = 0;
            for (int32_t i = 0; i < rq.n_tokens; ++i) {
                max_pos = std::max(max_pos, rq.pos[i]);
            }
            // Turns a length into its last position so that it can be compared with max_pos;
            // adding 1 turns the larger one back into a cell count. A prompt of 1000 tokens whose
            // first piece ends at position 511 gives 1000, so the later pieces are covered too.
            const int32_t from_prompt = rq.max_prompt_len >= 2 ? rq.max_prompt_len - 1 : 0;
            orvex_set_kv_reserve_cap(std::max(from_prompt, max_pos) + 1);
        }
    }
    const int64_t t0 = ggml_time_us();
    llama_set_n_ubatch(ctx, n);
    const int64_t t1 = ggml_time_us();
    n_ubatch_grown_  = n;
    if (dre_rt) {
        std::fprintf(stderr, "[dre-rt] set_n_ubatch %.1f ms, prestart %.1f ms\n", ms_between(t0, t1),
                     ms_between(t1, ggml_time_us()));
    }
}

namespace {

// One logits row that ends in a token: where its logits are and how the token
// is chosen.
struct row_pick {
    int32_t       row     = 0;
    int32_t       slot    = 0;
    int32_t       tok     = -1;       // set at once for a device-sampled row
    const float * logits  = nullptr;  // host work when not null
    bool          sampled = false;    // drawn by sample_host, else the argmax
    int32_t       top_k   = 0;
    uint64_t      seed    = 0;
    float         temp    = 0.0f;
    float         top_p   = 1.0f;
    float         min_p   = 0.0f;
};

// Reads one row's logits and writes only that row's tok, which is what lets pick_tokens call it
// from several threads at once.
void choose_on_host(row_pick & p, int32_t n_vocab) {
    if (p.sampled) {
        p.tok = sample_host(p.logits, n_vocab, p.top_k, p.seed, p.temp, p.top_p, p.min_p);
    } else {
        p.tok = argmax_lowest(p.logits, n_vocab);
    }
}

}  // namespace

// Yields one token per slot, taken from the slot's last row that asks for logits. Rows are scanned
// backwards and the first hit claims the slot: with slots 0, 0, 1, 1 all asking, rows 3 and 1 are
// picked, and the final loop reports them as rows 1 and 3.
void gpu_engine::pick_tokens(const BatchRequest & rq, BatchResult & result) {
    result.n = 0;
    result.token.clear();
    result.slot.clear();
    slot_taken_.assign(n_seq_max_, 0);
    const bool seed_trace = env_rules::is_set("ORVEX_SEED_TRACE", env);
    // The diagnostic lines come row by row, in the order of the rows.
    const bool row_by_row = seed_trace || sw.log_margin;
    // The library is asked for each row's token or logits on this thread, in
    // row order from the last row; the host work on the logits (a scan of
    // the whole vocabulary per row) then runs on the decode threads, which
    // wait between two decodes anyway. Each row's token depends on its own
    // logits and seed only, so the split changes no token.
    static thread_local std::vector<row_pick> picks;
    picks.clear();
    int32_t host_rows = 0;
    for (int32_t i = rq.n_tokens - 1; i >= 0; --i) {
        const int32_t slot = rq.slot[i];
        if (!rq.logits[i] || slot_taken_[slot]) {
            continue;
        }
        slot_taken_[slot] = 1;

        row_pick p;
        p.row                   = i;
        p.slot                  = slot;
        const bool  has_temp    = static_cast<size_t>(i) < rq.temperature.size();
        const float temp        = has_temp ? rq.temperature[i] : 0.0f;
        bool        logits_read = false;
        // The assignment inside the condition matters: if the logits come back null, the row falls
        // through to the branch below instead of being sampled from nothing.
        if (has_temp && temp > 0.0f && (p.logits = llama_get_logits_ith(ctx, i)) != nullptr) {
            logits_read = true;
            p.sampled   = true;
            p.temp      = temp;
            // The per-row lists may be shorter than the batch; a missing entry takes a default: no
            // top-k value, seed 0, top-p 1 and min-p 0.
            p.top_k     = static_cast<size_t>(i) < rq.top_k.size() ? rq.top_k[i] : 0;
            p.seed      = static_cast<size_t>(i) < rq.token_seed.size() ? rq.token_seed[i] : 0;
            p.top_p     = static_cast<size_t>(i) < rq.top_p.size() ? rq.top_p[i] : 1.0f;
            p.min_p     = static_cast<size_t>(i) < rq.min_p.size() ? rq.min_p[i] : 0.0f;
        } else {
            // A token already sampled by a chain in the context is taken as it is.
            // LLAMA_TOKEN_NULL means there is none, and the row then goes to the host for an
            // argmax; if there are no logits either, the token stays -1.
            p.tok = llama_get_sampled_token_ith(ctx, i);
            if (p.tok == LLAMA_TOKEN_NULL) {
                p.logits    = llama_get_logits_ith(ctx, i);
                logits_read = true;
                p.tok       = -1;
            }
        }
        if (row_by_row) {
            if (p.logits) {
                choose_on_host(p, n_vocab_);
            }
            if (seed_trace && p.sampled) {
                std::fprintf(stderr, "[seedtrace] plain pos=%d seed=%llu\n", rq.pos[i],
                             static_cast<unsigned long long>(p.seed));
            }
            if (sw.log_margin) {
                // A device-sampled row has not fetched its logits yet, so they are read here just
                // for the margin line.
                print_margin(logits_read ? p.logits : llama_get_logits_ith(ctx, i), p.tok);
            }
            // Marks the row as done: the parallel loop skips rows with null logits, and host_rows
            // does not count them.
            p.logits = nullptr;  // chosen
        }
        host_rows += p.logits != nullptr ? 1 : 0;
        picks.push_back(p);
    }

    const int32_t n_picks = static_cast<int32_t>(picks.size());
    // The raw pointer is needed because picks is thread_local: naming it inside the parallel loop
    // would make each worker look at its own, separate list. The workers share this pointer and
    // each writes a different element.
    row_pick *    rows    = picks.data();  // the list is this thread's own
    const int32_t n_vocab = n_vocab_;
#if defined(VANTREL_SHARED_OPENMP)
    // The team is the one the library's decode just used (same calling
    // thread, same size), so no thread is added to the cores.
    const int32_t team = std::max(1, std::min<int32_t>(llama_n_threads(ctx), host_rows));
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) if (host_rows >= 2)
#endif
    for (int32_t k = 0; k < n_picks; ++k) {
        if (rows[k].logits) {
            choose_on_host(rows[k], n_vocab);
        }
    }

    // The list was filled from the last row to the first, so walking it backwards returns the
    // results in ascending row order, whatever order the threads finished in.
    for (int32_t k = n_picks - 1; k >= 0; --k) {
        result.token.push_back(picks[k].tok);
        result.slot.push_back(picks[k].slot);
        result.n++;
    }
}

}  // namespace quellix
