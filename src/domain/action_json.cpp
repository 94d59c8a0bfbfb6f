// JSON reading and writing of the action record.
#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "core/json/writer.hpp"
#include "domain/action_definition.hpp"
#include "domain/enum_codec.hpp"
#include "domain/uuid_text.hpp"
#include "domain/optional_field.hpp"

namespace qvx::domain {

namespace {

using json::Node;
using json::Reader;

// The result overlay's mode must be a string; an unlisted text means "button".
Result<OverlayMode> read_overlay_mode(const Reader& r, const Node& n) {
    // A value that is not a string fails here, so the fallback below only sees real text. The
    // comparison is exact: "Always" with a capital A gives Button.
    auto text = json::read_string(r, n);
    if (!text) return fail(std::move(text.error()));
    if (*text == "always") return OverlayMode::Always;
    if (*text == "hotkey_only") return OverlayMode::HotkeyOnly;
    return OverlayMode::Button;
}

using C = CapabilityRequirement;
// A requirement without "capability" is an error; one without "min_sequence" keeps the value a new
// CapabilityRequirement starts with.
constexpr std::array<json::Field<C>, 2> kRequirementFields{
    json::field<&C::capability>("capability", json::kRequired),
    json::field<&C::min_sequence>("min_sequence"),
};

using A = ActionDefinition;
// Drives reading only; action_to_json names its keys by hand, so a renamed key must change in both
// places. Row order counts too, because read_struct also takes a record as an array of values by
// position: moving a row would assign such values to the wrong members. The size must grow with
// each added row, as a surplus row does not compile. Four rows are required: kind, mode, name and
// description.
const std::array<json::Field<A>, 43> kActionFields{
    json::field<&A::id>("id"),
    json::field<&A::kind>("kind", json::kRequired),
    json::field<&A::mode>("mode", json::kRequired),
    json::field<&A::name>("name", json::kRequired),
    json::field<&A::description>("description", json::kRequired),
    json::field<&A::enabled>("enabled"),
    json::field<&A::sequence>("sequence"),
    json::field<&A::hidden>("hidden"),
    json::field<&A::direct_hotkey>("direct_hotkey"),
    json::field<&A::direct_hotkey_double_tap>("direct_hotkey_double_tap"),
    json::field<&A::mouse_trigger>("mouse_trigger"),
    json::field<&A::hotkey_execution_mode>("hotkey_execution_mode"),
    json::field<&A::panel_quick_key>("panel_quick_key"),
    json::field<&A::auto_copy_before>("auto_copy_before"),
    json::field<&A::auto_enter>("auto_enter"),
    json::field<&A::clipboard_auto_clear_seconds>("clipboard_auto_clear_seconds"),
    json::field<&A::paste_trigger_mode>("paste_trigger_mode"),
    json::field<&A::capability_requirements>("capability_requirements"),
    json::field<&A::prompt_text>("prompt_text"),
    json::field<&A::prompt_type>("prompt_type"),
    json::field<&A::llm_connection_id>("llm_connection_id"),
    json::field<&A::stt_connection_id>("stt_connection_id"),
    json::field<&A::vision_connection_id>("vision_connection_id"),
    json::field<&A::local_transform_config>("local_transform_config"),
    json::field<&A::save_file_config>("save_file_config"),
    json::field<&A::stt_config>("stt_config"),
    json::field<&A::audio_gen_config>("audio_gen_config"),
    json::field<&A::audio_mode>("audio_mode"),
    json::field<&A::audio_gen_connection_id>("audio_gen_connection_id"),
    json::field<&A::chained_action_id>("chained_action_id"),
    json::field<&A::auto_enable_on_first_llm>("auto_enable_on_first_llm"),
    json::field<&A::auto_enable_on_first_stt>("auto_enable_on_first_stt"),
    json::field<&A::auto_enable_on_first_tts>("auto_enable_on_first_tts"),
    json::field<&A::auto_enable_on_first_sts>("auto_enable_on_first_sts"),
    json::field_with<&A::overlay_mode, &read_overlay_mode>("overlay_mode"),
    json::field<&A::overlay_position>("overlay_position"),
    json::field<&A::overlay_duration_secs>("overlay_duration_secs"),
    json::field<&A::overlay_display_type>("overlay_display_type"),
    json::field<&A::overlay_timer_style>("overlay_timer_style"),
    json::field<&A::clipboard_mode>("clipboard_mode"),
    json::field<&A::is_promptbar_execution>("is_promptbar_execution"),
    json::field_with<&A::created_at, &read_instant>("created_at"),
    json::field_with<&A::updated_at, &read_instant>("updated_at"),
};

}  // namespace

// Reads through the ActionDefinition codec below, so a record without id or times gets new ones.
// Reading the same id-less JSON twice therefore gives two different ids.
Result<ActionDefinition> read_action_definition(const Reader& r, const Node& n) {
    ActionDefinition out;
    // read_into fills `out` and its result holds only success or an error, so the error has to be
    // moved into a failure of this function's own result type.
    if (auto res = json::read_into(r, n, out); !res) return fail(std::move(res.error()));
    return out;
}

// All or nothing for the caller: when reading fails, the error is returned and the entries
// gathered in `out` are dropped.
Result<std::vector<ActionDefinition>> read_action_list(const Reader& r, const Node& n) {
    std::vector<ActionDefinition> out;
    if (auto res = json::read_into(r, n, out); !res) return fail(std::move(res.error()));
    return out;
}

// For JSON that is already parsed: the value is converted to a Node and read with a default
// Reader. Both temporaries live until the read has finished.
Result<ActionDefinition> action_definition_from_value(const nlohmann::ordered_json& value) {
    return read_action_definition(Reader(), json::from_nlohmann(value));
}

// ordered_json keeps insertion order, so the order of these statements is the order of the keys in
// the output. Plain members are written even at their defaults; optional ones are left out when
// empty, and a few enums when they hold their usual value.
nlohmann::ordered_json action_to_json(const ActionDefinition& a) {
    nlohmann::ordered_json j;
    j["id"] = a.id;
    j["kind"] = enum_text(a.kind);
    j["mode"] = enum_text(a.mode);
    j["name"] = a.name;
    j["description"] = a.description;
    j["enabled"] = a.enabled;
    j["sequence"] = a.sequence;
    j["hidden"] = a.hidden;
    put_optional(j, "direct_hotkey", a.direct_hotkey);
    j["direct_hotkey_double_tap"] = a.direct_hotkey_double_tap;
    put_optional(j, "mouse_trigger", a.mouse_trigger);
    j["hotkey_execution_mode"] = enum_text(a.hotkey_execution_mode);
    put_optional(j, "panel_quick_key", a.panel_quick_key);
    j["auto_copy_before"] = a.auto_copy_before;
    j["auto_enter"] = a.auto_enter;
    put_optional(j, "clipboard_auto_clear_seconds", a.clipboard_auto_clear_seconds);
    // Immediate is shown by the missing key. That reads back correctly only while Immediate is
    // also the member's starting value in ActionDefinition.
    if (a.paste_trigger_mode != PasteTriggerMode::Immediate) j["paste_trigger_mode"] = enum_text(a.paste_trigger_mode);
    // Created as an array up front, so an action without requirements writes [] and not null.
    auto requirements = nlohmann::ordered_json::array();
    for (const auto& req : a.capability_requirements) {
        // Declared inside the loop because it is moved from at the end of each round.
        nlohmann::ordered_json entry;
        entry["capability"] = enum_text(req.capability);
        entry["min_sequence"] = req.min_sequence;
        requirements.push_back(std::move(entry));
    }
    j["capability_requirements"] = std::move(requirements);
    put_optional(j, "prompt_text", a.prompt_text);
    put_optional(j, "prompt_type", a.prompt_type);
    put_optional(j, "llm_connection_id", a.llm_connection_id);
    put_optional(j, "stt_connection_id", a.stt_connection_id);
    put_optional(j, "vision_connection_id", a.vision_connection_id);
    // These nested records have their own writers, so presence is tested here before the
    // dereference instead of going through put_optional.
    if (a.local_transform_config) j["local_transform_config"] = local_transform_config_to_json(*a.local_transform_config);
    if (a.save_file_config) j["save_file_config"] = save_file_config_to_json(*a.save_file_config);
    if (a.stt_config) j["stt_config"] = stt_config_to_json(*a.stt_config);
    if (a.audio_gen_config) j["audio_gen_config"] = audio_gen_config_to_json(*a.audio_gen_config);
    if (a.audio_mode) j["audio_mode"] = enum_text(*a.audio_mode);
    put_optional(j, "audio_gen_connection_id", a.audio_gen_connection_id);
    put_optional(j, "chained_action_id", a.chained_action_id);
    j["auto_enable_on_first_llm"] = a.auto_enable_on_first_llm;
    j["auto_enable_on_first_stt"] = a.auto_enable_on_first_stt;
    j["auto_enable_on_first_tts"] = a.auto_enable_on_first_tts;
    j["auto_enable_on_first_sts"] = a.auto_enable_on_first_sts;
    // Button is left out. As read_overlay_mode turns unlisted text into Button, such a text is not
    // written back after a read.
    if (a.overlay_mode != OverlayMode::Button) j["overlay_mode"] = enum_text(a.overlay_mode);
    j["overlay_position"] = enum_text(a.overlay_position);
    j["overlay_duration_secs"] = a.overlay_duration_secs;
    // Same pattern as paste_trigger_mode: no key stands for Popup.
    if (a.overlay_display_type != OverlayDisplayType::Popup)
        j["overlay_display_type"] = enum_text(a.overlay_display_type);
    // This tests for the value that is written, while the checks above test for the value left
    // out. A new TimerStyle reaches the output only if this condition is extended.
    if (a.overlay_timer_style == TimerStyle::Bar) j["overlay_timer_style"] = enum_text(a.overlay_timer_style);
    // Times go out as RFC 3339 text in UTC, the counterpart of read_instant in the field table.
    j["created_at"] = format_rfc3339_utc(a.created_at);
    j["updated_at"] = format_rfc3339_utc(a.updated_at);
    return j;
}

nlohmann::ordered_json action_list_to_json(const std::vector<ActionDefinition>& actions) {
    // Starts as an array so that an empty list is written as [] and not null.
    auto list = nlohmann::ordered_json::array();
    for (const auto& a : actions) list.push_back(action_to_json(a));
    return list;
}

std::string write_action_definition(const ActionDefinition& action) {
    return json::write_compact(action_to_json(action));
}

}  // namespace qvx::domain

