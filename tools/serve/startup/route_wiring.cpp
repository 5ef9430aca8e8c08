/*
 * Fills in the chat route's callbacks for what the app has loaded and leaves the other seams as
 * they were constructed. Most closures reach into the app when a request runs, not when they are
 * wired, so it has to stay at the same address.
 */
#include "route_wiring.h"

#include "image_input.h"
#include "intelligence_augment.h"
#include "prompt_measure.h"
#include "proxied_chat.h"
#include "serve_app.h"

#include <memory>
#include <string>
#include <vector>

using ordered_json = nlohmann::ordered_json;

chat_route_seams chat_seams_for(const serve_app & app) {
    chat_route_seams seams;
    if (corpus_loaded(app.intel)) {
        const intelligence_ctx * intel = app.intel;
        // The corpus pointer and the fit are taken once, here, and kept in the closure; a later
        // change of app.intel would not reach it.
        seams.augment = [intel, fit = augment_fit_for(app)](ordered_json & body, const std::function<bool()> & stop) {
            quellix::intelligence_augment(*intel, body, fit, stop);
        };
    }
    if (app.proxy) {
        // The intelligence layer is optional beside a proxy, so it is tested again for each
        // answer.
        const proxy_post_fn post = [&app](const ordered_json & body, const ordered_json & result) {
            if (app.intel) {
                intelligence_post(*app.intel, body, result);
            }
        };
        seams.proxy_road = make_proxied_chat_road(*app.proxy, post);
    }
    // Auto mode is no pure proxy, so with a proxy present it gets both the proxy road and the
    // image steps.
    if (!backend_is_pure_proxy(app.backend)) {
        seams.take_images = [&app](nlohmann::json & messages, std::shared_ptr<chat_image_input> & images,
                                   httplib::Response & res) {
            return take_chat_images(app.mtmd_ctx, messages, images, res);
        };
        seams.tokenize_images = [&app](const std::string & prompt, const chat_image_input & images,
                                       std::vector<int32_t> & tokens, std::shared_ptr<quellix::mm_prompt> & mm,
                                       httplib::Response & res) {
            return tokenize_chat_images(app.mtmd_ctx, prompt, images, tokens, mm, res);
        };
    }
    return seams;
}
