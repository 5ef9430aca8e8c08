// Drafting through a model's multi-token-prediction (NextN) head.
//
// The head lives in a second context of the same model (llama.cpp's MTP
// context type). Its block at position q reads the token at q together with
// the target's last hidden state at q - 1, so every target decode is mirrored
// into it (orvex_mtp_observe), and a window's first draft decodes the anchor
// with the hidden state of the row before it. Later drafts of a window chain
// on the head's own hidden state. Entries a window drafted or the target
// rejected are cut at the next mirror or draft, by position.
//
// llama.cpp keeps these entry points in its staging header (llama-ext.h):
// llama_set_embeddings_nextn and llama_get_embeddings_nextn_ith.
//
// Threads: called on the engine's thread only; the table of heads is locked
// only to find a context's head.
#include "ext_state.h"
#include "orvex_ext.h"

#include "llama-ext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct seq_state {
    std::vector<float>                      pending_h;  // target hidden state at pending_pos
    llama_pos                               pending_pos = -1;
    std::map<llama_pos, std::vector<float>> last_rows;  // hidden rows of the last target decode
    bool                                    chain_started = false;
    llama_pos                               chain_pos     = -1;  // next position a chained draft decodes at
    std::vector<float>                      chain_h;             // the head's own hidden state after its last draft
};

struct mtp_head {
    llama_context *        tgt     = nullptr;
    llama_context *        dft     = nullptr;
    int32_t                n_embd  = 0;
    int32_t                n_vocab = 0;
    bool                   failed  = false;
    llama_seq_id           seq     = -1;
    float                  conf    = 0.0f;
    float                  margin  = 0.0f;
    std::vector<seq_state> seqs;
    // Batch storage: llama_batch_init gives either tokens or embeddings, the
    // head needs both.
    std::vector<llama_token>    tok;
    std::vector<float>          embd;
    std::vector<llama_pos>      pos;
    std::vector<int32_t>        n_seq_id;
    std::vector<llama_seq_id>   seq_ids;
    std::vector<llama_seq_id *> seq_ptrs;
    std::vector<int8_t>         logits;

    ~mtp_head() {
        if (dft) {
            llama_free(dft);
        }
    }

    // The rows first .. first + n - 1 of the storage as one batch.
    llama_batch make_batch(int32_t n, int32_t first = 0) {
        llama_batch b{};
        b.n_tokens = n;
        b.token    = tok.data() + first;
        b.embd     = embd.data() + static_cast<size_t>(first) * n_embd;
        b.pos      = pos.data() + first;
        b.n_seq_id = n_seq_id.data() + first;
        b.seq_id   = seq_ptrs.data() + first;
        b.logits   = logits.data() + first;
        return b;
    }

    void reserve(int32_t n) {
        if (static_cast<int32_t>(tok.size()) >= n) {
            return;
        }
        tok.resize(n);
        embd.resize(static_cast<size_t>(n) * n_embd);
        pos.resize(n);
        n_seq_id.assign(n, 1);
        seq_ids.resize(n);
        seq_ptrs.resize(n);
        logits.resize(n);
        for (int32_t i = 0; i < n; ++i) {
            seq_ptrs[i] = &seq_ids[i];
        }
    }

    seq_state * state_of(llama_seq_id s) {
        if (s < 0 || static_cast<size_t>(s) >= seqs.size()) {
            return nullptr;
        }
        return &seqs[static_cast<size_t>(s)];
    }

    void fail(const char * what, int rc) {
        if (!failed) {
            failed = true;
            std::fprintf(stderr, "[mtp] head %s failed (rc=%d) -- no more head drafts, decoding plain\n", what, rc);
        }
    }
};

std::mutex                                                           g_heads_mutex;
std::unordered_map<const llama_context *, std::unique_ptr<mtp_head>> g_heads;

mtp_head * head_of(const llama_context * ctx) {
    std::lock_guard<std::mutex> lk(g_heads_mutex);
    auto                        it = g_heads.find(ctx);
    return it == g_heads.end() ? nullptr : it->second.get();
}

void * visit_find(void * ud, const char * name, ggml_tensor *) {
    if (std::strstr(name, ".nextn.eh_proj.weight")) {
        *static_cast<bool *>(ud) = true;
    }
    return nullptr;
}

// The head's graph asserts on a missing block tensor: only a model whose
// NextN projection was loaded (llama_model_params.load_mtp) gets a head.
bool head_weights_loaded(const llama_model * model) {
    const int32_t n_nextn = llama_model_n_layer_nextn(model);
    if (n_nextn <= 0) {
        return false;
    }
    bool found = false;
    orvex_model_foreach_tensor(model, visit_find, &found);
    return found;
}

void softmax_stats(const float * l, int32_t n, llama_token & best, float & conf, float & margin) {
    best         = 0;
    float second = -INFINITY;
    for (int32_t i = 1; i < n; ++i) {
        if (l[i] > l[best]) {
            second = l[best];
            best   = i;
        } else if (l[i] > second) {
            second = l[i];
        }
    }
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        sum += std::exp(static_cast<double>(l[i] - l[best]));
    }
    conf   = sum > 0 ? static_cast<float>(1.0 / sum) : 0.0f;
    margin = std::isfinite(second) ? l[best] - second : 0.0f;
}

}  // namespace

