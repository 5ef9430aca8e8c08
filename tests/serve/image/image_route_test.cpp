// Image inputs through "/v1/chat/completions" on a fixture model with the
// projector fixture, in process: accepted pictures of every format, image
// tokens in the usage, the refusal table with its exact texts, the answer
// without a projector, and the extraction step on its own.
#include "chat_request.h"
#include "fixture_models.h"
#include "image_bytes.h"
#include "image_input.h"
#include "route_wiring.h"
#include "proc_memory.h"
#include "serve_test_rig.h"
#include "test_images.h"

#include <mtmd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <sys/stat.h>

#include <thread>

namespace {

namespace ti = test_images;
using nlohmann::json;
using nlohmann::ordered_json;

serve_test::serve_rig g_rig;

json text_part(const std::string & text) {
    return json{ { "type", "text" }, { "text", text } };
}
json image_part(const std::string & url) {
    return json{ { "type", "image_url" }, { "image_url", { { "url", url } } } };
}

std::string chat_body(const std::vector<json> & parts, int max_tokens = 4) {
    json content = json::array();
    for (const json & p : parts) {
        content.push_back(p);
    }
    json body = { { "messages", json::array({ { { "role", "user" }, { "content", content } } }) },
                  { "max_tokens", max_tokens },
                  { "temperature", 0 } };
    return body.dump();
}

class ImageRoute : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        serve_test::rig_config cfg;
        cfg.model      = "dense";
        cfg.extra_args = { "-c", "4096", "-t", "1", "--mmproj", fixtures::projector_path() };
        cfg.routes = [](route_table & r, const serve_app & app) { register_chat_route(r, app, chat_seams_for(app)); };
        g_rig.start(cfg);
        ASSERT_NE(g_rig.app.mtmd_ctx, nullptr);
    }
    static void TearDownTestSuite() { g_rig.stop(); }

    static httplib::Result post(const std::string & body) { return g_rig.post("/v1/chat/completions", body); }
    static ordered_json    post_ok(const std::string & body) { return g_rig.post_ok("/v1/chat/completions", body); }

    // A 400 answer's nested error message (and that it has no code).
    static std::string refusal(const std::string & body) {
        auto r = post(body);
        EXPECT_TRUE(r);
        if (!r) {
            return {};
        }
        EXPECT_EQ(r->status, 400) << r->body;
        const ordered_json j = ordered_json::parse(r->body, nullptr, false);
        EXPECT_TRUE(j.contains("error")) << r->body;
        if (!j.contains("error") || !j["error"].is_object()) {
            return r->body;
        }
        EXPECT_EQ(j["error"].value("type", ""), "invalid_request_error");
        EXPECT_FALSE(j["error"].contains("code")) << r->body;
        return j["error"].value("message", "");
    }
};

