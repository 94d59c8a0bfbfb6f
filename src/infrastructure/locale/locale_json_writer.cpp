/*
 * Turns a JSON value into text by walking it recursively and appending to one string that every
 * call shares. write_locale_json starts the walk at level 0; containers call write_value again one
 * level deeper. Strings and member names go through the same escaping, and scalars use the
 * library's own output.
 */
#include "infrastructure/locale/locale_json_writer.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qvx::infrastructure::locale {

namespace {

void write_string(std::string& out, const std::string& text) {
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Writes from the current position, so the caller has already indented the line; only the closing
// bracket is indented here, at the container's own level. {"b":[1],"a":{}} gives "a": {} first,
// then "b" with 1 indented by four spaces.
void write_value(std::string& out, const nlohmann::json& value, int level) {
    if (value.is_string()) {
        write_string(out, value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        // nlohmann::json keeps its members in a std::map: byte order already, but sort
        // explicitly so the layout does not hang on the container's comparator.
        std::vector<const std::pair<const std::string, nlohmann::json>*> members;
        for (const auto& member : value.get_ref<const nlohmann::json::object_t&>()) members.push_back(&member);
        // Sorts pointers, so no member value is copied; they stay valid because the object is not
        // changed during the walk.
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
        out += "{\n";
        for (std::size_t i = 0; i < members.size(); ++i) {
            indent(out, level + 1);
            write_string(out, members[i]->first);
            out += ": ";
            write_value(out, members[i]->second, level + 1);
            if (i + 1 < members.size()) out += ',';
            out += '\n';
        }
        indent(out, level);
        out += '}';
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < value.size(); ++i) {
            indent(out, level + 1);
            write_value(out, value[i], level + 1);
            if (i + 1 < value.size()) out += ',';
            out += '\n';
        }
        indent(out, level);
        out += ']';
    } else {
        out += value.dump();  // numbers, booleans, null
    }
}

}  // namespace

std::string write_locale_json(const nlohmann::json& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

}  // namespace qvx::infrastructure::locale
