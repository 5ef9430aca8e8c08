// How chat augmentation measures a request against the local engine's
// context: the prompt the chat route would render and tokenize, counted in
// tokens. Called on the HTTP worker threads, before the route renders the
// request itself.
#pragma once

#include "intelligence_augment.h"

#include <nlohmann/json.hpp>

#include <cstdint>

struct serve_app;

// Tokens of the prompt the local road renders `request` to (the chat
// template, then the tokenizer, as the chat route does). When the bytes of
// the request's text alone show that it cannot fit the slot's context, that
// lower bound is returned without rendering. -1 when it cannot be told: no
// model, images in the request, or a template that refuses it.
int64_t local_prompt_tokens(const serve_app & app, const nlohmann::ordered_json & request);

// The measure augmentation uses for `app`: the slot's context and
// local_prompt_tokens where a model is loaded; the byte estimate over the
// layer's own context size for the pure proxy kinds, which have no tokenizer.
quellix::augment_fit augment_fit_for(const serve_app & app);