TEST_F(ImageRoute, EveryFormatIsAnsweredWithItsImageTokensCounted) {
    const std::string  png = ti::data_url(ti::png(40, 30));
    const ordered_json one = post_ok(chat_body({ text_part("what is this?"), image_part(png) }));
    ASSERT_TRUE(one.is_object());
    EXPECT_EQ(one["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(one["usage"]["completion_tokens"], 4);
    const int n_one = one["usage"]["prompt_tokens"].get<int>();
    // The image takes the place of a one-token text part.
    const ordered_json text = post_ok(chat_body({ text_part("what is this?"), text_part("X") }));
    ASSERT_TRUE(text.is_object());
    EXPECT_EQ(n_one - text["usage"]["prompt_tokens"].get<int>(), fixtures::k_projector_image_tokens - 1);

    // One request with a picture of each format after the first: each adds
    // its image tokens and the line break that joins it to the part before.
    const ordered_json all = post_ok(
        chat_body({ text_part("what is this?"), image_part(png), image_part(ti::data_url(ti::bmp(12, -9), "image/bmp")),
                    image_part(ti::data_url(ti::gif(20, 20), "image/gif")),
                    image_part(ti::data_url(ti::jpeg(64, 48), "image/jpeg")),
                    image_part(ti::data_url(ti::bmp_core(4, 4), "image/bmp")) }));
    ASSERT_TRUE(all.is_object()) << all.dump();
    EXPECT_EQ(all["usage"]["prompt_tokens"].get<int>() - n_one, 4 * (fixtures::k_projector_image_tokens + 1));

    // "input_image" with the data: URL as a plain string works the same way.
    const ordered_json alt =
        post_ok(chat_body({ text_part("what is this?"), json{ { "type", "input_image" }, { "image_url", png } } }));
    ASSERT_TRUE(alt.is_object());
    EXPECT_EQ(alt["usage"]["prompt_tokens"], n_one);
    EXPECT_EQ(alt["choices"][0]["message"]["content"], one["choices"][0]["message"]["content"]);
}

TEST_F(ImageRoute, BrokenAndUrlSafeBase64DecodeToTheSameBitmap) {
    const ti::bytes   pic   = ti::png(50, 20);
    const std::string plain = ti::base64(pic);
    std::string       broken;
    for (size_t i = 0; i < plain.size(); ++i) {
        broken += plain[i];
        if (i % 64 == 63) {
            broken += "\r\n";
        }
    }
    std::vector<std::string> pixels;
    for (const std::string & b64 : { plain, broken, ti::base64(pic, true) }) {
        json messages = json::array(
            { { { "role", "user" }, { "content", json::array({ image_part("data:image/png;base64," + b64) }) } } });
        chat_image_input images;
        std::string      error;
        ASSERT_TRUE(extract_request_images(g_rig.app.mtmd_ctx, messages, images, error)) << error;
        ASSERT_EQ(images.bitmaps.size(), 1u);
        EXPECT_EQ(mtmd_bitmap_get_nx(images.bitmaps[0]), 50u);
        EXPECT_EQ(mtmd_bitmap_get_ny(images.bitmaps[0]), 20u);
        const unsigned char * d = mtmd_bitmap_get_data(images.bitmaps[0]);
        pixels.emplace_back(reinterpret_cast<const char *>(d), mtmd_bitmap_get_n_bytes(images.bitmaps[0]));
    }
    EXPECT_EQ(pixels[1], pixels[0]);
    EXPECT_EQ(pixels[2], pixels[0]);
}

TEST_F(ImageRoute, RefusalsCarryTheirTexts) {
    const std::string png = ti::data_url(ti::png(8, 8));
    std::vector<json> seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back(image_part(png));
    }
    struct row {
        const char *      what;
        std::vector<json> content;
        std::string       message;
    };
    const std::vector<row> rows = {
        { "remote URL",
          { image_part("https://example.com/cat.png") },
          "image_url must be a data: URL (data:image/...;base64,...); remote URLs are not fetched" },
        { "empty reference",
          { json{ { "type", "image_url" }, { "image_url", 5 } } },
          "image_url must be a data: URL (data:image/...;base64,...); remote URLs are not fetched" },
        { "no ;base64",
          { image_part("data:image/png," + ti::base64(ti::png(8, 8))) },
          "image_url data: URL must be base64-encoded" },
        { "no comma", { image_part("data:image/png;base64") }, "image_url data: URL must be base64-encoded" },
        { "17 images", seventeen, "too many images (at most 16 per request)" },
        { "pixel limit, width first",
          { image_part(png), image_part(ti::data_url(ti::png_header(8193, 8192))) },
          "image 2 is 8193 x 8192 pixels; at most 8192 x 8192 is accepted" },
        { "each side on its own: 9000 x 10",
          { image_part(ti::data_url(ti::png(9000, 10))) },
          "image 1 is 9000 x 10 pixels; at most 8192 x 8192 is accepted" },
        { "bmp header with a negative height",
          { image_part(ti::data_url(ti::bmp_header(9000, -9000), "image/bmp")) },
          "image 1 is 9000 x 9000 pixels; at most 8192 x 8192 is accepted" },
        { "a format other than the four, stated as png",
          { image_part(ti::data_url(ti::other_format_lies()[2].data)) },
          "could not decode image 1 (png / jpeg / bmp / gif expected)" },
        { "headers of all images before any decoding",
          { image_part(png), image_part("data:image/png;base64,AAAA"), image_part("https://x/y.png") },
          "could not decode image 2 (png / jpeg / bmp / gif expected)" },
        { "garbage bytes",
          { image_part("data:image/png;base64," + ti::base64(ti::bytes(100, 0x42))) },
          "could not decode image 1 (png / jpeg / bmp / gif expected)" },
        { "nothing decoded",
          { image_part("data:image/png;base64,====") },
          "could not decode image 1 (png / jpeg / bmp / gif expected)" },
    };
    for (const row & r : rows) {
        EXPECT_EQ(refusal(chat_body(r.content)), r.message) << r.what;
    }
    // A "type" that is not a string is the template step's JSON error.
    auto bad = post(chat_body({ json{ { "type", 3 } } }));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_NE(bad->body.find("chat template error: "), std::string::npos) << bad->body;
    // Nothing was left behind in the serving core.
    EXPECT_EQ(g_rig.app.state->scheduler.count_active_slots(), 0);
}

// Text a client writes is text, never a media marker: the library's own
// marker beside an image, in a text part, a plain message, a system message
// or a tool description, is answered and costs the tokens of its text.
TEST_F(ImageRoute, MarkerTextIsReadAsText) {
    const std::string  png    = ti::data_url(ti::png(8, 8));
    const std::string  marker = mtmd_default_marker();
    const ordered_json plain  = post_ok(chat_body({ text_part("look: "), image_part(png) }));
    ASSERT_TRUE(plain.is_object());
    const int  n_plain     = plain["usage"]["prompt_tokens"].get<int>();
    const auto with_marker = [&](const std::vector<json> & parts) {
        const ordered_json a = post_ok(chat_body(parts));
        return a.is_object() ? a["usage"]["prompt_tokens"].get<int>() : -1;
    };
    EXPECT_GT(with_marker({ text_part("look: " + marker), image_part(png) }), n_plain);
    EXPECT_GT(with_marker({ text_part("look: "), image_part(png), text_part(marker + marker) }), n_plain);
    // Two images and markers between them: still two images.
    const int two = with_marker({ text_part("look: "), image_part(png), image_part(png) });
    EXPECT_GT(with_marker({ text_part("look: "), image_part(png), text_part(marker), image_part(png) }), two);

    json body = json::parse(chat_body({ text_part("look: "), image_part(png) }));
    body["messages"].insert(body["messages"].begin(), json{ { "role", "system" }, { "content", marker } });
    body["messages"].push_back(json{ { "role", "assistant" }, { "content", "a" + marker } });
    body["messages"].push_back(json{ { "role", "user" }, { "content", marker } });
    body["tools"] = json::array(
        { { { "type", "function" },
            { "function",
              { { "name", "f" }, { "description", marker }, { "parameters", { { "type", "object" } } } } } } });
    const ordered_json a = post_ok(body.dump());
    ASSERT_TRUE(a.is_object());
    EXPECT_GT(a["usage"]["prompt_tokens"].get<int>(), n_plain);
}

TEST_F(ImageRoute, WithoutAProjectorImagesGetTheFixedAnswer) {
    mtmd_context * projector = g_rig.app.mtmd_ctx;
    g_rig.app.mtmd_ctx       = nullptr;
    auto r                   = post(chat_body({ text_part("hi"), image_part(ti::data_url(ti::png(8, 8))) }));
    g_rig.app.mtmd_ctx       = projector;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->body,
              "{\"error\":{\"message\":\"this server has no image input: start it with --mmproj <projector.gguf> "
              "(built-in engine)\",\"type\":\"invalid_request_error\",\"code\":\"images_not_supported\"}}");
    // Text-only requests are not affected.
    EXPECT_TRUE(post_ok(chat_body({ text_part("hi") })).is_object());
}

