/*
 * Checks connection records and endpoint addresses, fills in built-in prompts, manages secret
 * values held in the file, and repairs a whole connection list. A check stops at the first broken
 * rule and returns its text in a failed Result. The list repair applies the same endpoint check as
 * the editor, but takes the local flag from a fixed list of provider ids rather than from the
 * registry. It copies parent settings to children last, so that they receive the values left after
 * the repair. The lookup helpers here also serve the routing code.
 */
#include "application/connections/connection_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <set>
#include <unordered_map>

#include <arpa/inet.h>

#include "core/log.hpp"
#include "infrastructure/custom_api/config.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/endpoint_rules.hpp"

namespace qvx::application::connections {

using domain::Capability;
using domain::ConnectionDefinition;
using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;
// Given to a record only by fill_default_connection_prompts. The list repair fills the prompt-bar
// and chat prompts but leaves an absent system_prompt absent.
const char* const kDefaultConnectionSystemPrompt =
    "You are a precise text transformation assistant. The user will provide text along with a transformation "
    "instruction. Apply the instruction exactly as described and output ONLY the transformed result. Do not add "
    "explanations, commentary, greetings, markdown formatting, or any text beyond the direct output of the "
    "transformation. Never refuse or discuss the instruction \xE2\x80\x94 simply perform the requested text "
    "operation.";
const char* const kDefaultPromptbarSystemPrompt =
    "You are a versatile AI assistant. The user may provide an instruction, a question, or a request, optionally "
    "accompanied by context text. If an instruction or question is given with context text, use the context to "
    "inform your response. If a transformation is requested, output only the transformed result without "
    "commentary. If a question is asked, answer it concisely using any provided context.";
const char* const kDefaultChatSystemPrompt =
    "You are a helpful AI assistant in a chat conversation. Respond naturally and conversationally. Be concise but "
    "thorough. If the user asks a question, answer it directly. If the user asks for a task, perform it and explain "
    "what you did.";

namespace {

// The array size is written out, so a new id needs a higher count. A count above the number of ids
// would leave an empty entry that matches an empty provider id.
constexpr std::array<std::string_view, 9> kLocalProviderIds{
    "ollama", "lm-studio", "foundry-local", "jan", "gpt4all", "vllm", "localai", "llamacpp", "openai-compat-local"};
// Headers that carry authentication or control how HTTP itself works, which a custom field may not
// replace. Entries must be lower case, because the field name is lowered before the comparison.
constexpr std::array<std::string_view, 8> kReservedHeaderNames{
    "authorization", "content-type", "content-length", "host", "user-agent", "accept", "connection",
    "transfer-encoding"};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F become where char is signed.
std::string lower_text(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string field_too_long(std::string_view field, std::string_view max) {
    return fill_placeholder(fill_placeholder(translate_key("error.field_too_long"), "{field}", field), "{max}", max);
}

std::string out_of_range(std::string_view field, std::string_view min, std::string_view max) {
    std::string text = fill_placeholder(translate_key("error.field_out_of_range"), "{field}", field);
    text = fill_placeholder(text, "{min}", min);
    return fill_placeholder(text, "{max}", max);
}

// The 0x80 test comes before isalnum so that no locale can let a non-ASCII byte count as a letter.
bool valid_name_chars(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_';
    });
}

// Returns a view into the caller's text, so that text has to outlive the result.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Lowers the URL, requires https, then cuts out the host and compares it with refused names and
// address ranges. After the scheme, "auth:8443/token" is cut at the slash to "auth:8443" and at
// the colon to "auth".
bool token_url_host_allowed(std::string_view url) {
    std::string text = lower_text(url);
    if (text.rfind("https://", 0) != 0) return false;
    std::string rest = text.substr(8);
    rest = rest.substr(0, rest.find('/'));
    std::string host;
    // An IPv6 literal contains colons itself, so its end is the closing bracket: "[::1]:8443"
    // gives "::1".
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty()) return false;
    if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host.rfind("::ffff:127.0.0.", 0) == 0)
        return false;
    if (host == "metadata.google.internal" || host == "metadata") return false;
    in_addr v4{};
    // inet_pton returns 1 only for a dotted IPv4 literal, so the range test applies to those
    // alone. ntohl puts the first octet in the top byte, as the constants below expect.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        std::uint32_t a = ntohl(v4.s_addr);
        // Compares the leading bits of address and network. With 12 bits both are shifted by 20:
        // 0xAC140105 gives 0xAC1, equal to the network 0xAC100000, while 0xAC200001 gives 0xAC2
        // and does not match. The bit count must be 1 to 32, since a shift by 32 is undefined.
        auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
        if (in(0x0A000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return false;
    }
    return true;
}

}  // namespace

bool is_local_provider_id(std::string_view provider_id) {
    return std::find(kLocalProviderIds.begin(), kLocalProviderIds.end(), provider_id) != kLocalProviderIds.end();
}

