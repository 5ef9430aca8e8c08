// Every environment switch (ORVEX_*) of the tree in one table: its name, its
// default and what it does, for the user who meets one in a log line.
//
// vantrel-serve reads them (most once, at start-up or at first use); pelloq
// reads only ORVEX_ADAPT_THREADS: its training service mode removes three of
// them from its environment. docs/environment.md is written from this table
// (env_switches_markdown), and a test keeps the two equal and checks that
// every ORVEX_ name in the sources has its line here: a new switch gets its
// line in the same change.
//
// Words of the defaults and descriptions: "set" means present with any value
// (also empty or 0); "non-zero" means present and its integer value is not 0;
// "on unless 0" means unset or non-zero. Numbers read like atoi/atof: text
// that is not a number reads as 0.
#pragma once

#include <string>

namespace vantrel_common {

// Holds the reference text for the program's environment switches as constant data: rows of four C
// strings, collected in one array and turned into a single document by a function declared after
// it. Nothing in this header looks at the environment or parses a value, so a default here is
// wording for a reader, not a number the table applies. Rows are filled by position and the four
// members share one type, so two strings in the wrong order still compile and only show up as
// wrong text. The order of the rows carries meaning too, because rows of one heading have to
// follow each other. The strings are literals that live as long as the program, so a row can be
// copied freely and owns nothing.
struct env_switch {
    // The complete variable name, prefix included and zero-terminated, so it can be compared with
    // or looked up in the environment as it stands. The compiler does not notice a name listed
    // twice. A row does not imply that the variable has an effect: ORVEX_MODEL_PATH and
    // ORVEX_DATA_PATH are listed although their text says they are not read, and older spellings
    // such as ORVEX_NGRAM_PAD have rows of their own beside the current name.
    const char * name;
    // The heading is repeated as a literal in each row, so a spelling that differs by one
    // character makes a different heading. Compare these by content and not by pointer: the
    // language does not promise that equal literals share an address. The dashed comments between
    // the rows are only for readers of the source and may be worded differently, as "requests" is
    // above rows whose heading is "Requests and reasoning".
    const char * group;  // heading of the reference file; equal groups stay together
    // Free text, so it may be a number ("900"), a state ("on unless 0"), or a condition on other
    // switches, as for ORVEX_PREFILL_ALONE, which is off but turns on when ORVEX_DRE is non-zero.
    // A "-" stands where the name has no default of its own: it is not read, or it is an older
    // name consulted when the newer one is unset. By the word rules above, "on unless 0" for
    // ORVEX_SERVE_WARMUP means that unset or 1 leaves it on, while 0, an empty value or a word
    // such as "no" reads as 0 and turns it off.
    const char * dflt;   // the value or behaviour when unset
    // Long texts are split into adjacent literals that the compiler joins with nothing between
    // them, so each piece but the last needs its own trailing space. A comma lost between the
    // default and this text joins those two as well: the row still compiles, the default swallows
    // the description, and this pointer becomes null. The opening word matters: "Set:" reacts to
    // mere presence, so ORVEX_DB_TIMERS=0 still turns its timing lines on, whereas "Non-zero:"
    // switches such as ORVEX_MTP_WIN_LOG stay off with 0.
    const char * what;   // what it does, and the values it takes
};

// Being inline, the array is one object shared by all sources that include the header; constexpr
// alone would give each its own copy. It is initialised at compile time, so code that runs during
// static initialisation can already read it. The length is deduced from the rows and there is no
// closing null row, so walk it with a range-based for or std::size, not until a null name. Put a
// new row inside the run of its heading: a "Scheduling" row appended at the end would land after
// "Corpus retrieval (--corpus-dir)" and split its group in two. When a switch with an older name
// is renamed, the older row's text needs the new name too.
inline constexpr env_switch k_env_switches[] = {
    // ---- start-up ------------------------------------------------------------
    { "ORVEX_MODEL_ID", "Start-up and models", "the model file's name without \".gguf\"",
      "Model id that /v1/models and every answer show; set but empty gives \"vantrel\"." },
    { "ORVEX_MMPROJ", "Start-up and models", "none",
      "Image projector file, as --mmproj (the option wins); empty loads none." },
    { "ORVEX_API_KEY", "Start-up and models", "none",
      "Key every route but /health requires (Authorization: Bearer KEY, or X-Api-Key); --api-key and "
      "--api-key-file win. White space around it is dropped; a blank key or one with a control character ends "
      "start-up. pelloq's training service mode removes it from its environment." },
    { "ORVEX_MODEL_PATH", "Start-up and models", "-",
      "Not read: pelloq's training service mode removes it from its environment, like ORVEX_API_KEY." },
    { "ORVEX_DATA_PATH", "Start-up and models", "-",
      "Not read: pelloq's training service mode removes it from its environment, like ORVEX_API_KEY." },
    { "ORVEX_AUTO", "Start-up and models", "on",
      "0: no automatic GPU profile and the line \"[auto] ORVEX_AUTO=0\"; this CPU build has no profile to apply." },
    { "ORVEX_AUTO_APPLIED", "Start-up and models", "unset",
      "Set by a profile that restarted the server; start-up then says \"[auto] profile applied\". Not for users." },
    { "ORVEX_AUTO_NP", "Start-up and models", "unset", "Slot count when -np is not given (below 2 gives 1)." },
    { "ORVEX_AUTO_CTX", "Start-up and models", "unset", "Context per slot when -c is not given (256 at least)." },
    { "ORVEX_AUTO_NGL", "Start-up and models", "unset",
      "GPU layers when -ngl is not given (no effect in this CPU build)." },
    { "ORVEX_SWA_FULL", "Start-up and models", "unset",
      "Set: sliding-window attention layers keep a full-size KV cache." },
    { "ORVEX_FORCE_KV_Q4", "Start-up and models", "unset",
      "Set: keys and values are cached as Q4_0 (less memory, less precision)." },
    { "ORVEX_CPU_LMHEAD", "Start-up and models", "off",
      "Non-zero, with a valid -ot: the output weight stays in host memory." },
    { "ORVEX_MOE_UBATCH_PREFILL", "Start-up and models", "2048",
      "Prefill micro-batch a resident MoE model grows to on demand when --ubatch is not given; 0 disables." },
    { "ORVEX_DYNAMIC_RESERVE", "Start-up and models", "unset",
      "Set, with a valid -ot: computes the dynamic expert pool's reserve and logs it (nothing is reserved in this "
      "build)." },
    { "ORVEX_MTP_KV_PREALLOC", "Start-up and models", "on unless 0",
      "With ORVEX_MTP and a valid -ot: preallocate the MTP head's KV cache at start-up." },
    { "ORVEX_SERVE_WARMUP", "Start-up and models", "on unless 0",
      "0: no warm-up chat request before the READY banner." },
    { "ORVEX_SERVE_WARMUP_TOKENS", "Start-up and models", "64", "max_tokens of the warm-up request." },
    { "ORVEX_SERVE_ACCESS_LOG", "Start-up and models", "off",
      "Non-zero: one access-log line per HTTP request on standard error (all but /health), also for the "
      "answers the server writes before a request is read whole (414, 431, malformed framing, 408, 503); the "
      "method and path are \"-\" where the request line was not read whole." },

    // ---- compute threads ----------------------------------------------------------
    { "ORVEX_ADAPT_THREADS", "Compute threads", "on unless 0",
      "CPU threads follow the cores other programs leave free (vantrel-serve and pelloq run): between decodes, at "
      "most every 250 ms, the cores others took are read from /proc/stat and the thread counts become the free "
      "cores, never more than -t and never more than the cores the process may run on. A raise needs the threads: "
      "it comes only after as many threads (and two more) could be started, else the counts stay and the next try "
      "waits 5 s (one line the first time). 0: the counts stay fixed; 2: also a line at every change." },

    // ---- requests ----------------------------------------------------------------
    { "ORVEX_REQ_PREFILL_TIMEOUT_S", "Requests and reasoning", "900",
      "Seconds a request waits for its first generated token before it fails (0 or less: the default)." },
    { "ORVEX_REQ_IDLE_TIMEOUT_S", "Requests and reasoning", "120",
      "Seconds a request waits for each further token before it fails (0 or less: the default)." },
    { "ORVEX_DECODE_WATCHDOG_S", "Requests and reasoning", "60",
      "Seconds without a new token while requests wait before a \"[watchdog]\" stall line; below 1: no watchdog." },
    { "ORVEX_DEFAULT_THINKING", "Requests and reasoning", "on",
      "0: thinking is off unless a request turns it on; non-zero: on unless a request turns it off." },
    { "ORVEX_DEFAULT_REASONING_EFFORT", "Requests and reasoning", "none",
      "Reasoning effort given to the chat template when a request gives none (shown in the READY banner)." },
    { "ORVEX_REASONING_BUDGET", "Requests and reasoning", "-1 (no budget)",
      "Reasoning tokens a request may spend when it names no budget of its own (set and non-empty)." },
    { "ORVEX_ANSWER_ROOM", "Requests and reasoning", "on",
      "0: a thinking request without a budget and with max_tokens of 1024 or more no longer keeps part of "
      "max_tokens for the answer." },
    { "ORVEX_REASONING_FORMAT", "Requests and reasoning", "reasoning apart from the content",
      "\"none\" (exactly): reasoning is not split from the content." },
    { "ORVEX_NO_STRIP_THINK", "Requests and reasoning", "unset",
      "Set: answers keep their reasoning as content (no split, no stripping)." },
    { "ORVEX_SERVE_TIMING", "Requests and reasoning", "unset",
      "Set (any value, even 0): one \"[serve-timing]\" line per chat request (parse, template, tokenize, submit)." },

    // ---- scheduling --------------------------------------------------------------
    { "ORVEX_PREFILL_PER_BATCH", "Scheduling", "1", "Slots that get a prompt piece in one batch, 1 to 8." },
    { "ORVEX_PREFILL_ALONE", "Scheduling", "off (on when ORVEX_DRE is non-zero)",
      "Non-zero: batches alternate between prompt pieces only and decode rows only, instead of mixing them." },
    { "ORVEX_DECODE_SHARE", "Scheduling", "0.5",
      "With ORVEX_PREFILL_ALONE: share of time given to decode batches, 0 to 0.95." },
    { "ORVEX_PREFILL_PIECE_DECODING", "Scheduling", "1024",
      "With ORVEX_PREFILL_ALONE: largest prompt piece while decodes wait; 0 or less: no cap." },
    { "ORVEX_PREFILL_SHORT", "Scheduling", "1024",
      "With ORVEX_PREFILL_ALONE: a new prompt of at most this many tokens gets a prompt-only batch at once; 0 or "
      "less: off." },
    { "ORVEX_SERVE_EVEN_CHUNKS", "Scheduling", "on unless 0", "A long prompt is cut into pieces of equal size." },
    { "ORVEX_SERVE_PRE_BATCH_FLUSH", "Scheduling", "on unless 0",
      "Tokens already produced are delivered to their requests before each new batch." },
    { "ORVEX_HYBRID_PREFIX", "Scheduling", "off",
      "Non-zero: hybrid and recurrent models reuse a prompt prefix through a recurrent checkpoint at the last turn "
      "boundary (declined when ORVEX_DRAFT_MODEL and ORVEX_MTP are both on)." },
    { "ORVEX_HYBRID_PREFIX_ALIGN", "Scheduling", "on",
      "A prompt piece ends at the hybrid checkpoint position; off only for exactly \"0\"." },
    { "ORVEX_TOKEN_TRACE", "Scheduling", "none",
      "File the scheduler appends each request's prompt and generated tokens to. A regular file (created when "
      "missing); anything else is refused with a warning line and the server runs without it." },

    // ---- backends and relay ------------------------------------------------------
    { "ORVEX_SGLANG_URL", "Backends and relay", "none",
      "URL of an SGLang server for AWQ model folders (preferred); --backend-url wins." },
    { "ORVEX_VLLM_URL", "Backends and relay", "none", "URL of a vLLM server for AWQ model folders." },
    { "ORVEX_ROUTE_AWQ_BACKEND", "Backends and relay", "SGLang first",
      "\"vllm\": prefer ORVEX_VLLM_URL for AWQ model folders." },
    { "ORVEX_ROUTE_BLOCKED_ARCHS", "Backends and relay", "qwen3_5,qwen35,qwen3_next,gemma4,deepseek_v4,deepseek4",
      "Comma-separated AWQ model types refused with advice to serve the GGUF file." },
    { "ORVEX_FORCE_VRAM_MB", "Backends and relay", "0",
      "Free VRAM in MiB assumed by the AWQ fit test (this build sees no GPU)." },
    { "ORVEX_DECODE_MODE", "Backends and relay", "none",
      "Written by --decode-mode; only warns that the mode is not applied in this build." },
    { "ORVEX_SPEED_MODE", "Backends and relay", "off", "Non-zero: only warns that the mode is not applied." },
    { "ORVEX_LATEST", "Backends and relay", "on unless 0",
      "0: a model whose architecture this engine cannot load is not handed to vantrel-latest (beside the "
      "server)." },
    { "ORVEX_LATEST_DRAFTER", "Backends and relay", "off",
      "Non-zero: the relay looks for a matching drafter beside the model and passes it to vantrel-latest." },
    { "ORVEX_LATEST_DRAFTER_FIT", "Backends and relay", "1 or 2, set by the relay",
      "Given to vantrel-latest with a drafter when unset; a value you set is passed on unchanged." },

    // ---- speculative decoding ------------------------------------------------------
    { "ORVEX_MTP", "Speculative decoding", "off",
      "Non-zero: speculative windows after one-row decodes (the model's NextN head loaded, if it has one); also "
      "turns the default backend argmax off." },
    { "ORVEX_MTP_DRAFT_N", "Speculative decoding", "1",
      "Drafts per window from the head or the drafter, 1 to 32; also the n-gram pad target." },
    { "ORVEX_MTP_NGRAM", "Speculative decoding", "0",
      "1 or more: keep n-gram histories and try n-gram proposals before the head." },
    { "ORVEX_MTP_NGRAM_ONLY", "Speculative decoding", "0", "Non-zero: never draft with the MTP head." },
    { "ORVEX_MTP_NGRAM_MIN", "Speculative decoding", "3",
      "Shortest match (below 2 gives 1) for an n-gram proposal to be used." },
    { "ORVEX_MTP_NGRAM_WIN", "Speculative decoding", "2048",
      "Tokens an n-gram lookup searches (64 at least); histories are trimmed to it." },
    { "ORVEX_MTP_NGRAM_MINLEN", "Speculative decoding", "0",
      "1 or more: n-gram proposals shorter than this are not used." },
    { "ORVEX_MTP_NGRAM_MAXLEN", "Speculative decoding", "24",
      "Tokens an n-gram lookup may copy and the longest proposal (0: ORVEX_MTP_DRAFT_N)." },
    { "ORVEX_MTP_NGRAM_PAD", "Speculative decoding", "0",
      "Non-zero: pad an n-gram proposal with its last token up to ORVEX_MTP_DRAFT_N." },
    { "ORVEX_MTP_NGRAM_ADAPT", "Speculative decoding", "0",
      "Non-zero: route each window to n-gram proposals or the head by what each yielded so far." },
    { "ORVEX_MTP_NGRAM_MINOBS", "Speculative decoding", "5",
      "With adaptive routing: observations a draft length needs before routing may choose it." },
    { "ORVEX_MTP_NGRAM_DECAY", "Speculative decoding", "1.0",
      "With adaptive routing: factor on the statistics before each new observation, in (0, 1]; 1: none." },
    { "ORVEX_MTP_NGRAM_STRIDE", "Speculative decoding", "0",
      "With adaptive routing: record proposals every this many tokens instead of at each window." },
    { "ORVEX_NGRAM_DRAFT", "Speculative decoding", "-", "Older name of ORVEX_MTP_NGRAM, read when that is unset." },
    { "ORVEX_NGRAM_ONLY", "Speculative decoding", "-", "Older name of ORVEX_MTP_NGRAM_ONLY, read when that is unset." },
    { "ORVEX_NGRAM_MIN_MATCH", "Speculative decoding", "-",
      "Older name of ORVEX_MTP_NGRAM_MIN, read when that is unset." },
    { "ORVEX_NGRAM_MIN_CHAIN", "Speculative decoding", "-",
      "Older name of ORVEX_MTP_NGRAM_MINLEN, read when that is unset." },
    { "ORVEX_NGRAM_MAX_CHAIN", "Speculative decoding", "-",
      "Older name of ORVEX_MTP_NGRAM_MAXLEN, read when that is unset." },
    { "ORVEX_NGRAM_PAD", "Speculative decoding", "-", "Older name of ORVEX_MTP_NGRAM_PAD, read when that is unset." },
    { "ORVEX_NGRAM_ADAPT", "Speculative decoding", "-",
      "Older name of ORVEX_MTP_NGRAM_ADAPT, read when that is unset." },
    { "ORVEX_NGRAM_MIN_OBS", "Speculative decoding", "-",
      "Older name of ORVEX_MTP_NGRAM_MINOBS, read when that is unset." },
    { "ORVEX_NGRAM_DECAY", "Speculative decoding", "-",
      "Older name of ORVEX_MTP_NGRAM_DECAY, read when that is unset." },
    { "ORVEX_NGRAM_STRIDE", "Speculative decoding", "-",
      "Older name of ORVEX_MTP_NGRAM_STRIDE, read when that is unset." },
    { "ORVEX_MTP_CONF_TAU", "Speculative decoding", "0",
      "Above 0: stop drafting once the product of the head's draft probabilities falls below it." },
    { "ORVEX_MTP_CONF_MIN", "Speculative decoding", "1", "Drafts the confidence cut always keeps (negative gives 0)." },
    { "ORVEX_MTP_MARGIN_TAU", "Speculative decoding", "0",
      "Above 0: stop drafting at a head draft whose lead over the runner-up is below it." },
    { "ORVEX_MTP_LOOP", "Speculative decoding", "3", "Windows one engine call may run, 1 to 64." },
    { "ORVEX_MTP_LOOP_FULLONLY", "Speculative decoding", "off",
      "Non-zero: a call stops after a window that rejected a draft." },
    { "ORVEX_MTP_TRIGGERLESS", "Speculative decoding", "on unless 0",
      "A one-row step that continues the last window is answered from it without a plain decode." },
    { "ORVEX_DRAFT_MODEL", "Speculative decoding", "none",
      "Model file of an external drafter with the target's vocabulary (empty: none)." },
    { "ORVEX_DRAFT_CTX", "Speculative decoding", "the slot's context",
      "Context size of the external drafter (unset or below 0: as much as one slot holds; llama.cpp rounds it "
      "up to a multiple of 256, and the drafter decodes at most this many tokens, and 64, at a time)." },
    { "ORVEX_DRAFT_NGL", "Speculative decoding", "99",
      "Drafter layers placed on the GPU (no effect in this CPU build)." },
    { "ORVEX_REPLAYSSM", "Speculative decoding", "off",
      "Non-zero: roll recurrent state back by folding recorded states; not available in this build (one "
      "\"[replayssm]\" line), windows that rejected a draft are decoded again instead." },
    { "ORVEX_REPLAYSSM_FULLONLY", "Speculative decoding", "off",
      "With ORVEX_REPLAYSSM: fold only fully accepted windows, decode the others again." },
    { "ORVEX_MTP_NO_SNAP", "Speculative decoding", "off",
      "With ORVEX_REPLAYSSM: no recurrent snapshot before a verify; roll-backs mark positions instead." },
    { "ORVEX_BACKEND_ARGMAX", "Speculative decoding",
      "on with one slot, prefill micro-batches up to 512 and ORVEX_MTP off",
      "1: greedy rows are sampled inside the library; 0: always on the host." },

    // ---- experts and kernels -------------------------------------------------------
    { "ORVEX_DRE", "Experts and kernels", "off",
      "Non-zero, with a valid -ot: device-resolved experts for decode (hooks registered, prefill micro-batch "
      "grown); also the default of ORVEX_PREFILL_ALONE." },
    { "ORVEX_DRE_PF", "Experts and kernels", "on unless 0", "With ORVEX_DRE: register the expert-cache hooks." },
    { "ORVEX_DRE_IDS_HIST", "Experts and kernels", "unset", "Set, with ORVEX_DRE: register the expert-ids hook too." },
    { "ORVEX_DRE_PREFILL_UB", "Experts and kernels", "4096",
      "With ORVEX_DRE: prefill micro-batch (at most 32768); below 1 disables the growth." },
    { "ORVEX_DRE_PREFILL_MB_PER_TOK", "Experts and kernels", "0.4",
      "With ORVEX_DRE: MiB per prompt token in the prefill estimate handed to the expert pool." },
    { "ORVEX_DRE_PREFILL_MB_PER_TOK2", "Experts and kernels", "0",
      "With ORVEX_DRE: MiB per squared prompt token in that estimate." },
    { "ORVEX_KV_RESERVE_CAP", "Experts and kernels", "on unless 0",
      "With ORVEX_DRE: cap the KV reserve at the batch's highest position before the micro-batch grows." },
    { "ORVEX_CUDA_HOST_PREWARM_MB", "Experts and kernels", "set by start-up under ORVEX_DRE",
      "Host memory to prewarm for the GPU library; a value you set is kept (no effect in this CPU build)." },
    { "ORVEX_FA_BI_MAXQ", "Experts and kernels", "16 with one slot",
      "Set: CPU attention stays on its whole-row road at any batch size; start-up sets it with -np 1 when unset." },
    { "ORVEX_TOPK_FUSE_MAXROWS", "Experts and kernels", "16 with one slot",
      "Kernel limit for the GPU library; start-up sets it with -np 1 when unset (no effect in this CPU build)." },
    { "ORVEX_MMID_SPLIT", "Experts and kernels", "16 with one slot",
      "Kernel limit for the GPU library; start-up sets it with -np 1 when unset (no effect in this CPU build)." },
    { "ORVEX_MMVF_BI_MAXQ", "Experts and kernels", "16 with one slot",
      "Kernel limit for the GPU library; start-up sets it with -np 1 when unset (no effect in this CPU build)." },

    // ---- diagnostics ---------------------------------------------------------------
    { "ORVEX_DB_TIMERS", "Diagnostics", "unset", "Set: a timing line for every batch of 256 rows or more." },
    { "ORVEX_DRE_RETURN_TIMERS", "Diagnostics", "unset", "Set, with ORVEX_DRE: \"[dre-rt]\" timing lines." },
    { "ORVEX_LOG_MARGIN", "Diagnostics", "off",
      "Non-zero: a \"[margin]\" line per sampled row (keeps the logits on the host)." },
    { "ORVEX_LOGIT_DUMP", "Diagnostics", "none",
      "File the engine writes each step's logits to. A regular file (created when missing); anything else is refused "
      "with a warning line and the server runs without it." },
    { "ORVEX_SEED_TRACE", "Diagnostics", "unset", "Set: a \"[seedtrace]\" line with the seed of every sampled row." },
    { "ORVEX_MTP_KV_HASH", "Diagnostics", "off",
      "\"1\" (exactly): a cache-hash line for each sequence with several rows in a batch." },
    { "ORVEX_MTP_DBG", "Diagnostics", "unset",
      "Set: periodic debug lines of windows, n-gram routing, verify and relay." },
    { "ORVEX_MTP_ACC_DBG", "Diagnostics", "unset", "Set: acceptance details of the first 6 windows." },
    { "ORVEX_MTP_MARGIN_DBG", "Diagnostics", "off", "Non-zero: count margin cuts and print them every 64." },
    { "ORVEX_MTP_WIN_LOG", "Diagnostics", "off", "Non-zero: one line per speculative window." },
    { "ORVEX_MTP_WIN_STATS", "Diagnostics", "0",
      "Above 0: call statistics every 16 calls and window statistics every this many windows." },
    { "ORVEX_MTP_CONF_LOG", "Diagnostics", "off",
      "Non-zero, with ORVEX_MTP_CONF_TAU above 0: a confidence line per window." },
    { "ORVEX_MTP_ARGMAX_CHECK", "Diagnostics", "off",
      "Non-zero: verify rows keep their logits on the host and compare the library's argmax with the host's." },
    { "ORVEX_DRAFT_DBG", "Diagnostics", "unset", "Set: the external drafter's state for its first 12 draft calls." },
    { "ORVEX_REF_DUMP", "Diagnostics", "unset", "Set: a \"[REF]\" summary line per selected activation." },
    { "ORVEX_PATCH_DUMP", "Diagnostics", "none",
      "File for binary records of single-row feed-forward and final activations of the first decode steps. A regular "
      "file (created when missing); anything else is refused with a warning line and the server runs without it." },
    { "ORVEX_ROUTE_DUMP", "Diagnostics", "none",
      "File for binary records of the expert routing of every decode token. A regular file (created when missing); "
      "anything else is refused with a warning line and the server runs without it." },

    // ---- corpus retrieval ------------------------------------------------------------
    { "ORVEX_BM25_STEM", "Corpus retrieval (--corpus-dir)", "0",
      "Non-zero: terms are stemmed (the value is the stemming level)." },
    { "ORVEX_BM25_BIGRAM_FIRST", "Corpus retrieval (--corpus-dir)", "off",
      "Non-zero: searches rank by anchor bigrams first unless the caller says otherwise." },
    { "ORVEX_BM25_P1", "Corpus retrieval (--corpus-dir)", "off",
      "Non-zero: query bigrams are made only in bigram mode." },
    { "ORVEX_BM25_ANCHOR_DF_PPM", "Corpus retrieval (--corpus-dir)", "500",
      "Most documents (parts per million) a bigram may occur in to be an anchor, 1 to 1000000." },
    { "ORVEX_BM25_ANCHOR_MAXCONST_PPM", "Corpus retrieval (--corpus-dir)", "300000",
      "Most documents (parts per million) each word of an anchor bigram may occur in, 1 to 1000000." },
    { "ORVEX_BM25_MIN_ANCHORS", "Corpus retrieval (--corpus-dir)", "2",
      "Anchor terms a query needs for anchored ranking (1 at least)." },
    { "ORVEX_BM25_ANCHOR_DEBUG", "Corpus retrieval (--corpus-dir)", "unset", "Set: \"[anchor-dbg]\" lines." },
};

// The reference file (docs/environment.md) as this table writes it.
std::string env_switches_markdown();

}  // namespace vantrel_common
