// The catalogue reader: a JSON document read event by event, so that no tree
// of the whole (up to 10 MiB) text is built and a hostile one costs no more
// than the entries it holds.
#include "catalog.h"

#include "model_path.h"
#include "pull.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>

namespace {

// Entries are flat objects: the array, the entry and one level of member
// values are needed; unknown members may nest a little, nothing deeper.
constexpr size_t k_max_depth = 32;

using json = nlohmann::json;

// One entry as its members arrive.
struct entry_fields {
    std::string alias, hf_repo, description;
    bool        has_alias = false, has_repo = false;
    int32_t     size_b = 0, active_b = 0;
    bool        is_moe = false;
    std::string bad;  // why the entry is skipped ("" while it is usable)
};

// Parser events become rows through depth_ alone: 0 is outside the document, 1 inside the outer
// array, 2 inside an entry, and anything deeper is counted but otherwise ignored. A handler that
// returns false ends the parse, so only faults of the whole text do that; a fault of one entry is
// noted in cur_.bad and reading goes on.
class catalog_sax : public nlohmann::json_sax<json> {
  public:
    catalog_sax(std::vector<catalog_entry> & rows, std::vector<std::unique_ptr<char[]>> & strings,
                catalog_read_report & report)
        : rows_(rows), strings_(strings), report_(report) {}

    bool null() override { return scalar(kind::null); }

    bool boolean(bool v) override {
        flag_ = v;
        return scalar(kind::boolean);
    }

    // The parser sends numbers written with a minus sign here. "-0" arrives as 0 and so still
    // counts as whole.
    bool number_integer(number_integer_t v) override {
        number_ = v;
        return scalar(v >= 0 ? kind::whole : kind::negative);
    }

    bool number_unsigned(number_unsigned_t v) override {
        // Clamped rather than cast: 18446744073709551615 would become -1 and slip under the upper
        // bound tested in member_kind. At the int64 maximum it fails that test.
        number_ = v > (number_unsigned_t) std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                              : (int64_t) v;
        return scalar(kind::whole);
    }

    // Anything written with a point or exponent lands here, so a size_b of 7.0 or 1e3 is rejected
    // although its value is whole.
    bool number_float(number_float_t, const string_t &) override { return scalar(kind::fraction); }

    bool string(string_t & v) override {
        text_ = std::move(v);
        return scalar(kind::string);
    }

    bool binary(binary_t &) override { return scalar(kind::other); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            return refuse("is not a JSON array of catalogue entries");
        }
        if (depth_ == 1) {
            // Starts from defaults, so no member of the previous element, nor its reason for being
            // skipped, carries over.
            cur_ = entry_fields{};
        } else if (depth_ == 2) {
            // An object as a member's value: a fault for a known member, ignored for an unknown
            // one.
            member_kind(kind::other);
        }
        return open();
    }

    bool key(string_t & k) override {
        // Keys of nested objects are dropped, so key_ keeps naming the entry's own member.
        if (depth_ == 2) {
            key_ = std::move(k);
        }
        return true;
    }

    bool end_object() override {
        // Only the entry itself closes back to depth 1; an object nested in one of its members
        // closes to 2 or more.
        if (--depth_ == 1) {
            finish_entry();
        }
        return true;
    }

    bool start_array(std::size_t) override {
        if (depth_ == 1) {
            // The inner array is counted as one skipped element. Its values then arrive at depth 2
            // and may write to cur_, which does no harm: end_array finishes no entry and the next
            // entry resets cur_.
            element_is_no_object();
        } else if (depth_ == 2) {
            member_kind(kind::other);
        }
        return open();
    }