bool orvex_mtp_head_init(llama_context * ctx) {
    if (!ctx || head_of(ctx)) {
        return ctx && head_of(ctx) != nullptr;
    }
    const llama_model * model = llama_get_model(ctx);
    if (!head_weights_loaded(model)) {
        return false;
    }
    llama_context_params cp = llama_context_default_params();
    cp.ctx_type             = LLAMA_CONTEXT_TYPE_MTP;
    cp.n_ctx                = llama_n_ctx(ctx);
    cp.n_batch              = llama_n_batch(ctx);
    cp.n_ubatch             = llama_n_ubatch(ctx);
    cp.n_seq_max            = llama_n_seq_max(ctx);
    cp.n_threads            = llama_n_threads(ctx);
    cp.n_threads_batch      = llama_n_threads_batch(ctx);
    cp.kv_unified           = true;
    llama_context * dft     = llama_init_from_model(const_cast<llama_model *>(model), cp);
    if (!dft) {
        std::fprintf(stderr, "[mtp] could not create the head's context -- no head drafts\n");
        return false;
    }
    auto h     = std::make_unique<mtp_head>();
    h->tgt     = ctx;
    h->dft     = dft;
    h->n_embd  = llama_model_n_embd_out(model);
    h->n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    h->seqs.resize(llama_n_seq_max(ctx));
    for (auto & s : h->seqs) {
        s.pending_h.assign(h->n_embd, 0.0f);
    }
    h->reserve(static_cast<int32_t>(llama_n_batch(ctx)));
    // The target hands out the hidden state of every row it decodes; the head
    // only of rows that ask for logits.
    llama_set_embeddings_nextn(ctx, true, /*masked*/ false);
    llama_set_embeddings_nextn(dft, true, /*masked*/ true);
    std::lock_guard<std::mutex> lk(g_heads_mutex);
    g_heads[ctx] = std::move(h);
    return true;
}

void orvex_mtp_head_free(llama_context * ctx) {
    std::unique_ptr<mtp_head> h;
    {
        std::lock_guard<std::mutex> lk(g_heads_mutex);
        auto                        it = g_heads.find(ctx);
        if (it == g_heads.end()) {
            return;
        }
        h = std::move(it->second);
        g_heads.erase(it);
    }
    if (ctx) {
        llama_set_embeddings_nextn(ctx, false, false);
    }
}

bool orvex_mtp_has_head(llama_context * ctx) {
    const mtp_head * h = head_of(ctx);
    return h && !h->failed;
}

bool orvex_mtp_kv_prealloc(llama_context * ctx) {
    return orvex_mtp_head_init(ctx);
}

void orvex_mtp_observe(llama_context * ctx, const llama_batch & batch) {
    mtp_head * h = head_of(ctx);
    if (!h || h->failed || batch.n_tokens <= 0 || !batch.token) {
        return;
    }
    const size_t row = static_cast<size_t>(h->n_embd) * sizeof(float);
    h->reserve(batch.n_tokens);
    llama_memory_t dmem = llama_get_memory(h->dft);
    // The rows of the previous decode: the first row of a sequence here may
    // follow one of them (the verify's last accepted row).
    std::vector<std::map<llama_pos, std::vector<float>>> before(h->seqs.size());
    for (size_t s = 0; s < h->seqs.size(); ++s) {
        before[s].swap(h->seqs[s].last_rows);
    }
    // Rows of one sequence are consecutive in the batches the engine builds;
    // the head's row i reads the target's hidden state of row i - 1.
    int32_t n = 0;
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        const llama_seq_id s   = batch.seq_id[i][0];
        seq_state *        st  = h->state_of(s);
        const float *      hid = llama_get_embeddings_nextn_ith(ctx, i);
        if (!st || !hid) {
            continue;
        }
        const bool first = i == 0 || batch.seq_id[i - 1][0] != s;
        if (first) {
            llama_memory_seq_rm(dmem, s, batch.pos[i], -1);
        }
        h->tok[n]          = batch.token[i];
        h->pos[n]          = batch.pos[i];
        h->seq_ids[n]      = s;
        h->logits[n]       = 0;
        const float * prev = nullptr;
        if (!first) {
            prev = llama_get_embeddings_nextn_ith(ctx, i - 1);
        } else {
            auto it = before[static_cast<size_t>(s)].find(batch.pos[i] - 1);
            if (it != before[static_cast<size_t>(s)].end()) {
                prev = it->second.data();
            } else if (st->pending_pos == batch.pos[i] - 1) {
                prev = st->pending_h.data();
            }
        }
        if (prev) {
            std::memcpy(h->embd.data() + static_cast<size_t>(n) * h->n_embd, prev, row);
        } else {
            std::memset(h->embd.data() + static_cast<size_t>(n) * h->n_embd, 0, row);
        }
        n++;
        st->last_rows[batch.pos[i]].assign(hid, hid + h->n_embd);
        st->pending_h.assign(hid, hid + h->n_embd);
        st->pending_pos = batch.pos[i];
    }
    // The head's context takes at most its own batch size per decode: the
    // mirror goes in pieces of that many rows, in order.
    const int32_t piece = std::max<int32_t>(1, static_cast<int32_t>(llama_n_batch(h->dft)));
    for (int32_t first = 0; first < n; first += piece) {
        const int rc = llama_decode(h->dft, h->make_batch(std::min(piece, n - first), first));
        if (rc != 0) {
            h->fail("mirror decode", rc);
            return;
        }
    }
}