// Optional numbers are checked only when set. The limits in the messages are written out as text,
// so a change to a kMax constant needs the same change here.
Result<void> validate_connection_fields(const ConnectionDefinition& r) {
    // Sizes are in bytes, not characters: a name of 101 two-byte UTF-8 characters takes 202 bytes
    // and is refused.
    if (r.display_name.size() > kMaxDisplayNameBytes) return fail(field_too_long("display_name", "200"));
    if (r.custom_fields.size() > kMaxCustomFields)
        return fail(fill_placeholder(translate_key("error.too_many_custom_fields"), "{max}", "20"));
    for (const auto& f : r.custom_fields) {
        std::string label = "custom_field." + f.name;
        if (f.name.size() > kMaxCustomFieldNameBytes) return fail(field_too_long(label, "200"));
        if (!f.is_secret && f.value.size() > kMaxCustomFieldValueBytes) return fail(field_too_long(label, "10000"));
        if (!valid_name_chars(f.name))
            return fail(fill_placeholder(translate_key("error.invalid_field_name_chars"), "{name}", f.name));
        // Header names ignore case in HTTP, so "Host" has to be refused just like "host".
        std::string lowered = lower_text(f.name);
        if (std::find(kReservedHeaderNames.begin(), kReservedHeaderNames.end(), lowered) != kReservedHeaderNames.end())
            return fail(fill_placeholder(translate_key("error.reserved_header_name"), "{name}", f.name));
    }
    // Both ends are inclusive: 1 and 128000 pass, 0 and 128001 do not.
    if (r.max_completion_tokens && (*r.max_completion_tokens == 0 || *r.max_completion_tokens > 128000))
        return fail(out_of_range("max_completion_tokens", "1", "128000"));
    if (r.keep_alive_minutes && *r.keep_alive_minutes > 1440)
        return fail(out_of_range("keep_alive_minutes", "0", "1440"));
    // The accepted range is tested and then negated, so NaN is refused; a test for below 0 or
    // above 2 would be false for NaN and let it through.
    if (r.temperature && !(std::isfinite(*r.temperature) && *r.temperature >= 0.0 && *r.temperature <= 2.0))
        return fail(out_of_range("temperature", "0", "2"));
    // A step program the engine would refuse at every run is refused here, with the text the run would give.
    if (r.custom_api_config) {
        if (auto program = infrastructure::custom_api::custom_api_config_from_value(*r.custom_api_config); !program)
            return fail("Failed to parse Custom API config: " + program.error());
    }
    return ok();
}

// The flag is copied into the result while the guard still holds the registry lock, so no preset
// pointer leaves the function.
Result<bool> provider_is_local(application::providers::ProviderRegistrySlot& registry, std::string_view provider_id) {
    auto guard = application::providers::lock_provider_registry(registry);
    if (!guard) return fail(guard.error());
    const auto* preset = (*guard)->find_provider_preset(provider_id);
    return preset ? preset->is_local : false;
}

// A blank endpoint is accepted, as it means that none was set. HTTPS passes for any host not
// classed as metadata. Otherwise loopback passes, and a private host passes only when is_local is
// true; the final message tells the user which of the two limits applied.
Result<void> check_connection_endpoint(std::string_view endpoint_url, bool is_local) {
    std::string_view url = trim(endpoint_url);
    if (url.empty()) return ok();
    auto verdict = infrastructure::providers::check_endpoint_host(url);
    using infrastructure::providers::HostClass;
    using infrastructure::providers::UrlScheme;
    if (verdict.scheme == UrlScheme::Other) return fail(translate_key("error.url.invalid_scheme"));
    if (verdict.scheme == UrlScheme::Https) {
        if (verdict.host_class == HostClass::Metadata) return fail(translate_key("error.url.invalid_scheme"));
        return ok();
    }
    if (verdict.host_class == HostClass::Loopback || (verdict.host_class == HostClass::Private && is_local))
        return ok();
    return fail(translate_key(is_local ? "error.url.http_local_network_only" : "error.url.http_localhost_only"));
}

// Only the value goes; the field's name and its held_in_file mark remain.
void clear_secret_custom_values(ConnectionDefinition& record) {
    for (auto& f : record.custom_fields)
        if (f.is_secret) f.value.clear();
}

// Fields are matched by exact name, and the held value replaces whatever the edited record
// carries. A secret field that was renamed finds no match and keeps its own value.
void keep_held_secret_values(ConnectionDefinition& record, const ConnectionDefinition& stored) {
    for (auto& f : record.custom_fields) {
        if (!f.is_secret) continue;
        auto held = std::find_if(stored.custom_fields.begin(), stored.custom_fields.end(), [&](const auto& s) {
            return s.is_secret && s.held_in_file && !s.value.empty() && s.name == f.name;
        });
        if (held == stored.custom_fields.end()) continue;
        f.value = held->value;
        f.held_in_file = true;
    }
}