    bool end_array() override {
        --depth_;
        return true;
    }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &) override {
        if (report_.refused.empty()) {
            report_.refused = "is not JSON (error at byte " + std::to_string(position) + ")";
        }
        return false;
    }

  private:
    enum class kind { null, boolean, whole, negative, fraction, string, other };

    bool open() {
        // The outer array is level 1, so 32 open levels pass and opening the 33rd refuses the
        // text.
        if (++depth_ > k_max_depth) {
            return refuse("nests deeper than " + std::to_string(k_max_depth) + " levels");
        }
        return true;
    }

    bool refuse(const std::string & why) {
        report_.refused = why;
        return false;
    }

    bool scalar(kind k) {
        if (depth_ == 0) {
            return refuse("is not a JSON array of catalogue entries");
        }
        if (depth_ == 1) {
            element_is_no_object();
        } else if (depth_ == 2) {
            member_kind(k);
        }
        return true;
    }

    // A member value of the current entry (key_ names it).
    void member_kind(kind k) {
        // The first fault is the one reported; later members of the same entry are no longer
        // looked at. Without a fault, a repeated member replaces the earlier value.
        if (!cur_.bad.empty()) {
            return;
        }
        auto wrong = [&](const char * what) { cur_.bad = "its " + key_ + " is not " + what; };
        if (key_ == "alias" || key_ == "hf_repo" || key_ == "description") {
            if (k == kind::null && key_ == "description") {
                cur_.description.clear();
            } else if (k != kind::string) {
                wrong("a string");
            } else if (text_.find('\0') != std::string::npos) {
                cur_.bad = "its " + key_ + " holds a NUL byte";
            } else if (key_ == "alias") {
                cur_.alias     = text_;
                cur_.has_alias = true;
            } else if (key_ == "hf_repo") {
                cur_.hf_repo  = text_;
                cur_.has_repo = true;
            } else {
                cur_.description = text_;
            }
        } else if (key_ == "size_b" || key_ == "active_b") {
            if (k == kind::null) {
                // Null leaves the number as it was, which is 0 unless the member already appeared.
                return;
            }
            // Negatives have their own kind and never reach the comparison, so checking the upper
            // bound is enough for the cast below.
            if (k != kind::whole || number_ > std::numeric_limits<int32_t>::max()) {
                wrong("a whole number from 0 to 2147483647");
                return;
            }
            (key_ == "size_b" ? cur_.size_b : cur_.active_b) = (int32_t) number_;
        } else if (key_ == "is_moe") {
            if (k == kind::boolean) {
                cur_.is_moe = flag_;
            } else if (k != kind::null) {
                wrong("true or false");
            }
        }
        // Other members are not the catalogue's: left as they are.
    }

    void element_is_no_object() {
        ++index_;
        skip("is not an object");
    }

    void finish_entry() {
        // Usable entries are counted too, so the number reported is the position in the array: in
        // [5, {usable}, {}] the skipped ones are entries 1 and 3.
        ++index_;
        if (cur_.bad.empty()) {
            // A member that never appears raises no event, so absence can only be noticed once the
            // object has closed.
            if (!cur_.has_alias || cur_.alias.empty()) {
                cur_.bad = "it has no alias";
            } else if (!cur_.has_repo || cur_.hf_repo.empty()) {
                cur_.bad = "it has no hf_repo";
            } else if (!repo_name_ok(cur_.hf_repo)) {
                cur_.bad = "its hf_repo is not a repository name (owner/name)";
            }
        }
        if (!cur_.bad.empty()) {
            skip(cur_.bad);
            return;
        }
        catalog_entry e{};
        e.alias       = keep(cur_.alias);
        e.hf_repo     = keep(cur_.hf_repo);
        e.description = keep(cur_.description);
        e.size_b      = cur_.size_b;
        e.is_moe      = cur_.is_moe;
        e.active_b    = cur_.active_b;
        rows_.push_back(e);
    }

    void skip(const std::string & why) {
        if (report_.skipped.size() < k_catalog_skip_lines) {
            report_.skipped.push_back("entry " + std::to_string(index_) + " skipped: " + why);
        }
        ++report_.skipped_count;
    }

    const char * keep(const std::string & s) {
        // One allocation per string: when strings_ grows, it moves the owning pointers and not the
        // characters, so pointers already stored in rows_ hold.
        std::unique_ptr<char[]> p(new char[s.size() + 1]);
        memcpy(p.get(), s.c_str(), s.size() + 1);
        strings_.push_back(std::move(p));
        return strings_.back().get();
    }

    std::vector<catalog_entry> &           rows_;
    std::vector<std::unique_ptr<char[]>> & strings_;
    catalog_read_report &                  report_;
    size_t                                 depth_ = 0;  // open arrays and objects
    size_t                                 index_ = 0;  // elements of the array so far (1-based numbering)
    entry_fields                           cur_;
    std::string                            key_;  // the member whose value comes next (entry level)
    // text_, number_ and flag_ carry the latest scalar's value and are set just before scalar() is
    // called. Each is meaningful only for its own kind; otherwise it is left over from an earlier
    // value.
    std::string                            text_;
    int64_t                                number_ = 0;
    bool                                   flag_   = false;
};

}  // namespace

bool catalog_read_text(const std::string & text, std::vector<catalog_entry> & rows,
                       std::vector<std::unique_ptr<char[]>> & strings, catalog_read_report & report) {
    rows.clear();
    strings.clear();
    report = catalog_read_report{};
    catalog_sax sax(rows, strings, report);
    bool        whole = false;
    try {
        whole = json::sax_parse(text, &sax);
    } catch (const std::exception &) {
        whole = false;
    }
    // A handler that refused has already given its reason; the general one is used only when none
    // was set.
    if (!whole || !report.refused.empty()) {
        if (report.refused.empty()) {
            report.refused = "is not JSON";
        }
    } else if (rows.empty()) {
        // Reached by [] and by arrays whose elements were all skipped; the report still lists
        // those.
        report.refused = "holds no catalogue entry";
    }
    if (!report.refused.empty()) {
        // Entries read before a late syntax error are dropped too, so a truncated text never
        // yields a partial catalogue.
        rows.clear();
        strings.clear();
        return false;
    }
    return true;
}

bool catalog_load_text(const std::string & text, catalog_read_report * report) {
    std::vector<catalog_entry>           rows;
    std::vector<std::unique_ptr<char[]>> strings;
    catalog_read_report                  local;
    // Read into locals, so a refusal cannot disturb the rows in use.
    if (!catalog_read_text(text, rows, strings, report ? *report : local)) {
        return false;  // the runtime rows stay as they were
    }
    // Moving the storage keeps every string at its address.
    catalog_entries = std::move(rows);
    // The rows go first: this assignment frees the old strings, and by now catalog_entries no
    // longer points at them.
    catalog_strings = std::move(strings);
    return true;
}

bool catalog_load() {
    std::string text;
    if (!read_regular_file(catalog_path(), k_catalog_max_bytes, text)) {
        return false;
    }
    // No report is passed, so the reason for a refusal and the skipped entries are not kept.
    return catalog_load_text(text);
}
