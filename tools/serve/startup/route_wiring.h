// The chat route's seams as start-up wires them over the app: the roads that
// live in other folders (retrieval, proxy, image), handed to the chat route
// by main, and by the tests that serve the routes the way main does.
#pragma once

#include "chat_request.h"

struct serve_app;

// The seams of the chat route over `app` (which must outlive them): the
// retrieval augmentation when a corpus with at least one document is loaded;
// the proxy road when there is a proxy backend, with the "[intel] post:" line
// after each answer; the image steps over app.mtmd_ctx unless the kind is a
// pure proxy.
chat_route_seams chat_seams_for(const serve_app & app);
