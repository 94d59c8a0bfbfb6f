/*
 * Judges an action against the stored ones and refuses it with a translated text or drops the part
 * that cannot stay. Lost links and triggers are only logged, so the action itself goes on.
 * validate_action_fields belongs before check_chain_link, because it removes the link of an
 * audio-input action that would otherwise still be checked. Nothing is kept between calls: the
 * stored actions and the application's triggers come in as arguments and are only read.
 */
#include "application/action_orchestrator/action_validation.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/log.hpp"
#include "domain/action_traits.hpp"
#include "domain/hotkey_forms.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::application::action_orchestrator {

using domain::ActionDefinition;
using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;

namespace {

// The Alphabetic property also covers combining vowel signs, which the plain letter categories
// leave out; the number categories add characters such as "²".
bool is_alphanumeric(UChar32 c) {
    if (u_isUAlphabetic(c)) return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx). "né" is 6E C3 A9; A9 is
// skipped, which gives 2. A letter followed by a separate combining mark counts as two.
std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
}

// The pointer leads into `actions` and holds only while that vector is unchanged; null means no
// such id.
const ActionDefinition* find_by_id(const std::vector<ActionDefinition>& actions, std::string_view id) {
    auto it = std::find_if(actions.begin(), actions.end(), [&](const ActionDefinition& a) { return a.id == id; });
    return it == actions.end() ? nullptr : &*it;
}

// A binding is held elsewhere when another runnable action or an application trigger
// has it in the same canonical form.
bool held_elsewhere(const ActionDefinition& action, const std::vector<ActionDefinition>& stored,
                    std::optional<std::string> ActionDefinition::*binding, const std::vector<std::string>& system,
                    std::string (*canonical)(std::string_view)) {
    // The binding must be set when this is called. An empty canonical form stands for no trigger
    // and conflicts with nothing.
    const std::string mine = canonical(*(action.*binding));
    if (mine.empty()) return false;
    for (const auto& other : stored) {
        // The action's own stored record is skipped, or saving it again would collide with itself.
        if (other.id == action.id || domain::is_audio_input_action(other) || !(other.*binding)) continue;
        if (canonical(*(other.*binding)) == mine) return true;
    }
    return std::any_of(system.begin(), system.end(), [&](const std::string& s) { return canonical(s) == mine; });
}

}  // namespace

Result<ActionDefinition> parse_action_payload(const nlohmann::ordered_json& value) {
    return domain::action_definition_from_value(value);
}

bool is_well_formed_action_id(std::string_view id) {
    const auto* s = reinterpret_cast<const uint8_t*>(id.data());
    const auto length = static_cast<int32_t>(id.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i past a whole character and gives a negative value for malformed UTF-8,
        // which is refused below. "größe_2" passes; "a b" fails at the space.
        U8_NEXT(s, i, length, c);
        if (c == '-' || c == '_') continue;
        if (c < 0 || !is_alphanumeric(c)) return false;
    }
    return true;
}

// Both refusals come before the first change, so a refused action is left as it was passed in.
Result<void> validate_action_fields(ActionDefinition& action) {
    if (!is_well_formed_action_id(action.id)) return fail(translate_key("error.invalid_action_id"));
    // A name of exactly 200 characters still passes; 201 are refused.
    if (character_count(action.name) > kMaxActionNameChars) {
        auto text = fill_placeholder(translate_key("error.field_too_long"), "{field}", "name");
        return fail(fill_placeholder(text, "{max}", std::to_string(kMaxActionNameChars)));
    }
    if (domain::is_audio_input_action(action) && action.chained_action_id) {
        log::info("Dropped chain link of '{}': its type starts no chain", action.id);
        action.chained_action_id.reset();
    }
    if (action.direct_hotkey) action.direct_hotkey = domain::canonicalize_hotkey(*action.direct_hotkey);
    if (action.mouse_trigger) action.mouse_trigger = domain::canonicalize_mouse_trigger(*action.mouse_trigger);
    return ok();
}

Result<void> check_chain_target(std::string_view follower_id, const std::vector<ActionDefinition>& stored) {
    const auto* follower = find_by_id(stored, follower_id);
    // An unknown follower may pass because the chain runner looks it up again and ends the chain
    // when it is not there.
    if (follower && domain::action_needs_audio(*follower)) return fail(translate_key("error.chain_target_invalid"));
    return ok();
}

Result<void> check_chain_link(const ActionDefinition& action, const std::vector<ActionDefinition>& stored) {
    if (!action.chained_action_id) return ok();
    const std::string& follower = *action.chained_action_id;
    if (follower == action.id) return fail(translate_key("error.chain_cycle"));
    if (auto target = check_chain_target(follower, stored); !target) return target;

    std::unordered_set<std::string> visited;
    // Follows the stored links from the follower on. Saving A with a link to B while B → C → A is
    // stored reaches A and is refused. The visited set ends the walk in a loop that does not
    // contain the action, which would otherwise never stop.
    for (const auto* current = find_by_id(stored, follower); current;) {
        if (current->id == action.id) return fail(translate_key("error.chain_cycle"));
        if (!visited.insert(current->id).second || !current->chained_action_id) break;
        current = find_by_id(stored, *current->chained_action_id);
    }

    // The action's own record is left out, so saving it again with the same link passes.
    bool fan_in = std::any_of(stored.begin(), stored.end(), [&](const ActionDefinition& other) {
        return other.id != action.id && other.chained_action_id == action.chained_action_id;
    });
    if (fan_in) return fail(translate_key("error.chain_fan_in"));
    return ok();
}

void release_conflicting_triggers(ActionDefinition& action, const std::vector<ActionDefinition>& stored,
                                  const std::vector<std::string>& system_hotkeys,
                                  const std::vector<std::string>& system_mouse_triggers) {
    if (domain::is_audio_input_action(action)) return;
    // The test for a set hotkey has to come first, as held_elsewhere dereferences it.
    if (action.direct_hotkey && held_elsewhere(action, stored, &ActionDefinition::direct_hotkey, system_hotkeys,
                                               &domain::canonicalize_hotkey)) {
        log::info("Hotkey '{}' of '{}' is held elsewhere — not bound again", *action.direct_hotkey, action.name);
        action.direct_hotkey.reset();
        // The flag belongs to the hotkey just removed and must not carry over to one bound later.
        action.direct_hotkey_double_tap = false;
    }
    if (action.mouse_trigger && held_elsewhere(action, stored, &ActionDefinition::mouse_trigger,
                                               system_mouse_triggers, &domain::canonicalize_mouse_trigger)) {
        log::info("Mouse trigger '{}' of '{}' is held elsewhere — not bound again", *action.mouse_trigger,
                  action.name);
        action.mouse_trigger.reset();
    }
}

}  // namespace qvx::application::action_orchestrator
