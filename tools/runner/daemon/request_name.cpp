/*
 * Judges a name as plain text first, and only a name that passes is looked up among the model
 * files. The checks nest: request_model_name_ok begins with request_name_refusal, and
 * look_up_request_model begins with request_model_name_ok. A name turned down there yields an
 * empty model_lookup that carries no reason, so a route that wants to give one calls
 * request_name_refusal itself.
 */
#include "request_name.h"

#include "model_path.h"
#include "utf8_sequence.h"

#include <cctype>
#include <filesystem>
#include <system_error>

bool utf8_valid(const std::string & text) {
    for (size_t i = 0, n; i < text.size(); i += n) {
        // A zero length has to end the loop, since i would otherwise stop advancing.
        if ((n = utf8_sequence_length(text.data() + i, text.size() - i)) == 0) {
            return false;
        }
    }
    return true;
}

const char * request_name_refusal(const std::string & name) {
    if (name.size() > k_request_name_max) {
        return "name too long";
    }
    if (!utf8_valid(name)) {
        return "name is not valid UTF-8";
    }
    return nullptr;
}

bool request_model_name_ok(const std::string & name) {
    if (request_name_refusal(name)) {
        return false;
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos || (!name.empty() && name[0] == '.')) {
        return false;
    }
    for (const char ch : name) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative without this cast and
        // count as a control byte.
        const unsigned char c = (unsigned char) ch;
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    static const std::string k_digest = "sha256:";
    if (name.compare(0, k_digest.size(), k_digest) == 0) {
        // The prefix has 7 bytes, so a digest name is 71 bytes long.
        if (name.size() != k_digest.size() + 64) {
            return false;
        }
        for (size_t i = k_digest.size(); i < name.size(); ++i) {
            if (!isxdigit((unsigned char) name[i])) {
                return false;
            }
        }
    }
    return true;
}

model_lookup look_up_request_model(const std::string & name) {
    if (!request_model_name_ok(name)) {
        return model_lookup();
    }
    // look_up_model first takes any existing path as it stands; for a bare
    // name that is an entry of the working folder, which a request must not
    // reach. Such a name is refused rather than resolved there.
    std::error_code ec;
    if (!name.empty() && std::filesystem::exists(name, ec)) {
        return model_lookup();
    }
    return look_up_model(name);
}

std::string resolve_request_model_path(const std::string & name) {
    return look_up_request_model(name).path;
}