namespace qvx::json {

// Reads into a separate record and assigns it only on success, so a failed read leaves `out` as it
// was.
Result<void> Codec<domain::CapabilityRequirement>::read(const Reader& r, const Node& n,
                                                        domain::CapabilityRequirement& out) {
    domain::CapabilityRequirement fresh;
    if (auto res = read_struct(r, n, "CapabilityRequirement", std::span<const Field<domain::CapabilityRequirement>>(domain::kRequirementFields), fresh); !res)
        return res;
    out = fresh;
    return ok();
}

Result<void> Codec<domain::ActionDefinition>::read(const Reader& r, const Node& n, domain::ActionDefinition& out) {
    domain::ActionDefinition fresh;
    // Set before read_struct, which replaces them when the JSON has these keys. None of the three
    // is marked required, so a record with only kind, mode, name and description still gets an id
    // and both times. Setting them after the read would overwrite stored values.
    fresh.id = domain::new_uuid_text();
    fresh.created_at = domain::current_instant();
    // A second clock reading, so do not count on a new record's two times being equal.
    fresh.updated_at = domain::current_instant();
    if (auto res = read_struct(r, n, "ActionDefinition", std::span<const Field<domain::ActionDefinition>>(
                                                             domain::kActionFields),
                               fresh);
        !res)
        return res;
    // Reached only when the whole record was read; until here `out` still holds its earlier value.
    out = std::move(fresh);
    return ok();
}

}  // namespace qvx::json
