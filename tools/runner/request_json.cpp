// JSON reading: one parse of the whole document, the kept top-level members
// built as values, a nesting bound.
#include "request_json.h"

#include "json_escape.h"
#include "utf8_text.h"

#include <vector>

namespace {

// Builds the kept top-level members of one object while the parser walks the
// document; every other value is only walked. Nothing recurses: the parser
// holds its own stack, and so does this builder (one pointer per open
// container of a kept value).
template <typename Json>
class member_reader : public nlohmann::json_sax<Json> {
  public:
    using base              = nlohmann::json_sax<Json>;
    using number_integer_t  = typename base::number_integer_t;
    using number_unsigned_t = typename base::number_unsigned_t;
    using number_float_t    = typename base::number_float_t;
    using string_t          = typename base::string_t;
    using binary_t          = typename base::binary_t;

    member_reader(std::initializer_list<const char *> keep, bool whole) : keep_(keep), whole_(whole) {}

    Json        result;              // the object (or the whole document when whole_)
    bool        not_object = false;  // the document is no object
    bool        too_deep   = false;
    std::string error;  // the parser's reason

    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t &) override { return value(Json(v)); }
    bool string(string_t & v) override { return value(Json(std::move(v))); }
    bool binary(binary_t &) override { return value(Json()); }  // text JSON has none
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t & k) override {
        if (depth_ == 1 && !whole_) {
            member_ = k;
            taking_ = keep_.size() == 0;
            for (const char * name : keep_) {
                taking_ = taking_ || k == name;
            }
        } else if (!stack_.empty()) {
            key_ = k;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception & e) override {
        error = e.what();
        return false;
    }

  private:
    std::initializer_list<const char *> keep_;
    bool                                whole_;
    size_t                              depth_  = 0;      // containers open
    bool                                taking_ = false;  // the current top-level member is kept
    std::string                         member_;          // its name
    std::string                         key_;             // the member being read inside a kept value
    std::vector<Json *>                 stack_;           // the kept value's open containers
    Json                                held_;            // a kept top-level value being built

    // Where a value read now goes: nullptr when it is not kept.
    Json * place(Json && v) {
        if (!stack_.empty()) {
            Json & top = *stack_.back();
            if (top.is_array()) {
                top.push_back(std::move(v));
                return &top.back();
            }
            top[key_] = std::move(v);
            return &top[key_];
        }
        if (whole_ && depth_ == 0) {
            result = std::move(v);
            return &result;
        }
        if (!whole_ && depth_ == 1 && taking_) {
            held_ = std::move(v);
            return &held_;
        }
        return nullptr;
    }
    bool value(Json && v) {
        if (depth_ == 0 && !whole_) {
            not_object = true;  // a scalar document
            return false;
        }
        const bool top_member = stack_.empty() && !whole_ && depth_ == 1 && taking_;
        place(std::move(v));
        if (top_member) {
            result[member_] = std::move(held_);
        }
        return true;
    }
    bool open(Json && container) {
        if (depth_ == 0 && !whole_) {
            if (!container.is_object()) {
                not_object = true;
                return false;
            }
            result = Json::object();
            ++depth_;
            return true;
        }
        if (depth_ >= k_request_depth_max) {
            too_deep = true;
            return false;
        }
        const bool kept  = !stack_.empty() || (whole_ && depth_ == 0) || (!whole_ && depth_ == 1 && taking_);
        Json *     where = kept ? place(std::move(container)) : nullptr;
        ++depth_;
        if (kept) {
            stack_.push_back(where);
        }
        return true;
    }
    bool close() {
        --depth_;
        if (!stack_.empty()) {
            stack_.pop_back();
            if (stack_.empty() && !whole_ && depth_ == 1) {
                result[member_] = std::move(held_);
            }
        }
        return true;
    }
};

// nlohmann's reason without its "[json.exception....] " tag, shown as valid
// UTF-8 and cut to a length an answer can carry.
std::string parse_reason(const std::string & what) {
    std::string  reason = what;
    const size_t tag    = reason.find("] ");
    if (!reason.empty() && reason[0] == '[' && tag != std::string::npos) {
        reason = reason.substr(tag + 2);
    }
    if (reason.size() > 200) {
        reason = reason.substr(0, 200) + "...";
    }
    return utf8_repaired(reason);
}

}  // namespace

json_read read_json_members(const std::string & text, std::initializer_list<const char *> keep, request_members & out,
                            std::string & reason) {
    member_reader<request_members> reader(keep, false);
    bool                           ok = false;
    try {
        ok = request_members::sax_parse(text, &reader);
    } catch (const std::exception & e) {
        reader.error = e.what();
    }
    reason.clear();
    if (reader.not_object) {
        return json_read::not_object;
    }
    if (reader.too_deep) {
        return json_read::too_deep;
    }
    if (!ok) {
        reason = reader.error.empty() ? std::string() : parse_reason(reader.error);
        return json_read::invalid;
    }
    out = std::move(reader.result);
    return json_read::object;
}

std::string read_request_members(const std::string & body, std::initializer_list<const char *> keep,
                                 request_members & out) {
    std::string reason;
    switch (read_json_members(body, keep, out, reason)) {
        case json_read::object:
            return std::string();
        case json_read::not_object:
            return "request body must be a JSON object";
        case json_read::too_deep:
            return "request body nested deeper than " + std::to_string(k_request_depth_max) + " levels";
        case json_read::invalid:
            break;
    }
    return "invalid JSON body" + (reason.empty() ? std::string() : ": " + reason);
}

std::string string_member(const request_members & members, const char * key, std::string & error) {
    const auto it = members.find(key);
    if (it == members.end() || it->is_null()) {
        return std::string();
    }
    if (!it->is_string()) {
        if (error.empty()) {
            error = std::string(key) + " must be a string";
        }
        return std::string();
    }
    return it->template get<std::string>();
}

bool read_engine_answer(const std::string & text, nlohmann::json & out) {
    member_reader<nlohmann::json> reader({}, true);
    bool                          ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &reader);
    } catch (const std::exception &) {
        ok = false;
    }
    if (!ok || !reader.result.is_object()) {
        return false;
    }
    out = std::move(reader.result);
    return true;
}