TEST_F(ImageRoute, ExtractionReplacesPartsOnlyWhenAllHeadersPass) {
    const json good     = image_part(ti::data_url(ti::png(8, 8)));
    json       messages = json::array(
              { { { "role", "user" },
                  { "content", { text_part("a"), good, { { "type", "other" } }, image_part("https://x/y.png") } } } });
    chat_image_input images;
    std::string      error;
    EXPECT_FALSE(extract_request_images(g_rig.app.mtmd_ctx, messages, images, error));
    EXPECT_EQ(error, "image_url must be a data: URL (data:image/...;base64,...); remote URLs are not fetched");
    EXPECT_TRUE(images.bitmaps.empty());
    EXPECT_EQ(messages[0]["content"][1], good);

    // A header and a stream that pass over pixels that do not decode (scan
    // lines with an unknown filter): the parts before it are taken and
    // replaced.
    const ti::bytes cut = ti::png_of_stream(40, 30, { ti::stored_zlib(ti::bytes(30 * (1 + 40 * 3), 9)) });
    messages            = json::array(
                   { { { "role", "user" },
                       { "content", { text_part("a"), good, { { "type", "other" } }, image_part(ti::data_url(cut)) } } } });
    EXPECT_FALSE(extract_request_images(g_rig.app.mtmd_ctx, messages, images, error));
    EXPECT_EQ(error, "could not decode image 2 (png / jpeg / bmp / gif expected)");
    ASSERT_EQ(images.bitmaps.size(), 1u);
    const json & content = messages[0]["content"];
    EXPECT_EQ(content[1], text_part(images.marker));
    EXPECT_NE(images.marker, mtmd_default_marker());
    EXPECT_EQ(content[2], (json{ { "type", "other" } }));
    EXPECT_EQ(content[3]["type"], "image_url");

    // The size limit counts the characters after the comma, also those the
    // decoding skips.
    std::string      at_limit = "data:image/png;base64," + std::string(image_input::k_max_encoded, '.');
    json             m1 = json::array({ { { "role", "user" }, { "content", json::array({ image_part(at_limit) }) } } });
    chat_image_input none;
    EXPECT_FALSE(extract_request_images(g_rig.app.mtmd_ctx, m1, none, error));
    EXPECT_EQ(error, "could not decode image 1 (png / jpeg / bmp / gif expected)");
    at_limit += ".";
    json m2 = json::array({ { { "role", "user" }, { "content", json::array({ image_part(at_limit) }) } } });
    EXPECT_FALSE(extract_request_images(g_rig.app.mtmd_ctx, m2, none, error));
    EXPECT_EQ(error, "image 1 is larger than 32 MB");
    EXPECT_TRUE(none.bitmaps.empty());
}

