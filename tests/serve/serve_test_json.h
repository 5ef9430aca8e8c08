// JSON helpers the serve tests share.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace serve_test {

// The member names of an object, in order.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json & j) {
    std::vector<std::string> keys;
    for (const auto & [k, v] : j.items()) {
        keys.push_back(k);
    }
    return keys;
}

}  // namespace serve_test
