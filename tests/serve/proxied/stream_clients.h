// Clients of a proxied stream for the tests of this folder.
#pragma once

#include <cpp-httplib/httplib.h>

#include <string>

// Opens a streamed chat at 127.0.0.1:`port` and returns once its first event
// is in (true when it began "data: {"); the client hangs up on return.
inline bool read_first_event_and_leave(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    std::string got;
    c.Post("/v1/chat/completions", httplib::Headers{},
           R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})", "application/json",
           [&](const char * data, size_t size) {
               got.append(data, size);
               return got.find("\n\n") == std::string::npos;
           });
    return got.rfind("data: {", 0) == 0;
}
