/*
 * Tries several readings of a text in turn and writes the first that fits as indented JSON: JSON
 * itself, XML when it starts with "<", INI, delimited rows, and at last a plain array of lines.
 * The readers return an empty optional for "not this format", and control then falls to the next
 * one. An XML, INI or row value that cannot be written falls through as well, while a write
 * failure of parsed JSON or of the final array is returned to the caller.
 */
#include "infrastructure/transforms/text_to_json.hpp"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "infrastructure/catalogs/phrase_stores.hpp"

namespace qvx::infrastructure::transforms {

using Json = nlohmann::json;

namespace {

// The writer throws on strings that are not valid UTF-8; the exception is turned into a failure
// here so that callers can go on to another reading.
Result<std::string> pretty(const Json& value) {
    try {
        return value.dump(2);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// The generic binding of one element: attributes as "@name", child elements by name
// (an array when a name repeats), character content as "$text" (as "$value" when it
// stands between child elements).
Json element_to_json(const pugi::xml_node& node) {
    // XML names cannot begin with "@" or "$", so attributes and text do not collide with child
    // elements of the same name.
    Json object = Json::object();
    for (const auto& attribute : node.attributes()) object["@" + std::string(attribute.name())] = attribute.value();
    std::string text;
    bool has_children = false;
    for (const auto& child : node.children()) {
        if (child.type() == pugi::node_element) {
            has_children = true;
            Json value = element_to_json(child);
            auto it = object.find(child.name());
            if (it == object.end()) {
                object[child.name()] = std::move(value);
            } else {
                // The first repeat wraps the stored value into an array and later ones are
                // appended. An array here can only come from this step, because element_to_json
                // itself returns an object.
                if (!it->is_array()) *it = Json::array({*it});
                it->push_back(std::move(value));
            }
        } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            // Pieces are joined with nothing between them: "a<b/>c" collects "ac", which ends
            // under "$value" because there is a child element.
            text += child.value();
        }
    }
    const std::string trimmed = catalogs::trim_unicode(text);
    if (!trimmed.empty()) object[has_children ? "$value" : "$text"] = trimmed;
    return object;
}

std::optional<Json> xml_value(std::string_view text) {
    pugi::xml_document document;
    auto parsed = document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return std::nullopt;
    pugi::xml_node root = document.document_element();
    if (!root) return std::nullopt;
    // The JSON holds its own copies of the names and values, so it may outlive the document, which
    // is freed on return.
    return element_to_json(root);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // Gives at least one line, even for empty text; "a\r\nb" gives "a" and "b", and a final line
    // feed would add an empty last line.
    while (true) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

bool is_header(const std::string& trimmed) { return !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']'; }

std::optional<Json> ini_value(const std::vector<std::string>& lines) {
    if (lines.size() < 2) return std::nullopt;
    // The first pass just decides whether the text looks like INI: it needs a header with
    // something between the brackets and a "key=value" line that is neither a comment nor starts
    // with "[".
    bool has_section = false, has_pair = false;
    for (const auto& line : lines) {
        const std::string t = catalogs::trim_unicode(line);
        if (t.size() >= 3 && is_header(t)) has_section = true;
        if (!t.empty() && t[0] != '#' && t[0] != ';' && t[0] != '[' && t.find('=') != std::string::npos)
            has_pair = true;
    }
    if (!has_section || !has_pair) return std::nullopt;
    Json result = Json::object();
    std::string name;
    Json section = Json::object();
    // Lines before the first header (and after an empty "[]") are kept under "".
    auto put = [&] {
        // An unnamed section without pairs is left out, while a named one is kept even when empty.
        // A name that comes again replaces the earlier section.
        if (!name.empty() || !section.empty()) result[name] = section;
    };
    for (const auto& line : lines) {
        const std::string t = catalogs::trim_unicode(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (is_header(t)) {
            put();
            // "[db]" has four characters, so substr(1, 2) gives "db".
            name = t.substr(1, t.size() - 2);
            section = Json::object();
            continue;
        }
        // The first "=" divides, so "url=a=b" gives the key "url" and the value "a=b". Lines
        // without one are skipped.
        const std::size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        section[catalogs::trim_unicode(std::string_view(t).substr(0, eq))] = catalogs::trim_unicode(std::string_view(t).substr(eq + 1));
    }
    put();
    if (result.empty()) return std::nullopt;
    return result;
}

std::optional<Json> delimited_value(const std::vector<std::string>& lines) {
    if (lines.size() < 2) return std::nullopt;
    const std::string& first = lines.front();
    char delimiter = 0;
    // The first line alone chooses the delimiter, tab before semicolon before comma, so "1,5;2,5"
    // is split into "1,5" and "2,5".
    if (first.find('\t') != std::string::npos) delimiter = '\t';
    else if (first.find(';') != std::string::npos) delimiter = ';';
    else if (first.find(',') != std::string::npos) delimiter = ',';
    else return std::nullopt;
    // The delimiter may stand just inside quotes, as in a first line "a,b" with its quotes; that
    // is one field and no table.
    if (split_delimited_row(first, delimiter).size() < 2) return std::nullopt;
    Json rows = Json::array();
    for (const auto& line : lines) rows.push_back(split_delimited_row(line, delimiter));
    return rows;
}

}  // namespace

Json clean_xml_json(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(clean_xml_json(element));
        return out;
    }
    if (value.is_object()) {
        // <a>x</a> arrives as {"$text": "x"} and becomes "x". With an attribute there are two
        // members, so the object stays.
        if (value.size() == 1 && value.contains("$text")) return clean_xml_json(value["$text"]);
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = clean_xml_json(it.value());
        return out;
    }
    return value;
}

std::vector<std::string> split_delimited_row(std::string_view line, char delimiter) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                // Within quotes a delimiter is ordinary text and a doubled quote is one quote:
                // a,"b,""c""" gives the fields a and b,"c". An unclosed quote runs to the end of
                // the line.
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == delimiter) {
            fields.push_back(catalogs::trim_unicode(field));
            field.clear();
        } else {
            field += c;
        }
    }
    // The last field has no delimiter after it; "a," therefore gives "a" and an empty field, and
    // an empty line gives one empty field.
    fields.push_back(catalogs::trim_unicode(field));
    return fields;
}

Result<std::string> text_to_json(std::string_view text) {
    const std::string trimmed = catalogs::trim_unicode(text);
    if (trimmed.empty()) return std::string("[]");
    // With exceptions turned off, a parse error shows as a discarded value. A bare number or a
    // quoted string is JSON too and ends here.
    if (auto value = Json::parse(trimmed, nullptr, false); !value.is_discarded()) {
        auto written = pretty(value);
        if (!written) return fail("JSON pretty-print failed: " + written.error());
        return written;
    }
    if (trimmed.front() == '<') {
        if (auto value = xml_value(trimmed)) {
            if (auto written = pretty(clean_xml_json(*value))) return written;
        }
    }
    const auto lines = split_lines(trimmed);
    if (auto value = ini_value(lines)) {
        if (auto written = pretty(*value)) return written;
    }
    if (auto value = delimited_value(lines)) {
        if (auto written = pretty(*value)) return written;
    }
    Json array = Json::array();
    for (const auto& line : lines) array.push_back(line);
    auto written = pretty(array);
    if (!written) return fail("Fallback lines-to-JSON failed: " + written.error());
    return written;
}

}  // namespace qvx::infrastructure::transforms
