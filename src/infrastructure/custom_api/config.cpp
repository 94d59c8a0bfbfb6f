/*
 * Turns JSON or YAML trees into custom API configurations, writes them back as ordered JSON, and
 * supplies a starter configuration. Reading starts at read_custom_api_config and descends through
 * one Codec per record: each codec calls read_record with a field table, and the table entries
 * read texts, enumerations and nested records, which lead to further codecs. Whether YAML rules
 * apply is shared through a thread-local pointer that is set for the length of one read. Writing
 * uses the same name tables as reading, so enumeration values keep one spelling in both
 * directions. The first error ends a read and is passed up unchanged.
 */
#include "infrastructure/custom_api/config.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "domain/custom_api_vault.hpp"

namespace qvx::infrastructure::custom_api {

using json::Field;
using json::Node;
using json::Reader;

// Marks are looked up by node address, so the tree handed to the read must be the very one the
// marks were collected from; a copy of the tree has other addresses and its nodes count as
// untagged.
bool YamlNodeMarks::is_tagged(const Node& node) const { return tagged.contains(&node); }

namespace {

// The YAML marks of the read in progress on this thread (none for JSON).
thread_local const YamlNodeMarks* t_yaml = nullptr;

// Sets the marks for one read and puts the previous pointer back on every way out, early error
// returns included. The field readers take only a Reader and a Node, so the YAML rules reach them
// through t_yaml and not through a parameter. The marks are borrowed and must outlive the scope.
struct YamlScope {
    // The member initialiser runs before the body, so saved holds the outer value when t_yaml is
    // replaced. A null argument counts too: a JSON read nested in a YAML read gets the JSON rules.
    explicit YamlScope(const YamlNodeMarks* marks) : saved(t_yaml) { t_yaml = marks; }
    ~YamlScope() { t_yaml = saved; }
    const YamlNodeMarks* saved;
};

// Each table is indexed by the numeric value of its enumeration, for reading as well as writing,
// so entries must stay in the order of the enumerators. Swapping two names here would silently
// change the meaning of existing configurations. A new enumerator needs its entry at the same
// position and a larger array size.
constexpr std::array<std::string_view, 3> kSourceNames{"vault", "config", "builtin"};
constexpr std::array<std::string_view, 5> kMethodNames{"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::array<std::string_view, 5> kMethodDisplay{"Get", "Post", "Put", "Patch", "Delete"};
constexpr std::array<std::string_view, 3> kExtractionNames{"body", "header", "status_code"};
constexpr std::array<std::string_view, 3> kOnErrorNames{"stop", "continue", "skip"};
constexpr std::array<std::string_view, 2> kResultModeNames{"append", "last"};
constexpr std::array<std::string_view, 2> kPartTypeNames{"text", "file"};
// The order follows CustomApiAuthType::Kind, not the file's other enumerations: "basic" is index 3
// and becomes Kind::Basic.
constexpr std::array<std::string_view, 5> kAuthNames{"bearer", "api_key_header", "api_key_query", "basic", "none"};

// A text; read from YAML a plain number is its decimal text.
Result<std::string> read_text(const Reader& r, const Node& n) {
    // The text is rebuilt from the parsed integer, so under YAML an unquoted 8080 gives "8080" and
    // -5 gives "-5". Other kinds of node, fractions and booleans included, go on to
    // json::read_string, as does everything in a JSON read.
    if (t_yaml) {
        if (n.kind() == json::Kind::UInt) return std::to_string(n.as_uint());
        if (n.kind() == json::Kind::NegInt) return std::to_string(n.as_negint());
    }
    return json::read_string(r, n);
}

Result<std::optional<std::string>> read_optional_text(const Reader& r, const Node& n) {
    // Only null becomes an absent value. An empty text stays a present, empty one, and the writer
    // keeps the two apart as null and "".
    if (n.is_null()) return std::optional<std::string>();
    auto text = read_text(r, n);
    if (!text) return fail(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

// A mapping in an enumeration's place must carry a "!name" tag in YAML.
Result<void> check_yaml_enum_shape(const Reader& r, const Node& n) {
    // Has to run before json::read_variant, which also takes the mapping form {"POST": null}. In
    // JSON that form is fine; in YAML it passes only when the node carries a tag, while a plain
    // scalar such as POST is not affected by this check.
    if (t_yaml && (n.is_object() || n.is_array()) && !t_yaml->is_tagged(n))
        return r.invalid_type(n, "a YAML tag starting with '!'");
    return ok();
}

template <typename E, std::size_t N>
Result<E> read_enum(const Reader& r, const Node& n, const std::array<std::string_view, N>& names) {
    if (auto shape = check_yaml_enum_shape(r, n); !shape) return fail(std::move(shape.error()));
    auto index = json::read_variant(r, n, std::span<const std::string_view>(names));
    if (!index) return fail(std::move(index.error()));
    // The index of the matched name becomes the enumerator directly: "PUT" is index 2 in
    // kMethodNames and so CustomApiHttpMethod::Put.
    return static_cast<E>(*index);
}

// The array form: the fields up to `min` (the last one that is neither defaulted nor
// at the end) must be given.
Result<void> check_array_length(const Reader& r, const Node& n, std::string_view name, std::size_t min,
                                std::size_t total) {
    // Mappings and arrays that are long enough pass; this sets only the lower bound and leaves
    // surplus elements to the struct reader. An array of 8 values for a step (minimum 9, 14
    // fields) fails with length 8 and "struct CustomApiStep with 14 elements".
    if (!n.is_array() || n.size() >= min) return ok();
    return r.invalid_length(n.size(),
                            "struct " + std::string(name) + " with " + std::to_string(total) +
                                (total == 1 ? " element" : " elements"),
                            n);
}

// Common path of all records. The length check comes first so that a short array is reported as a
// wrong length and not as a problem with a single field.
template <typename T, std::size_t N>
Result<void> read_record(const Reader& r, const Node& n, std::string_view name, const std::array<Field<T>, N>& fields,
                         std::size_t array_min, T& out) {
    if (auto len = check_array_length(r, n, name, array_min, N); !len) return len;
    // Reading goes into a fresh record that begins with the member initialisers, such as on_error
    // = Stop or result_mode = Last. The caller's record is replaced only after success, so a
    // failed read leaves it as it was and no old values mix with new ones.
    T fresh{};
    if (auto res = json::read_struct(r, n, name, std::span<const Field<T>>(fields), fresh); !res) return res;
    out = std::move(fresh);
    return ok();
}

// Makes one plain function per enumeration with its name table built in, because field_with takes
// the reader's address as a template argument and expects just the Reader and Node parameters.
#define QVX_ENUM_READER(fn, E, names) \
    Result<E> fn(const Reader& r, const Node& n) { return read_enum<E>(r, n, names); }
QVX_ENUM_READER(read_source, CustomApiVariableSource, kSourceNames)
QVX_ENUM_READER(read_method, CustomApiHttpMethod, kMethodNames)
QVX_ENUM_READER(read_extraction_source, CustomApiExtractionSource, kExtractionNames)
QVX_ENUM_READER(read_on_error, CustomApiOnError, kOnErrorNames)
QVX_ENUM_READER(read_result_mode, ResultMode, kResultModeNames)
QVX_ENUM_READER(read_part_type, CustomApiMultipartPartType, kPartTypeNames)
#undef QVX_ENUM_READER

struct NamedPayload {
    // Receives header_name or param_name, whichever the chosen variant calls for; the caller moves
    // it into CustomApiAuthType::name.
    std::string name;
};

// Accepts two shapes: a one-key mapping for the variants that carry a name, and a unit form for
// the rest. {"api_key_header": {"header_name": "X-Key"}} gives ApiKeyHeader with name "X-Key",
// while "bearer" gives Bearer with an empty name. The YAML tag check covers both shapes.
Result<CustomApiAuthType> read_auth_type(const Reader& r, const Node& n) {
    using Kind = CustomApiAuthType::Kind;
    if (auto shape = check_yaml_enum_shape(r, n); !shape) return fail(std::move(shape.error()));
    CustomApiAuthType out;
    // The variants with data: {"api_key_header": {"header_name": ...}}, {"api_key_query": {...}}.
    if (n.is_object() && n.size() == 1 && !n.value(0).is_null() &&
        (n.key(0) == "api_key_header" || n.key(0) == "api_key_query")) {
        out.kind = n.key(0) == "api_key_header" ? Kind::ApiKeyHeader : Kind::ApiKeyQuery;
        const std::string_view field_name = out.kind == Kind::ApiKeyHeader ? "header_name" : "param_name";
        const std::array<Field<NamedPayload>, 1> fields{
            Field<NamedPayload>{field_name,
                                [](const Reader& rr, const Node& nn, NamedPayload& o) -> Result<void> {
                                    auto text = read_text(rr, nn);
                                    if (!text) return fail(std::move(text.error()));
                                    o.name = std::move(*text);
                                    return ok();
                                },
                                {}, true}};
        NamedPayload inner;
        const std::string variant = out.kind == Kind::ApiKeyHeader ? "ApiKeyHeader" : "ApiKeyQuery";
        // The payload may also be an array of one element, hence the minimum of 1. The variant
        // name goes in only for error messages.
        if (auto res = read_record(r, n.value(0), "variant CustomApiAuthType::" + variant, fields, 1, inner); !res)
            return fail(std::move(res.error()));
        out.name = std::move(inner.name);
        return out;
    }
    // Every other form is a unit variant's: a name, or {"name": null}.
    auto index = json::read_variant(r, n, std::span<const std::string_view>(kAuthNames));
    if (!index) return fail(std::move(index.error()));
    out.kind = static_cast<Kind>(*index);
    // Reached by "api_key_header" as a bare name or as {"api_key_header": null}: the name is known
    // but its data is missing, so it is refused instead of yielding a variant without a name. The
    // error points at the key in a mapping, otherwise at the node itself.
    if (out.kind == Kind::ApiKeyHeader || out.kind == Kind::ApiKeyQuery)
        return r.custom("invalid type: unit variant, expected struct variant", n.is_object() ? n.key_node(0) : n);
    return out;
}

template <typename T>
Result<std::optional<T>> read_optional_record(const Reader& r, const Node& n);

}  // namespace

}  // namespace qvx::infrastructure::custom_api

namespace qvx::json {

namespace ca = infrastructure::custom_api;

// The specialisations are declared here, ahead of the templates and field tables that read nested
// records, since a specialisation must be declared before its first implicit use. Their bodies
// come later because they need the field tables. A new nested record type needs a line in this
// list as well as a body.
#define QVX_CA_CODEC(T) \
    template <>         \
    struct Codec<ca::T> { static Result<void> read(const Reader& r, const Node& n, ca::T& out); };
QVX_CA_CODEC(CustomApiVariable)
QVX_CA_CODEC(CustomApiAuth)
QVX_CA_CODEC(CustomApiKeyValue)
QVX_CA_CODEC(CustomApiExtraction)
QVX_CA_CODEC(CustomApiLoopConfig)
QVX_CA_CODEC(CustomApiMultipartPart)
QVX_CA_CODEC(CustomApiStep)
QVX_CA_CODEC(CustomApiConfig)
#undef QVX_CA_CODEC

}  // namespace qvx::json

namespace qvx::infrastructure::custom_api {

namespace {

// Null gives an absent record; anything else must read completely as a T, and its error is passed
// on instead of being treated as absence.
template <typename T>
Result<std::optional<T>> read_optional_record(const Reader& r, const Node& n) {
    if (n.is_null()) return std::optional<T>();
    T value{};
    if (auto res = json::read_into(r, n, value); !res) return fail(std::move(res.error()));
    return std::optional<T>(std::move(value));
}

// Has no null case of its own, unlike read_optional_list: a null node goes to the vector reader
// like any other.
template <typename T>
Result<std::vector<T>> read_list(const Reader& r, const Node& n) {
    std::vector<T> out;
    if (auto res = json::read_into(r, n, out); !res) return fail(std::move(res.error()));
    return out;
}

// Keeps null and an empty list apart: null gives no list, [] gives a present list with no
// elements. step_json relies on this when it decides whether to write multipart_parts.
template <typename T>
Result<std::optional<std::vector<T>>> read_optional_list(const Reader& r, const Node& n) {
    if (n.is_null()) return std::optional<std::vector<T>>();
    auto list = read_list<T>(r, n);
    if (!list) return fail(std::move(list.error()));
    return std::optional<std::vector<T>>(std::move(*list));
}

Result<std::optional<std::uint64_t>> read_optional_u64(const Reader& r, const Node& n) {
    // Null means no value, while 0 stays a present value and is written back as 0.
    if (n.is_null()) return std::optional<std::uint64_t>();
    auto v = json::read_u64(r, n);
    if (!v) return fail(std::move(v.error()));
    return std::optional<std::uint64_t>(*v);
}

using json::field;
using json::field_with;
using json::kRequired;

using V = CustomApiVariable;
// In all these tables the entry order is the position in the array form and matches the order in
// which the writers emit keys. Moving an entry changes how existing arrays are read.
const std::array<Field<V>, 4> kVariableFields{
    field_with<&V::name, &read_text>("name", kRequired),
    field_with<&V::source, &read_source>("source", kRequired),
    field_with<&V::default_value, &read_optional_text>("default_value"),
    field_with<&V::description, &read_optional_text>("description"),
};

using A = CustomApiAuth;
const std::array<Field<A>, 2> kAuthFields{
    field_with<&A::auth_type, &read_auth_type>("auth_type", kRequired),
    field_with<&A::credential, &read_text>("credential", kRequired),
};

using K = CustomApiKeyValue;
const std::array<Field<K>, 2> kKeyValueFields{
    field_with<&K::key, &read_text>("key", kRequired),
    field_with<&K::value, &read_text>("value", kRequired),
};

using X = CustomApiExtraction;
const std::array<Field<X>, 3> kExtractionFields{
    field_with<&X::variable_name, &read_text>("variable_name", kRequired),
    field_with<&X::source, &read_extraction_source>("source", kRequired),
    field_with<&X::path, &read_text>("path", kRequired),
};

using L = CustomApiLoopConfig;
const std::array<Field<L>, 3> kLoopFields{
    field<&L::max_iterations>("max_iterations", kRequired),
    field_with<&L::break_when, &read_optional_text>("break_when"),
    field_with<&L::result_mode, &read_result_mode>("result_mode"),
};

using P = CustomApiMultipartPart;
const std::array<Field<P>, 5> kPartFields{
    field_with<&P::name, &read_text>("name", kRequired),
    field_with<&P::value, &read_text>("value", kRequired),
    field_with<&P::part_type, &read_part_type>("part_type", kRequired),
    field_with<&P::filename, &read_optional_text>("filename"),
    field_with<&P::content_type, &read_optional_text>("content_type"),
};

using S = CustomApiStep;
// The first nine entries, up to stream_path, form the part that an array must give; the minimum of
// 9 in the step's codec has to change if an entry is added or moved among them.
const std::array<Field<S>, 14> kStepFields{
    field_with<&S::name, &read_text>("name", kRequired),
    field_with<&S::method, &read_method>("method", kRequired),
    field_with<&S::url, &read_text>("url", kRequired),
    field_with<&S::auth, &read_optional_record<CustomApiAuth>>("auth"),
    field_with<&S::headers, &read_list<CustomApiKeyValue>>("headers", kRequired),
    field_with<&S::body, &read_optional_text>("body"),
    field_with<&S::body_content_type, &read_optional_text>("body_content_type"),
    field_with<&S::extract, &read_list<CustomApiExtraction>>("extract", kRequired),
    field_with<&S::stream_path, &read_optional_text>("stream_path"),
    field_with<&S::on_error, &read_on_error>("on_error"),
    field_with<&S::timeout_secs, &read_optional_u64>("timeout_secs"),
    field_with<&S::condition, &read_optional_text>("condition"),
    field_with<&S::loop_config, &read_optional_record<CustomApiLoopConfig>>("loop_config"),
    field_with<&S::multipart_parts, &read_optional_list<CustomApiMultipartPart>>("multipart_parts"),
};

using C = CustomApiConfig;
const std::array<Field<C>, 4> kConfigFields{
    field<&C::version>("version", kRequired),
    field_with<&C::variables, &read_list<CustomApiVariable>>("variables", kRequired),
    field_with<&C::steps, &read_list<CustomApiStep>>("steps", kRequired),
    field_with<&C::result_from, &read_text>("result_from", kRequired),
};

}  // namespace

}  // namespace qvx::infrastructure::custom_api

namespace qvx::json {

namespace ca = infrastructure::custom_api;
// Array-form minimum lengths: every field before the trailing defaulted ones.
Result<void> Codec<ca::CustomApiVariable>::read(const Reader& r, const Node& n, ca::CustomApiVariable& out) {
    // The minimum is 4 although default_value and description are not marked required: being
    // optional in a mapping does not shorten the array form, which needs null in their places.
    return ca::read_record(r, n, "CustomApiVariable", ca::kVariableFields, 4, out);
}
Result<void> Codec<ca::CustomApiAuth>::read(const Reader& r, const Node& n, ca::CustomApiAuth& out) {
    return ca::read_record(r, n, "CustomApiAuth", ca::kAuthFields, 2, out);
}
Result<void> Codec<ca::CustomApiKeyValue>::read(const Reader& r, const Node& n, ca::CustomApiKeyValue& out) {
    return ca::read_record(r, n, "CustomApiKeyValue", ca::kKeyValueFields, 2, out);
}
Result<void> Codec<ca::CustomApiExtraction>::read(const Reader& r, const Node& n, ca::CustomApiExtraction& out) {
    return ca::read_record(r, n, "CustomApiExtraction", ca::kExtractionFields, 3, out);
}
Result<void> Codec<ca::CustomApiLoopConfig>::read(const Reader& r, const Node& n, ca::CustomApiLoopConfig& out) {
    // Only max_iterations is needed in an array, so [5] reads as five iterations with no
    // break_when and the initialiser's result_mode, Last.
    return ca::read_record(r, n, "CustomApiLoopConfig", ca::kLoopFields, 1, out);
}
Result<void> Codec<ca::CustomApiMultipartPart>::read(const Reader& r, const Node& n, ca::CustomApiMultipartPart& out) {
    return ca::read_record(r, n, "CustomApiMultipartPart", ca::kPartFields, 3, out);
}
Result<void> Codec<ca::CustomApiStep>::read(const Reader& r, const Node& n, ca::CustomApiStep& out) {
    return ca::read_record(r, n, "CustomApiStep", ca::kStepFields, 9, out);
}
Result<void> Codec<ca::CustomApiConfig>::read(const Reader& r, const Node& n, ca::CustomApiConfig& out) {
    return ca::read_record(r, n, "CustomApiConfig", ca::kConfigFields, 4, out);
}

}  // namespace qvx::json

namespace qvx::infrastructure::custom_api {

// The name functions index the tables without a range check, so the argument must be a real
// enumerator. The views refer to string literals and stay valid for the whole run.
std::string_view method_name(CustomApiHttpMethod m) { return kMethodNames[static_cast<std::size_t>(m)]; }
std::string_view method_display_name(CustomApiHttpMethod m) { return kMethodDisplay[static_cast<std::size_t>(m)]; }
std::string_view variable_source_name(CustomApiVariableSource s) { return kSourceNames[static_cast<std::size_t>(s)]; }
std::string_view on_error_name(CustomApiOnError m) { return kOnErrorNames[static_cast<std::size_t>(m)]; }
std::string_view auth_kind_name(CustomApiAuthType::Kind k) { return kAuthNames[static_cast<std::size_t>(k)]; }

Result<CustomApiConfig> read_custom_api_config(const Reader& reader, const Node& root, const YamlNodeMarks* yaml) {
    // Must stand before the read and live until it ends, because the nested field readers look at
    // t_yaml throughout the descent.
    YamlScope scope(yaml);
    CustomApiConfig config;
    if (auto res = json::read_into(reader, root, config); !res) return fail(std::move(res.error()));
    return config;
}

Result<CustomApiConfig> parse_custom_api_config_json(std::string_view text) {
    // The document has to outlive the reader and the nodes used below. The returned configuration
    // owns its strings, so the document can go when this function returns.
    auto doc = json::parse(text, json::ParseOptions{.max_depth = 128});
    if (!doc) return fail(std::move(doc.error()));
    Reader reader(*doc);
    return read_custom_api_config(reader, doc->root);
}

Result<CustomApiConfig> custom_api_config_from_value(const nlohmann::json& value) {
    // There is no source text behind the value, so a default Reader is used and errors carry no
    // line or column.
    Node node = json::from_nlohmann(value);
    return read_custom_api_config(Reader(), node);
}

Result<CustomApiConfig> custom_api_config_from_value(const nlohmann::ordered_json& value) {
    // Unlike the overload above, the ordered tree is first brought into value form, then read by
    // the same rules.
    Node node = json::to_value_form(json::from_nlohmann(value));
    return read_custom_api_config(Reader(), node);
}

namespace {

using OJ = nlohmann::ordered_json;

OJ optional_text(const std::optional<std::string>& v) { return v ? OJ(*v) : OJ(nullptr); }

// The inverse of read_auth_type. Only the two API key kinds write t.name, as a nested object; for
// the others the result is a plain string and a name left in the record is dropped.
OJ auth_type_json(const CustomApiAuthType& t) {
    using Kind = CustomApiAuthType::Kind;
    if (t.kind == Kind::ApiKeyHeader) return OJ{{"api_key_header", OJ{{"header_name", t.name}}}};
    if (t.kind == Kind::ApiKeyQuery) return OJ{{"api_key_query", OJ{{"param_name", t.name}}}};
    return OJ(std::string(auth_kind_name(t.kind)));
}

// Absent values follow two conventions: auth, body, body_content_type and stream_path are written
// as null, whereas timeout_secs, condition, loop_config and multipart_parts are left out. on_error
// is written even when it has its default. Keys come out in the order of assignment, so the
// statements must keep the order of kStepFields.
OJ step_json(const CustomApiStep& s) {
    OJ j = OJ::object();
    j["name"] = s.name;
    j["method"] = std::string(method_name(s.method));
    j["url"] = s.url;
    if (s.auth) {
        OJ auth = OJ::object();
        auth["auth_type"] = auth_type_json(s.auth->auth_type);
        auth["credential"] = s.auth->credential;
        j["auth"] = std::move(auth);
    } else {
        j["auth"] = nullptr;
    }
    OJ headers = OJ::array();
    for (const auto& h : s.headers) {
        OJ kv = OJ::object();
        kv["key"] = h.key;
        kv["value"] = h.value;
        headers.push_back(std::move(kv));
    }
    j["headers"] = std::move(headers);
    j["body"] = optional_text(s.body);
    j["body_content_type"] = optional_text(s.body_content_type);
    OJ extract = OJ::array();
    for (const auto& e : s.extract) {
        OJ x = OJ::object();
        x["variable_name"] = e.variable_name;
        x["source"] = std::string(kExtractionNames[static_cast<std::size_t>(e.source)]);
        x["path"] = e.path;
        extract.push_back(std::move(x));
    }
    j["extract"] = std::move(extract);
    j["stream_path"] = optional_text(s.stream_path);
    j["on_error"] = std::string(on_error_name(s.on_error));
    if (s.timeout_secs) j["timeout_secs"] = *s.timeout_secs;
    if (s.condition) j["condition"] = *s.condition;
    if (s.loop_config) {
        OJ loop = OJ::object();
        loop["max_iterations"] = s.loop_config->max_iterations;
        if (s.loop_config->break_when) loop["break_when"] = *s.loop_config->break_when;
        loop["result_mode"] = std::string(kResultModeNames[static_cast<std::size_t>(s.loop_config->result_mode)]);
        j["loop_config"] = std::move(loop);
    }
    // Tests for presence, not for content: an empty list is written as [] and so reads back as a
    // present, empty list.
    if (s.multipart_parts) {
        OJ parts = OJ::array();
        for (const auto& p : *s.multipart_parts) {
            OJ part = OJ::object();
            part["name"] = p.name;
            part["value"] = p.value;
            part["part_type"] = std::string(kPartTypeNames[static_cast<std::size_t>(p.part_type)]);
            if (p.filename) part["filename"] = *p.filename;
            if (p.content_type) part["content_type"] = *p.content_type;
            parts.push_back(std::move(part));
        }
        j["multipart_parts"] = std::move(parts);
    }
    return j;
}

}  // namespace

// Writes the values exactly as the configuration holds them, vault defaults included. For a form
// meant for files, exports or previews, without_vault_values has to be applied first.
nlohmann::ordered_json custom_api_config_to_json(const CustomApiConfig& config) {
    OJ j = OJ::object();
    j["version"] = config.version;
    OJ vars = OJ::array();
    for (const auto& v : config.variables) {
        OJ var = OJ::object();
        var["name"] = v.name;
        var["source"] = std::string(variable_source_name(v.source));
        var["default_value"] = optional_text(v.default_value);
        var["description"] = optional_text(v.description);
        vars.push_back(std::move(var));
    }
    j["variables"] = std::move(vars);
    OJ steps = OJ::array();
    for (const auto& s : config.steps) steps.push_back(step_json(s));
    j["steps"] = std::move(steps);
    j["result_from"] = config.result_from;
    return j;
}

std::string write_custom_api_config_pretty(const CustomApiConfig& config) {
    return json::write_pretty(custom_api_config_to_json(config));
}

std::string write_custom_api_config_compact(const CustomApiConfig& config) {
    return json::write_compact(custom_api_config_to_json(config));
}

// Builds a configuration whose parts refer to each other by name: the variable api_key feeds the
// bearer credential, model feeds the body, and the step's extraction "result" is what result_from
// points to. Renaming one of them means changing its references too.
CustomApiConfig default_custom_api_config() {
    CustomApiConfig c;
    c.version = 1;
    c.variables = {
        {"api_key", CustomApiVariableSource::Builtin, std::nullopt, "OpenAI API Key"},
        {"model", CustomApiVariableSource::Config, "gpt-5.2", "Model ID"},
    };
    CustomApiStep s;
    s.name = "Chat Completion";
    s.method = CustomApiHttpMethod::Post;
    s.url = "https://api.openai.com/v1/chat/completions";
    s.auth = CustomApiAuth{{CustomApiAuthType::Kind::Bearer, {}}, "{{api_key}}"};
    s.headers = {{"Content-Type", "application/json"}};
    // A template that becomes JSON only after its placeholders are filled in. The comma before the
    // image part lies inside the has_image block, so without an image the content array holds just
    // the text object and no trailing comma. {{temperature}} stands without quotes so that it ends
    // up as a number.
    s.body =
        "{\n"
        "  \"model\": \"{{model}}\",\n"
        "  \"messages\": [\n"
        "    {\"role\": \"system\", \"content\": \"{{system_prompt}}\"},\n"
        "    {\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": \"{{prompt}}\"}{{#if has_image}},"
        "{\"type\": \"image_url\", \"image_url\": {\"url\": \"data:image/png;base64,{{image_base64}}\"}}{{/if}}]}\n"
        "  ],\n"
        "  \"temperature\": {{temperature}}\n"
        "}";
    s.body_content_type = "application/json";
    s.extract = {{"result", CustomApiExtractionSource::Body, "choices[0].message.content"}};
    s.on_error = CustomApiOnError::Stop;
    c.steps = {std::move(s)};
    // The 1 denotes the only step and "result" the variable it extracts, so step numbers in such
    // references start at 1, not 0.
    c.result_from = "steps.1.result";
    return c;
}

// Works on its own copy, so the caller's configuration keeps its values unless it was moved in. A
// vault default that is present becomes an empty text, not an absent one, and is written as ""
// instead of null; an absent default stays absent. Variables from other sources and the steps are
// not touched.
CustomApiConfig without_vault_values(CustomApiConfig config) {
    for (auto& v : config.variables)
        if (v.source == CustomApiVariableSource::Vault && v.default_value) v.default_value = std::string();
    return config;
}

nlohmann::json without_vault_values(const nlohmann::json& config) {
    return domain::without_custom_api_vault_values(config);
}

// The name goes in unchanged: "token" gives "vault:token". Renaming a variable therefore gives
// another key, and variables with equal names share one.
std::string vault_secret_key(std::string_view variable_name) {
    return std::string(domain::kVaultSecretPrefix) + std::string(variable_name);
}

}  // namespace qvx::infrastructure::custom_api
