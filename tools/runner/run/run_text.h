// Text work of the run engine that needs no model: template fallback,
// no-think, the thinking split and JSON line of a turn, split-model shard
// names and the frequency profile's text. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Template name for a model without its own chat template, from its
// description (any case).
std::string fallback_chat_template(const std::string & model_desc);

// The prompt with the reasoning section suppressed: a "/no_think" system turn
// before the last assistant header of a Qwen model, and an empty think block
// appended for every model.
std::string apply_no_think(const std::string & prompt, const std::string & model_desc);

// A turn's text split into its answer and its reasoning.
struct think_split {
    std::string content;
    std::string thinking;  // "" when the turn has none
};
think_split split_thinking(const std::string & text);

struct token_record {
    int32_t     id = 0;
    std::string text;
    float       prob = 0.0f;
};
// The full JSON line of a turn (with its line end). Records are written only
// with log_prob and when there are some.
std::string turn_json_line(const std::string & text, const std::vector<token_record> & records, bool log_prob,
                           int32_t eval_count, double duration_us);
// The reduced JSON line of the layer-skip road (its text through
// json_escape_reduced).
std::string reduced_json_line(const std::string & text, int32_t eval_count);

// Shard file names of a split model whose path names its first shard
// ("...-00001-of-0000N.gguf"), in order; empty when the path is one file (no
// first-shard suffix, or a count below 2 or above the largest count the
// naming allows).
std::vector<std::string> split_shard_names(const std::string & path);

// The context a one-shot run asks for when neither the user nor the plan
// gives one: the tokens to generate (none when negative), the prompt's and a
// margin.
int64_t one_shot_context(int32_t n_predict, int32_t n_prompt_tokens);

// The refusal of a prompt that cannot fit the run's context: "prompt is
// [at least ]N tokens, exceeding the context size of C (raise -c, or shorten
// the prompt)". at_least: N is a bound from the prompt's bytes.
std::string prompt_exceeds_context(size_t n_tokens, int32_t n_ctx, bool at_least);

// ---- frequency profile ----
struct freq_layer {
    int32_t              layer = 0;
    std::vector<int32_t> experts;  // falling frequency
    std::vector<float>   freqs;
};
// The layer's entry from per-expert frequencies: experts above 0, by falling
// frequency.
freq_layer  freq_layer_from(int32_t layer, const float * freqs, int32_t n);
std::string format_freq_profile(const std::string & model_path, int32_t tokens, const std::vector<freq_layer> & layers);
// The layer entries of a profile text ("fr" is not read); an entry without a
// closing ']' or with a negative layer is skipped.
std::vector<freq_layer> parse_freq_profile(const std::string & text);
