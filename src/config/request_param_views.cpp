/*
 * Turns a provider's request parameter specs into the views an editor shows and writes a view as
 * JSON. Each spec supplies the path, kind and switches, while a fixed table keyed by the parameter
 * adds the help key, value field and limits. The default depends on the kind and sometimes on the
 * model, so views are built for one model at a time. The functions keep no state.
 */
#include "config/request_param_views.hpp"

namespace qvx::config {

namespace {

using domain::RequestParam;
using domain::RequestParamKind;

struct KeyInfo {
    const char* hint_key;
    const char* value_field;  // nullptr: none
    std::optional<double> min, max, step;
};

// Parameters without a value field or limits leave them empty, and the reply then omits them.
// Temperature, for example, gets the field "temperature" and the range 0 to 2 in steps of 0.1.
KeyInfo key_info(RequestParam param) {
    switch (param) {
        case RequestParam::Model: return {"hint.request_param_model", nullptr, {}, {}, {}};
        case RequestParam::Messages: return {"hint.request_param_messages", nullptr, {}, {}, {}};
        case RequestParam::System: return {"hint.request_param_system", nullptr, {}, {}, {}};
        case RequestParam::Stream: return {"hint.request_param_stream", "stream", {}, {}, {}};
        case RequestParam::StreamOptions: return {"hint.request_param_stream_options", nullptr, {}, {}, {}};
        case RequestParam::User: return {"hint.request_param_user", nullptr, {}, {}, {}};
        case RequestParam::Temperature: return {"hint.request_param_temperature", "temperature", 0.0, 2.0, 0.1};
        case RequestParam::MaxTokens:
            return {"hint.request_param_max_tokens", "max_completion_tokens", 1.0, 128000.0, 1.0};
        case RequestParam::KeepAlive: return {"hint.keep_alive_minutes", "keep_alive_minutes", 0.0, 1440.0, 1.0};
    }
    // Reached only by a value outside the cases above; it yields an empty help key.
    return {"", nullptr, {}, {}, {}};
}

std::optional<nlohmann::json> default_value_of(const domain::RequestParamSpec& spec, std::string_view model) {
    switch (spec.kind) {
        case RequestParamKind::Fixed:
            // The model parameter with no default of its own shows the chosen model's name, or no
            // default while no model is chosen.
            if (!spec.default_value && spec.param == RequestParam::Model) {
                if (model.empty()) return std::nullopt;
                return nlohmann::json(std::string(model));
            }
            return parse_optional_param_json(spec.default_value);
        case RequestParamKind::Bool:
            return parse_optional_param_json(spec.default_value);
        case RequestParamKind::Float:
        case RequestParamKind::Integer:
            // For number kinds the spec's own default text is not read: temperature gives 0.7, the
            // token limit 8192, and other parameters none.
            if (spec.param == RequestParam::Temperature) return nlohmann::json(0.7);
            if (spec.param == RequestParam::MaxTokens) return nlohmann::json(8192);
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

bool param_default_enabled_for_model(const domain::RequestParamSpec& spec, std::string_view model) {
    if (!spec.can_disable) return true;
    return domain::param_default_enabled_for_model(spec.param, spec.default_enabled, model);
}

std::optional<nlohmann::json> parse_optional_param_json(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value and becomes none. The text
    // "null" is valid and yields a JSON null, which is not the same as none.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::vector<RequestParamView> build_request_param_views(const std::vector<domain::RequestParamSpec>& specs,
                                                        std::string_view model) {
    std::vector<RequestParamView> views;
    views.reserve(specs.size());
    for (const auto& spec : specs) {
        KeyInfo info = key_info(spec.param);
        RequestParamView view;
        view.key = std::string(domain::request_param_name(spec.param));
        view.json_path = spec.json_path;
        view.kind = std::string(domain::request_param_kind_name(spec.kind));
        view.can_disable = spec.can_disable;
        view.default_enabled = param_default_enabled_for_model(spec, model);
        view.default_value = default_value_of(spec, model);
        if (info.value_field) view.value_field = info.value_field;
        view.min = info.min;
        view.max = info.max;
        view.step = info.step;
        view.hint_key = info.hint_key;
        view.requires_stream = spec.requires_stream;
        views.push_back(std::move(view));
    }
    return views;
}

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// reply's fields.
nlohmann::ordered_json request_param_view_to_json(const RequestParamView& view) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["key"] = view.key;
    out["json_path"] = view.json_path;
    out["kind"] = view.kind;
    out["can_disable"] = view.can_disable;
    out["default_enabled"] = view.default_enabled;
    // Written out and parsed again to turn the plain json value into an ordered one.
    if (view.default_value) out["default_value"] = nlohmann::ordered_json::parse(view.default_value->dump());
    if (view.value_field) out["value_field"] = *view.value_field;
    if (view.min) out["min"] = *view.min;
    if (view.max) out["max"] = *view.max;
    if (view.step) out["step"] = *view.step;
    out["hint_key"] = view.hint_key;
    out["requires_stream"] = view.requires_stream;
    return out;
}

}  // namespace qvx::config
