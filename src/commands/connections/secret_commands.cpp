/*
 * Saves a connection's secrets, tells the editor whether a keyring service is there, and unlocks
 * the store on request. A save parses the payload, checks that the connection exists and writes
 * the store; only after that does it clean the clipboard, the held values in the catalog and the
 * clipboard history, and then ask for a refresh. The catalog, the secret store and the history are
 * each locked in a scope of their own, one after another, so a save never holds two of these locks
 * together. The other two commands work on a copied pointer to the store's backend.
 */
#include <map>

#include "application/connections/connection_rules.hpp"
#include "commands/connections/connection_command_support.hpp"
#include "commands/connections/connection_commands.hpp"
#include "commands/settings/settings_side_effects.hpp"
#include "core/log.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/clipboard/clipboard_monitor.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::connections {

using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;
namespace support = connection_support;

namespace {

// An unset member means the request did not give that value. An empty string is a given value with
// its own meaning: in custom_field_secrets it deletes the field, in secret it counts as nothing to
// store.
struct SaveSecretRequest {
    std::optional<std::string> secret, client_id, client_secret, app_key;
    std::optional<std::map<std::string, std::string>> custom_field_secrets;
};

// Checks types only; whether there is anything to store is decided by store_request_secrets. Null
// and a missing key are treated alike, and unknown keys are ignored. One value of a wrong type
// fails the whole request, before anything has been written.
Result<SaveSecretRequest> read_save_secret_request(const json& payload) {
    if (!payload.is_object()) return fail("invalid type: expected struct SaveSecretRequest");
    SaveSecretRequest r;
    // Each JSON name is paired with the address of its member, so the four fields share one check
    // and one error text.
    for (auto [name, dest] : {std::pair{"secret", &r.secret}, std::pair{"client_id", &r.client_id},
                              std::pair{"client_secret", &r.client_secret}, std::pair{"app_key", &r.app_key}}) {
        auto it = payload.find(name);
        if (it == payload.end() || it->is_null()) continue;
        if (!it->is_string()) return fail(std::string("invalid type for `") + name + "`, expected a string");
        *dest = it->get<std::string>();
    }
    auto fields = payload.find("custom_field_secrets");
    if (fields != payload.end() && !fields->is_null()) {
        if (!fields->is_object()) return fail("invalid type for `custom_field_secrets`, expected a map");
        // Filled apart from the request, which takes the map over only when each value has proved
        // to be a string.
        std::map<std::string, std::string> values;
        for (auto it = fields->begin(); it != fields->end(); ++it) {
            if (!it->is_string()) return fail("invalid type in `custom_field_secrets`, expected a string");
            values[it.key()] = it->get<std::string>();
        }
        r.custom_field_secrets = std::move(values);
    }
    return r;
}

// Stores the request's secrets; the first failure ends it with its text.
Result<void> store_request_secrets(platform::SecretStore& store, const std::string& id, const SaveSecretRequest& r) {
    using infrastructure::secrets::kApiKeyCategory;
    using infrastructure::secrets::kCustomFieldsCategory;
    // An empty map counts as no fields, so a payload with nothing but {} for them ends in
    // error.secret_required.
    const bool fields_present = r.custom_field_secrets && !r.custom_field_secrets->empty();
    std::optional<std::string> stored_fields;
    if (fields_present) {
        // The stored fields are read before the key is written, though they are merged only
        // further down. An unreadable entry thus ends the save while nothing has changed; read
        // later, it would leave a new key beside a failed save.
        auto read = infrastructure::secrets::check_existing_secret_readable(store, id, kCustomFieldsCategory);
        if (!read) return fail(read.error());
        stored_fields = std::move(*read);
    }
    // One OAuth2 part is enough to choose this branch, and a plain secret in the same request is
    // then ignored. The parts are merged into the stored object:
    // {"client_id":"a","client_secret":"b"} with a new client_secret "c" becomes
    // {"client_id":"a","client_secret":"c"}.
    if (r.client_id || r.client_secret || r.app_key) {
        auto read = infrastructure::secrets::check_existing_secret_readable(store, id, kApiKeyCategory);
        if (!read) return fail(read.error());
        nlohmann::json object = nlohmann::json::object();  // members sorted by name
        if (*read && !(*read)->empty()) {
            // With exceptions switched off, text that is not JSON gives a discarded value, which
            // is no object. An earlier plain key in this entry is therefore replaced by a fresh
            // object and does not fail the save.
            auto parsed = nlohmann::json::parse(**read, nullptr, false);
            if (parsed.is_object()) object = std::move(parsed);
        }
        if (r.client_id) object["client_id"] = *r.client_id;
        if (r.client_secret) object["client_secret"] = *r.client_secret;
        if (r.app_key) object["app_key"] = *r.app_key;
        if (auto saved = infrastructure::secrets::store_connection_secret(store, id, kApiKeyCategory, object.dump()); !saved)
            return saved;
    } else if (r.secret && !r.secret->empty()) {
        if (auto saved = infrastructure::secrets::store_connection_secret(store, id, kApiKeyCategory, *r.secret); !saved)
            return saved;
    } else if (!fields_present) {
        // Reached only when there is no OAuth2 part, no filled secret and no custom field. With
        // custom fields and a blank secret the stored key stays as it is and only the fields are
        // saved.
        return fail(translate_key("error.secret_required"));
    }
    if (fields_present) {
        nlohmann::json map = nlohmann::json::object();
        if (stored_fields) {
            // The old map is kept only if it is an object whose values are all strings; otherwise
            // the merge starts from an empty one.
            auto parsed = nlohmann::json::parse(*stored_fields, nullptr, false);
            bool all_text = parsed.is_object() && std::all_of(parsed.begin(), parsed.end(),
                                                              [](const auto& v) { return v.is_string(); });
            if (all_text) map = std::move(parsed);
        }
        // Fields the request does not name keep their stored value: {"a":"1","b":"2"} with the
        // request {"a":"","c":"3"} becomes {"b":"2","c":"3"}.
        for (const auto& [name, value] : *r.custom_field_secrets) {
            if (value.empty())
                map.erase(name);
            else
                map[name] = value;
        }
        // When the last value has been erased, the entry itself is deleted instead of being stored
        // as {}.
        if (map.empty()) {
            infrastructure::secrets::delete_connection_secret(store, id, kCustomFieldsCategory);
        } else if (auto saved = infrastructure::secrets::store_connection_secret(store, id, kCustomFieldsCategory, map.dump());
                   !saved) {
            return saved;
        }
    }
    return ok();
}

// A key copied into the editor leaves clipboard captures in the history: drop those that
// hold a value just saved (the key, the OAuth2 client secret and app key, the secret
// custom-field values). Runs after the secret store is released.
void purge_saved_secrets_from_history(state::AppHandle& app, const state::AppState& state,
                                      const SaveSecretRequest& r) {
    if (!state.history) return;
    std::vector<std::string> values;
    // The client id is not among the values searched for, here or in the clipboard check, so a
    // capture that holds only the id stays.
    for (const auto* given : {&r.secret, &r.client_secret, &r.app_key})
        if (*given) values.push_back(**given);
    if (r.custom_field_secrets)
        for (const auto& [name, value] : *r.custom_field_secrets) values.push_back(value);
    std::size_t removed = 0;
    {
        // The inner scope releases the history before the event goes out, so a listener that reads
        // the history again does not meet this lock. If the history cannot be locked, the purge is
        // skipped and the save still succeeds.
        auto history = state::lock_history_store(state);
        if (!history) return;
        removed = (*history)->remove_clipboard_entries_holding(values);
    }
    if (removed > 0) (void)app.windows().emit_all("history-changed", "");
}

// Whether the clipboard's text is, or holds, one of the values just saved.
bool clipboard_holds_saved_secret(infrastructure::clipboard::ClipboardService& clipboard, const SaveSecretRequest& r) {
    // A clipboard that gives no text counts as not holding a secret, so it is left alone.
    auto text = infrastructure::clipboard::read_clipboard_text(clipboard);
    if (!text) return false;
    // Both sides are trimmed, so a line break copied along with a key does not hide the match.
    const std::string held = infrastructure::catalogs::trim_unicode(*text);
    if (held.empty()) return false;
    std::vector<std::string> values;
    for (const auto* given : {&r.secret, &r.client_secret, &r.app_key})
        if (*given) values.push_back(**given);
    if (r.custom_field_secrets)
        for (const auto& [name, value] : *r.custom_field_secrets) values.push_back(value);
    for (const auto& value : values) {
        const std::string saved = infrastructure::catalogs::trim_unicode(value);
        if (saved.empty()) continue;
        // An exact match counts at any length, a match inside longer text only from 8 bytes on,
        // since a short value could turn up in unrelated text. "12345678" is found in
        // "key=12345678", but "1234" in "key=1234" is not.
        if (held == saved || (saved.size() >= 8 && held.find(saved) != std::string::npos)) return true;
    }
    return false;
}

// Failures up to and including the store write reject the command. After that the values are
// saved, so a clipboard that cannot be overwritten is only logged and the command goes on.
CommandResult save_connection_secret(CommandContext& ctx) {
    QVX_TRY_ARG(connection_id, ctx.arg<std::string>("connectionId"));
    QVX_TRY_ARG(payload, ctx.arg<json>("payload"));
    auto request = read_save_secret_request(payload);
    if (!request) return reject(support::invalid_args(ctx, "payload", request.error()).get<std::string>());
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(catalog_slot, support::need(state->connection_catalog, "Connection catalog"));
    QVX_TRY_ARG(secret_slot, support::need(state->secret_store, "Secret store"));
    {
        // Keeps a secret from being filed under an id that no connection has. The scope lets go of
        // the catalog before the secret store is locked.
        auto catalog = infrastructure::catalogs::lock_connection_catalog(*catalog_slot);
        if (!catalog) return reject(catalog.error());
        if (!application::connections::find_connection_by_id((*catalog)->connections, connection_id))
            return reject(translate_key("error.conn_not_found"));
    }
    {
        auto secrets = infrastructure::secrets::lock_secret_store(*secret_slot);
        if (!secrets) return reject(secrets.error());
        if (auto stored = store_request_secrets(*(*secrets)->backend, connection_id, *request); !stored)
            return reject(stored.error());
    }
    // A key pasted into the editor came through the clipboard: while the clipboard still
    // holds a value just saved, a harmless notice goes over it. A typed key leaves the
    // user's own clipboard alone.
    if (state->clipboard && clipboard_holds_saved_secret(*state->clipboard, *request)) {
        if (auto written = infrastructure::clipboard::write_clipboard_text(*state->clipboard,
                                                                          infrastructure::clipboard::WELCOME_TEXT, false);
            !written) {
            log::error("Failed to secure-clear clipboard: {}", written.error());
        } else {
            (void)ctx.app().windows().emit_all("clipboard-secured", "");
        }
    }
    // A value the keyring could not take at start waits in connections.json; the user's own
    // value, now in the keyring, replaces it, so a later start must not move the old one over it.
    if (request->custom_field_secrets) {
        // Locked a second time, as the first lock ended before the store was used. The catalog is
        // saved under this lock, and only when a held value was really dropped.
        auto catalog = infrastructure::catalogs::lock_connection_catalog(*catalog_slot);
        if (!catalog) return reject(catalog.error());
        if (application::connections::drop_held_secret_values((*catalog)->connections, connection_id,
                                                              *request->custom_field_secrets))
            support::save_connections_or_report(ctx, *state, **catalog);
    }
    purge_saved_secrets_from_history(ctx.app(), *state, *request);
    settings::emit_refresh(ctx.app());
    return json("ok");
}

// The store's backend, copied out under the slot's lock, which is let go at once.
tl::expected<std::shared_ptr<platform::SecretStore>, json> secret_backend(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    QVX_TRY_ARG(secret_slot, support::need(state->secret_store, "Secret store"));
    auto secrets = infrastructure::secrets::lock_secret_store(*secret_slot);
    if (!secrets) return reject(secrets.error());
    // The shared pointer keeps the backend alive for the caller after the lock is gone, so a slow
    // call on it does not block other users of the slot.
    return (*secrets)->backend;
}

// The editor asks before the user types a key: a system without any keyring service is told
// at once, not after a save has waited for one.
CommandResult prepare_secret_store(CommandContext& ctx) {
    QVX_TRY_ARG(backend, secret_backend(ctx));
    // Success is answered with null; the text of a failure goes to the editor as it is.
    if (auto service = infrastructure::secrets::check_secret_service(*backend); !service)
        return reject(service.error());
    return nullptr;
}

// A failed unlock returns before the cache is cleared or a refresh is sent, so nothing changes for
// the rest of the program.
CommandResult unlock_secret_store(CommandContext& ctx) {
    QVX_TRY_ARG(backend, secret_backend(ctx));
    // The store may ask the user; no lock is held while it waits.
    if (auto unlocked = backend->unlock(); !unlocked) {
        // The platform failure is turned into the credential error type so that its display text
        // serves both the log and the message. NoAccess keeps its kind; each other failure becomes
        // Unavailable.
        infrastructure::secrets::CredentialStoreError error;
        error.kind = unlocked.error().kind == platform::SecretFailure::NoAccess
                         ? infrastructure::secrets::CredentialErrorKind::NoAccess
                         : infrastructure::secrets::CredentialErrorKind::Unavailable;
        error.detail = unlocked.error().detail;
        log::warn("Secret store unlock failed: {}", error.display());
        return reject(fill_placeholder(translate_key("error.secret.unlock_failed"), "{error}", error.display()));
    }
    // Answers given while the store was locked are stale now.
    infrastructure::secrets::clear_secret_probe_cache();
    // Sent after the cache is cleared, so that whatever reloads on the refresh asks the store
    // again and does not get an old answer.
    settings::emit_refresh(ctx.app());
    return json("unlocked");
}

}  // namespace

void register_secret_commands(CommandTable& table) {
    table.add_async("save_connection_secret", save_connection_secret);
    table.add_async("prepare_secret_store", prepare_secret_store);
    table.add_async("unlock_secret_store", unlock_secret_store);
}

}  // namespace qvx::commands::connections
