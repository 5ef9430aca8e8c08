// An environment made of a table, for the env_rules lookups.
#pragma once

#include "env_rules.h"

#include <map>
#include <string>

struct env_table {
    std::map<std::string, std::string> vars;

    env_rules::lookup_fn fn() const {
        return [this](const char * name) -> const char * {
            auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        };
    }
};