TEST_F(ImageRoute, CutPicturesAreRefusedWithoutTryingOtherDecoders) {
    // A header that reads fine over cut or missing pixel data: refused as not
    // decodable, and never handed on to an external video decoder. Stand-ins
    // for those decoders on PATH record any call.
    char         dir_template[] = "/tmp/vantrel-image-XXXXXX";
    const char * dir            = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    const std::string marker = std::string(dir) + "/called";
    for (const char * tool : { "ffprobe", "ffmpeg" }) {
        const std::string path = std::string(dir) + "/" + tool;
        std::ofstream(path) << "#!/bin/sh\ntouch '" << marker << "'\nexit 1\n";
        chmod(path.c_str(), 0755);
    }
    const char *      old_path = std::getenv("PATH");
    const std::string saved    = old_path ? old_path : "";
    setenv("PATH", (std::string(dir) + ":" + saved).c_str(), 1);

    ti::bytes png = ti::png(40, 30);
    png.resize(png.size() / 2);
    for (const ti::bytes & cut : { png, ti::png_header(16, 16) }) {
        json messages =
            json::array({ { { "role", "user" }, { "content", json::array({ image_part(ti::data_url(cut)) }) } } });
        chat_image_input images;
        std::string      error;
        EXPECT_FALSE(extract_request_images(g_rig.app.mtmd_ctx, messages, images, error));
        EXPECT_EQ(error, "could not decode image 1 (png / jpeg / bmp / gif expected)");
        EXPECT_TRUE(images.bitmaps.empty());
    }
    setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "an external decoder was started";
    for (const char * name : { "/ffprobe", "/ffmpeg", "/called" }) {
        unlink((std::string(dir) + name).c_str());
    }
    rmdir(dir);
}

}  // namespace

using serve_test::peak_kib;
using serve_test::resident_kib;

// A BMP header that claims 8192 x 8192 over a few bytes of pixels, alone and
// sixteen times in one request: refused before anything is decoded, so the
// process hardly grows.
TEST_F(ImageRoute, BmpWhoseDataIsShorterThanItsHeaderIsRefusedUndecoded) {
    ti::bytes lie = ti::bmp_header(8192, 8192);
    lie.resize(lie.size() + 48, 7);
    const json part   = image_part(ti::data_url(lie, "image/bmp"));
    const long before = resident_kib();
    EXPECT_EQ(refusal(chat_body({ part })),
              "image 1 is cut short: its header declares 8192 x 8192 pixels but the data ends before them");
    EXPECT_EQ(refusal(chat_body(std::vector<json>(16, part))),
              "image 1 is cut short: its header declares 8192 x 8192 pixels but the data ends before them");
    EXPECT_LT(resident_kib() - before, 50 * 1024);
}