// A checkpoint of a sequence at pos carries the target's hidden row at pos:
// the head's block at pos + 1 reads it, and after a restore nothing else holds
// it (the head's own cache below pos + 1 is kept; the mirror cuts it from the
// first restored row on).
bool orvex_mtp_seq_save(llama_context * ctx, llama_seq_id seq, llama_pos pos, std::vector<float> & out) {
    out.clear();
    mtp_head *  h  = head_of(ctx);
    seq_state * st = h && !h->failed ? h->state_of(seq) : nullptr;
    if (!st || pos < 0) {
        return false;
    }
    auto it = st->last_rows.find(pos);
    if (it != st->last_rows.end()) {
        out = it->second;
    } else if (st->pending_pos == pos) {
        out = st->pending_h;
    } else {
        return false;
    }
    return static_cast<int32_t>(out.size()) == h->n_embd;
}

bool orvex_mtp_seq_restore(llama_context * ctx, llama_seq_id seq, llama_pos pos, const std::vector<float> & row) {
    mtp_head *  h  = head_of(ctx);
    seq_state * st = h && !h->failed ? h->state_of(seq) : nullptr;
    if (!st || pos < 1 || static_cast<int32_t>(row.size()) != h->n_embd) {
        return false;
    }
    // pos is the first row the target decodes next; the saved row stands
    // right before it.
    st->last_rows.clear();
    st->pending_h     = row;
    st->pending_pos   = pos - 1;
    st->chain_started = false;
    return true;
}

void llama_mtp_set_seq(llama_context * ctx, llama_seq_id seq) {
    orvex_ext::with_ctx(ctx, [&](orvex_ext::ctx_record & r) { r.mtp_seq = seq; });
    if (mtp_head * h = head_of(ctx)) {
        h->seq = seq;
        if (seq_state * st = h->state_of(seq)) {
            st->chain_started = false;
        }
    }
}

llama_token llama_mtp_draft(llama_context * ctx, llama_token last) {
    mtp_head * h = head_of(ctx);
    if (!h || h->failed || last < 0) {
        return -1;
    }
    seq_state * st = h->state_of(h->seq);
    if (!st) {
        return -1;
    }
    const size_t  row = static_cast<size_t>(h->n_embd) * sizeof(float);
    llama_pos     p;
    const float * prev;
    if (!st->chain_started) {
        // The anchor goes right after what the target holds, with the target's
        // hidden state of the row before it.
        p       = llama_memory_seq_pos_max(llama_get_memory(h->tgt), h->seq) + 1;
        auto it = st->last_rows.find(p - 1);
        if (it != st->last_rows.end()) {
            prev = it->second.data();
        } else if (st->pending_pos == p - 1) {
            prev = st->pending_h.data();
        } else {
            return -1;
        }
    } else {
        p    = st->chain_pos;
        prev = st->chain_h.data();
    }
    llama_memory_seq_rm(llama_get_memory(h->dft), h->seq, p, -1);
    h->tok[0]     = last;
    h->pos[0]     = p;
    h->seq_ids[0] = h->seq;
    h->logits[0]  = 1;
    std::memcpy(h->embd.data(), prev, row);
    const int rc = llama_decode(h->dft, h->make_batch(1));
    if (rc != 0) {
        h->fail("draft decode", rc);
        return -1;
    }
    const float * logits = llama_get_logits_ith(h->dft, 0);
    const float * hid    = llama_get_embeddings_nextn_ith(h->dft, 0);
    if (!logits || !hid) {
        h->fail("draft output", -1);
        return -1;
    }
    llama_token best = -1;
    softmax_stats(logits, h->n_vocab, best, h->conf, h->margin);
    st->chain_h.assign(hid, hid + h->n_embd);
    st->chain_pos     = p + 1;
    st->chain_started = true;
    return best;
}

float llama_mtp_draft_conf(llama_context * ctx) {
    const mtp_head * h = head_of(ctx);
    return h ? h->conf : 0.0f;
}

float llama_mtp_draft_margin(llama_context * ctx) {
    const mtp_head * h = head_of(ctx);
    return h ? h->margin : 0.0f;
}

void llama_mtp_select_row(llama_context * ctx, int32_t) {
    // The next window's first draft finds the hidden state of the row before
    // its anchor by position (the mirror keeps the verify's rows), so a new
    // chain starts there.
    if (mtp_head * h = head_of(ctx)) {
        if (seq_state * st = h->state_of(h->seq)) {
            st->chain_started = false;
        }
    }
}

llama_token llama_mtp_argmax_ith(llama_context *, int32_t) {
    return -1;  // no argmax kept on the device: the caller reads the row
}