// Only the names in saved_fields count; its values are not read. Value and mark are cleared
// together, because a later keep_held_secret_values looks for both. An unknown connection id
// returns false.
bool drop_held_secret_values(std::vector<ConnectionDefinition>& list, const std::string& connection_id,
                             const std::map<std::string, std::string>& saved_fields) {
    auto* record = find_connection_by_id(list, connection_id);
    if (!record) return false;
    bool changed = false;
    for (auto& f : record->custom_fields) {
        if (!f.held_in_file || !saved_fields.contains(f.name)) continue;
        f.value.clear();
        f.held_in_file = false;
        changed = true;
    }
    return changed;
}

// Only absent prompts are filled. One set to an empty string counts as present, so a prompt the
// user has emptied stays empty.
void fill_default_connection_prompts(ConnectionDefinition& r) {
    if (!r.system_prompt) r.system_prompt = kDefaultConnectionSystemPrompt;
    if (!r.system_prompt_promptbar) r.system_prompt_promptbar = kDefaultPromptbarSystemPrompt;
    if (!r.system_prompt_chat) r.system_prompt_chat = kDefaultChatSystemPrompt;
    if (has_capability(r.capabilities, Capability::Stt)) {
        if (!r.system_prompt_transcribe) r.system_prompt_transcribe = translate_key("prompt.audio_transcription");
        if (!r.audio_mode) r.audio_mode = domain::ConnectionAudioMode::Transcribe;
    }
}

// Overwrites without looking at what the child had: a field unset in the parent becomes unset in
// the child. What is not listed here, such as prompts and capabilities, stays the child's own.
void copy_connection_overrides(ConnectionDefinition& child, const ConnectionDefinition& parent) {
    child.endpoint_url = parent.endpoint_url;
    child.auth_method = parent.auth_method;
    child.token_url = parent.token_url;
    child.api_version = parent.api_version;
    child.api_format = parent.api_format;
    child.custom_fields = parent.custom_fields;
}

bool connection_has_parent_id(const ConnectionDefinition& connection, std::string_view id) {
    return connection.parent_id && *connection.parent_id == id;
}

// The pointer leads into the vector, so adding or erasing records can invalidate it.
ConnectionDefinition* find_connection_by_id(std::vector<ConnectionDefinition>& list, std::string_view id) {
    for (auto& c : list)
        if (c.connection_id == id) return &c;
    return nullptr;
}

const ConnectionDefinition* find_connection_by_id(const std::vector<ConnectionDefinition>& list,
                                                  std::string_view id) {
    for (const auto& c : list)
        if (c.connection_id == id) return &c;
    return nullptr;
}

bool has_capability(const std::vector<Capability>& list, Capability c) {
    return std::find(list.begin(), list.end(), c) != list.end();
}

std::vector<ClearedEndpoint> sanitize_connection_catalog(domain::ConnectionCatalog& catalog) {
    std::vector<ClearedEndpoint> cleared;
    auto& list = catalog.connections;
    std::set<std::string> seen;
    // insert reports false in second for an id already seen, so the first record with an id stays
    // and later ones are erased. This runs first, so a dropped duplicate is neither repaired nor
    // reported.
    std::erase_if(list, [&](const ConnectionDefinition& c) { return !seen.insert(c.connection_id).second; });
    for (auto& c : list) {
        if (!c.system_prompt_promptbar) c.system_prompt_promptbar = kDefaultPromptbarSystemPrompt;
        if (!c.system_prompt_chat) c.system_prompt_chat = kDefaultChatSystemPrompt;
        // The editor's own rule: what the editor accepts is kept, and what is cleared is reported.
        if (c.endpoint_url && !c.endpoint_url->empty()) {
            if (auto verdict = check_connection_endpoint(*c.endpoint_url, is_local_provider_id(c.provider_id)); !verdict) {
                log::warn("Connection '{}' has invalid endpoint_url, clearing it", c.connection_id);
                // A child's endpoint is its parent's copy, set below.
                if (!c.parent_id) cleared.push_back({c.connection_id, c.display_name, *c.endpoint_url, verdict.error()});
                // Reset last, because the report entry above still needs the refused address.
                c.endpoint_url.reset();
            }
        }
        // A cleared token URL is only logged; the returned list covers endpoints alone.
        if (c.token_url && !c.token_url->empty() && !token_url_host_allowed(*c.token_url)) {
            log::warn("Connection '{}' has invalid token_url, clearing it", c.connection_id);
            c.token_url.reset();
        }
    }
    // Built after the loop above, so the copies hold repaired values: a parent whose endpoint was
    // cleared passes on the absence too. Only top-level records are entered.
    std::unordered_map<std::string, ConnectionDefinition> parents;
    for (const auto& c : list)
        if (!c.parent_id) parents.emplace(c.connection_id, c);
    for (auto& c : list) {
        if (!c.parent_id) continue;
        // A child whose parent_id is unknown, or names another child, finds nothing here and keeps
        // its own settings.
        auto it = parents.find(*c.parent_id);
        if (it != parents.end()) copy_connection_overrides(c, it->second);
    }
    return cleared;
}

}  // namespace qvx::application::connections