// A 1 x 1 PNG whose pixel data inflates to 1.2 GB: refused from a count of
// what it inflates to, before the decoder takes the memory; three at once too.
TEST_F(ImageRoute, PngThatInflatesPastItsHeaderIsRefusedUndecoded) {
    const std::string body =
        chat_body({ text_part("what is this?"),
                    image_part(ti::data_url(ti::png_of_stream(1, 1, { ti::zlib_of_zeros(1200000000ull) }))) });
    const std::string message = "image 1 inflates to more data than the 1 x 1 pixels its header declares";
    const long        before  = peak_kib();
    EXPECT_EQ(refusal(body), message);
    std::vector<std::thread> three;
    std::vector<std::string> answers(3);
    for (size_t i = 0; i < 3; ++i) {
        three.emplace_back([&, i] { answers[i] = refusal(body); });
    }
    for (std::thread & t : three) {
        t.join();
    }
    for (const std::string & a : answers) {
        EXPECT_EQ(a, message);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer keeps freed memory aside, the bodies' copies
    // included: its figures say nothing about the decoder.)
    EXPECT_LT(peak_kib() - before, 64 * 1024);
#else
    (void) before;
#endif
}

// A PNG whose first IDAT chunk is empty (the decoder would copy it to a null
// buffer) and one with empty chunks between its data: answered like the same
// picture without them.
TEST_F(ImageRoute, EmptyIdatChunksAreAnswered) {
    ti::bytes lines;
    for (int y = 0; y < 3; ++y) {
        lines.push_back(0);
        lines.insert(lines.end(), 12, static_cast<uint8_t>(40 * y));
    }
    const ti::bytes    stream = ti::stored_zlib(lines);
    const ti::bytes    half1(stream.begin(), stream.begin() + stream.size() / 2);
    const ti::bytes    half2(stream.begin() + stream.size() / 2, stream.end());
    const ordered_json plain = post_ok(chat_body({ image_part(ti::data_url(ti::png_of_stream(4, 3, { stream }))) }));
    ASSERT_TRUE(plain.is_object());
    for (const std::vector<ti::bytes> & chunks :
         { std::vector<ti::bytes>{ {}, stream }, std::vector<ti::bytes>{ {}, half1, {}, half2, {} } }) {
        const ordered_json a = post_ok(chat_body({ image_part(ti::data_url(ti::png_of_stream(4, 3, chunks))) }));
        ASSERT_TRUE(a.is_object());
        EXPECT_EQ(a["choices"][0]["message"]["content"], plain["choices"][0]["message"]["content"]);
        EXPECT_EQ(a["usage"], plain["usage"]);
    }
}

// Formats other than the four, whatever the data: URL states, are refused
// from their first bytes: the 22-byte TGA that decodes into 8192 x 8192
// pixels, and PSD, PNM, HDR and WebP headers claiming as much. Quickly (the
// best of three tries, for a loaded machine) and with the process hardly
// growing.
TEST_F(ImageRoute, OtherFormatsAreRefusedUndecoded) {
    std::vector<std::pair<std::string, std::string>> urls = {
        { "tga as sent", "data:image/tga;base64,AAAKAAAAAAAAAAAAACAAIBgA/xAgMA==" }
    };
    for (const ti::named_bytes & lie : ti::other_format_lies()) {
        urls.emplace_back(lie.name, ti::data_url(lie.data, std::string("image/") + lie.name));
        urls.emplace_back(std::string(lie.name) + " stated as png", ti::data_url(lie.data));
    }
    const long before = peak_kib();
    for (const auto & [what, url] : urls) {
        long best_ms = LONG_MAX;
        for (int i = 0; i < 3 && best_ms >= 50; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(refusal(chat_body({ text_part("what is this?"), image_part(url) })),
                      "could not decode image 1 (png / jpeg / bmp / gif expected)")
                << what;
            best_ms = std::min<long>(
                best_ms,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        }
        EXPECT_LT(best_ms, 50) << what;
    }
    EXPECT_LT(peak_kib() - before, 10 * 1024);
}

// The pixels of all images of a request are bounded together, from their
// headers before any is decoded; a large real picture within the bounds is
// answered.
TEST_F(ImageRoute, PixelsOfARequestAreBoundedTogether) {
    const json big    = image_part(ti::data_url(ti::jpeg(6000, 6000), "image/jpeg"));
    const long before = peak_kib();
    EXPECT_EQ(refusal(chat_body({ big, image_part(ti::data_url(ti::bmp_header(6000, 6000), "image/bmp")) })),
              "image 2 brings the request to 72000000 pixels; at most 67108864 (16 x 2048 x 2048) are accepted per "
              "request");
    // Decoding the first picture alone would take 108 MB.
    EXPECT_LT(peak_kib() - before, 10 * 1024);
    const ordered_json a = post_ok(
        chat_body({ text_part("what is this?"), image_part(ti::data_url(ti::jpeg(2048, 2048), "image/jpeg")) }));
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a["usage"]["completion_tokens"], 4);
}
