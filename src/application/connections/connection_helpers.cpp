/*
 * Answers read-only questions about connections: nothing here takes a lock or changes its
 * arguments, so the caller keeps settings, registry and catalog stable during a call. The child
 * search first finds out what the connection's own model covers, then walks the preset's templates
 * and drops those that are covered, unclaimed or already listed. The local server check goes by
 * the display name first and by the shape of the URL otherwise. Results are copies and stay valid
 * after the arguments are gone.
 */
#include "application/connections/connection_helpers.hpp"

#include <algorithm>
#include <cctype>

#include "application/connections/connection_routing.hpp"
#include "application/connections/connection_rules.hpp"

namespace qvx::application::connections {

namespace {

bool contains_text(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool blank_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// "+8178" or "8178", any number of digits, at most 65535.
bool is_port_text(std::string_view s) {
    // One plus is removed at most: "++80" fails at the second plus, and a lone "+" fails as empty.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    unsigned long value = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + static_cast<unsigned long>(ch - '0');
        // Checked after each digit, so value never exceeds 655359 and cannot overflow however long
        // the text is; "65536" fails at its last digit, while "00080" passes.
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> routing_default_for_capability(const config::SettingsSchema& settings,
                                                          std::string_view capability) {
    const auto& r = settings.routing_defaults;
    if (capability == "llm") return r.default_llm_connection_id;
    if (capability == "stt") return r.default_stt_connection_id;
    if (capability == "vision") return r.default_vision_connection_id;
    if (capability == "tts") return r.default_tts_connection_id;
    if (capability == "sts") return r.default_sts_connection_id;
    return std::nullopt;
}

std::optional<MissingChildren> missing_child_capabilities(const providers::ProviderRegistry& registry,
                                                          const domain::ConnectionCatalog& catalog,
                                                          const domain::ConnectionDefinition& connection) {
    const auto* preset = registry.find_provider_preset(connection.provider_id);
    if (!preset) return std::nullopt;
    if (connection.parent_id || preset->is_local) return std::nullopt;

    std::vector<std::string> own;
    // A blank model leaves own empty, so no template is dropped on the model's account. A model
    // the preset does not know ends the search, because what it covers cannot be told.
    if (!blank_text(connection.model_id)) {
        auto found = preset->model_caps.find(connection.model_id);
        if (found == preset->model_caps.end()) return std::nullopt;
        own = found->second;
    }
    // A model that takes audio or chats counts as covering "stt" too, so no separate child is
    // asked for.
    const bool model_hears = contains_text(own, "audio") || contains_text(own, "llm");

    MissingChildren out;
    out.connection_id = connection.connection_id;
    for (const auto& tpl : preset->child_presets) {
        if (tpl.capabilities.empty()) continue;
        // Only a template's first capability counts; its others neither add nor block a child.
        const std::string& name = tpl.capabilities.front();
        if (contains_text(own, name)) continue;
        if (name == "stt" && model_hears) continue;
        auto cap = capability_from_name(name);
        if (!cap) continue;
        if (!has_capability(connection.capabilities, *cap)) continue;
        bool covered = std::any_of(catalog.connections.begin(), catalog.connections.end(),
                                   [&](const domain::ConnectionDefinition& c) {
                                       return connection_has_parent_id(c, connection.connection_id) &&
                                              has_capability(c.capabilities, *cap);
                                   });
        if (covered) continue;
        // With a model covering "llm", a connection claiming llm, stt and tts, no children yet,
        // and templates for stt, tts and tts, the first is dropped by model_hears and the third
        // here, which leaves one child.
        bool listed = std::any_of(out.children.begin(), out.children.end(),
                                  [&](const MissingChild& m) { return m.capability == name; });
        if (listed) continue;
        out.children.push_back({name, tpl.preset_id});
    }
    if (out.children.empty()) return std::nullopt;
    return out;
}

bool is_local_whisper_connection(const domain::ConnectionDefinition& connection) {
    // The name alone decides, whatever the endpoint; a renamed connection must pass the checks
    // below.
    if (connection.display_name == "Local Whisper STT") return true;
    if (connection.provider_id != "localai" || connection.model_id != "whisper-1" || !connection.endpoint_url)
        return false;
    constexpr std::string_view prefix = "http://127.0.0.1:";
    constexpr std::string_view suffix = "/inference";
    std::string_view url = *connection.endpoint_url;
    // The length test keeps prefix and suffix from overlapping and the subtraction below from
    // wrapping. An empty port gets through here and is refused by is_port_text.
    if (url.size() < prefix.size() + suffix.size() || url.substr(0, prefix.size()) != prefix ||
        url.substr(url.size() - suffix.size()) != suffix)
        return false;
    return is_port_text(url.substr(prefix.size(), url.size() - prefix.size() - suffix.size()));
}

}  // namespace qvx::application::connections
