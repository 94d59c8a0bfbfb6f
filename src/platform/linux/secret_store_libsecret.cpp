/*
 * Keeps secrets under a service and an account string in the desktop's Secret Service, mostly
 * through libsecret. Each operation copies any arguments it has and hands a lambda to run_bounded,
 * which runs it on a detached thread and waits for at most timeout_. The lambda first asks
 * secret_service_missing, so that an absent service fails early, and then makes its blocking
 * calls. GLib errors from those calls pass through map_error, which sorts them into the few
 * failure kinds that callers see.
 */
#include "platform/linux/secret_store_libsecret.hpp"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <libsecret/secret.h>

namespace qvx::platform {

namespace {

// The attribute names here must stay the same as the keys in entry_attributes, in list_accounts
// and in the query that probe builds by hand. Entries already stored are found by these names, so
// renaming one would hide them.
const SecretSchema* entry_schema() {
    // DONT_MATCH_NAME: entries are found by their attributes alone, whoever wrote them.
    static const SecretSchema schema = {
        "org.quorvalentix.ConnectionSecret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Lets a unique_ptr own a GError. The deleter is not run for a null pointer, so a raw error that
// was never set can be wrapped as well.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

// Tells whether the bus reported that nobody owns the name or that the service could not be
// started. The domain is compared first because error codes are numbered separately in each
// domain, and the same number elsewhere means something else.
bool is_no_service_error(const GError* error) {
    if (!error || error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
    }
}

// Copies the message into a string, so the GError may be freed as soon as this returns; callers
// rely on that when they pass a temporary ErrorPtr. A null error is accepted and becomes
// Unavailable with the fallback text.
SecretStoreError map_error(const GError* error) {
    std::string detail = error && error->message ? error->message : "unknown Secret Service error";
    if (is_no_service_error(error)) return {SecretFailure::NoService, detail};
    if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return {SecretFailure::NoAccess, detail};
    if (error && error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_ACCESS_DENIED)
        return {SecretFailure::NoAccess, detail};
    // run_bounded also cancels on a time-out, but by then its caller has the time-out error and
    // this answer is dropped. A cancellation that does reach the caller therefore came from
    // elsewhere.
    if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return {SecretFailure::NoAccess, "the keyring prompt was dismissed"};
    return {SecretFailure::Unavailable, detail};
}

// The table is created without free functions and borrows the character data of both strings. They
// must outlive every use of the table; the workers keep them as captures. The caller releases the
// table with g_hash_table_unref.
GHashTable* entry_attributes(const std::string& service, const std::string& account) {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return attrs;
}

// Asks the bus daemon whether anyone serves the Secret Service or could be started for it; the
// daemon answers at once, whereas a call to a name nobody will take can wait for a time-out.
std::optional<SecretStoreError> secret_service_missing(GCancellable* cancel) {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &raw);
    if (!bus) {
        ErrorPtr error(raw);
        return SecretStoreError{SecretFailure::NoService,
                                std::string("no session bus: ") + (error && error->message ? error->message : "")};
    }
    // Sends one question to the bus daemon and returns the reply, which the caller must unref, or
    // null on failure. The error is freed and not reported, since a failed question only means
    // that the answer is unknown. A reply of another type than the one given also counts as
    // failure.
    auto ask = [&](const char* method, GVariant* args, const GVariantType* type) -> GVariant* {
        GError* call_error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, args, type,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, cancel, &call_error);
        if (call_error) g_error_free(call_error);
        return reply;
    };
    bool served = false;
    bool answered = false;
    if (GVariant* owner = ask("NameHasOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(b)"))) {
        gboolean has = FALSE;
        g_variant_get(owner, "(b)", &has);
        g_variant_unref(owner);
        served = has == TRUE;
        answered = true;
    }
    // A service without an owner may still be startable on demand. For example, NameHasOwner gives
    // false but the activatable list holds the name: served becomes true and the real call is left
    // to start it.
    if (!served) {
        if (GVariant* names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
            GVariantIter* iter = nullptr;
            const gchar* name = nullptr;
            // The format "&s" lends pointers into names instead of copying, so names may be
            // released only after the loop.
            g_variant_get(names, "(as)", &iter);
            while (!served && g_variant_iter_next(iter, "&s", &name)) served = g_strcmp0(name, kSecretServiceName) == 0;
            g_variant_iter_free(iter);
            g_variant_unref(names);
        } else {
            // Without this list, a missing owner proves nothing. Clearing answered keeps the
            // function from reporting NoService on half the evidence, so that error needs both
            // replies.
            answered = false;
        }
    }
    g_object_unref(bus);
    // A bus daemon that answers neither question is left for the Secret Service call to judge.
    if (served || !answered) return std::nullopt;
    return SecretStoreError{SecretFailure::NoService, "no Secret Service (org.freedesktop.secrets) on the session bus"};
}

// Runs `work` on a thread of its own and waits at most `timeout` for its answer. A call
// that overruns is cancelled; its late answer is dropped.
template <typename T>
tl::expected<T, SecretStoreError> run_bounded(std::chrono::milliseconds timeout,
                                              std::function<tl::expected<T, SecretStoreError>(GCancellable*)> work) {
    // Held by shared_ptr from both the caller and the worker, because either may finish first.
    // After a time-out the worker still writes its answer here, and the last holder to let go
    // releases the cancellable.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<tl::expected<T, SecretStoreError>> result;
        GCancellable* cancellable = g_cancellable_new();
        ~Shared() { g_object_unref(cancellable); }
    };
    auto shared = std::make_shared<Shared>();
    try {
        // Detached, because joining would make the caller wait for the very call it has given up
        // on. For the same reason, work must capture copies and no references to the caller's
        // data.
        std::thread([shared, work = std::move(work)]() mutable {
            // Runs before the mutex is taken; otherwise the caller could not wake from wait_for to
            // time out while the call blocks.
            auto answer = work(shared->cancellable);
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(answer);
            shared->done.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        // Starting a thread can throw when the system has no resources left; callers get that as
        // an ordinary failure.
        return tl::unexpected(SecretStoreError{SecretFailure::Unavailable, e.what()});
    }
    std::unique_lock lock(shared->mutex);
    // The predicate covers spurious wake-ups and also an answer stored before the wait began,
    // whose notification nobody heard.
    if (!shared->done.wait_for(lock, timeout, [&] { return shared->result.has_value(); })) {
        g_cancellable_cancel(shared->cancellable);
        return tl::unexpected(SecretStoreError{SecretFailure::Unavailable, "the Secret Service did not answer in time"});
    }
    return std::move(*shared->result);
}

}  // namespace

// The limit covers a whole operation: the bus questions, the service calls and any time the user
// spends at a keyring prompt.
LibsecretSecretStore::LibsecretSecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

SecretReadResult LibsecretSecretStore::read(std::string_view service_name, std::string_view account_name) {
    // The views may point at buffers that are gone when a timed-out worker is still running, so
    // the worker gets strings of its own.
    std::string service(service_name), account(account_name);
    return run_bounded<std::optional<std::string>>(
        timeout_, [service, account](GCancellable* cancel) -> SecretReadResult {
            if (auto missing = secret_service_missing(cancel)) return tl::unexpected(*missing);
            GError* raw = nullptr;
            SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &raw);
            // The temporary ErrorPtr lives until the end of the full expression, long enough for
            // map_error to copy the message, and then frees the error.
            if (!secret_service) return tl::unexpected(map_error(ErrorPtr(raw).get()));
            GHashTable* attrs = entry_attributes(service, account);
            // May make the keyring prompt the user, as it asks for unlocking. Without
            // SECRET_SEARCH_ALL the search gives at most one item, so only the head of the list is
            // read below.
            GList* items = secret_service_search_sync(
                secret_service, entry_schema(), attrs,
                static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), cancel, &raw);
            g_hash_table_unref(attrs);
            g_object_unref(secret_service);
            ErrorPtr error(raw);
            if (error) return tl::unexpected(map_error(error.get()));
            // An empty optional is a successful answer that says there is no such entry; failures
            // travel in the error side.
            SecretReadResult result = std::optional<std::string>{};
            if (items) {
                auto* item = static_cast<SecretItem*>(items->data);
                // An item can still be locked after the search, for instance when the user refuses
                // the prompt. That is reported as NoAccess, so it is not mistaken for a missing
                // entry.
                SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
                if (!value) {
                    result = tl::unexpected(SecretStoreError{SecretFailure::NoAccess, "the keyring is locked"});
                } else {
                    gsize length = 0;
                    const gchar* bytes = secret_value_get(value, &length);
                    // Built from the length, so a secret with zero bytes inside is kept whole.
                    result = std::optional<std::string>(std::string(bytes, length));
                    secret_value_unref(value);
                }
            }
            g_list_free_full(items, g_object_unref);
            return result;
        });
}

SecretWriteResult LibsecretSecretStore::write(std::string_view service_name, std::string_view account_name,
                                              std::string_view secret_text, std::string_view label_text) {
    std::string service(service_name), account(account_name), label(label_text);
    // The value is copied once for the worker; libsecret keeps its own copy in secure memory.
    auto secret = std::make_shared<std::string>(secret_text);
    // The lambda holds the secret by shared_ptr, so copies of the lambda share one buffer, and the
    // buffer can be overwritten although the captures are const. The final map turns the monostate
    // answer into a void result and leaves an error as it is.
    return run_bounded<std::monostate>(
               timeout_,
               [service, account, label, secret](GCancellable* cancel) -> tl::expected<std::monostate, SecretStoreError> {
            if (auto missing = secret_service_missing(cancel)) return tl::unexpected(*missing);
                   SecretValue* value = secret_value_new(secret->data(), static_cast<gssize>(secret->size()),
                                                         "text/plain");
                   // Has to come after secret_value_new, which reads this buffer; the store call
                   // below uses only value.
                   std::memset(secret->data(), 0, secret->size());
                   GHashTable* attrs = entry_attributes(service, account);
                   GError* raw = nullptr;
                   // Storing under attributes that already exist in the default collection updates
                   // that entry rather than adding a second one.
                   gboolean stored = secret_password_storev_binary_sync(
                       entry_schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancel, &raw);
                   g_hash_table_unref(attrs);
                   secret_value_unref(value);
                   ErrorPtr error(raw);
                   if (!stored) return tl::unexpected(map_error(error.get()));
                   return std::monostate{};
               })
        .map([](std::monostate) {});
}

// Returns true when something was deleted and false when nothing was, which is not an error.
SecretDeleteResult LibsecretSecretStore::remove(std::string_view service_name, std::string_view account_name) {
    std::string service(service_name), account(account_name);
    return run_bounded<bool>(timeout_, [service, account](GCancellable* cancel) -> SecretDeleteResult {
            if (auto missing = secret_service_missing(cancel)) return tl::unexpected(*missing);
        GHashTable* attrs = entry_attributes(service, account);
        GError* raw = nullptr;
        gboolean removed = secret_password_clearv_sync(entry_schema(), attrs, cancel, &raw);
        g_hash_table_unref(attrs);
        ErrorPtr error(raw);
        if (error) return tl::unexpected(map_error(error.get()));
        // The clear call returns FALSE both for a failure and for no match, so the error has to be
        // tested first.
        return removed == TRUE;
    });
}

// Searches by service alone, so entries of every account match. An account comes back once for
// each matching item, without removal of duplicates or sorting, and no match gives an empty
// vector.
SecretListResult LibsecretSecretStore::list_accounts(std::string_view service_name) {
    std::string service(service_name);
    return run_bounded<std::vector<std::string>>(timeout_, [service](GCancellable* cancel) -> SecretListResult {
            if (auto missing = secret_service_missing(cancel)) return tl::unexpected(*missing);
        GError* raw = nullptr;
        SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &raw);
        if (!secret_service) return tl::unexpected(map_error(ErrorPtr(raw).get()));
        GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        // Attributes are readable without unlocking; the secrets are not loaded.
        GList* items = secret_service_search_sync(secret_service, entry_schema(), attrs, SECRET_SEARCH_ALL, cancel, &raw);
        g_hash_table_unref(attrs);
        g_object_unref(secret_service);
        if (ErrorPtr error(raw); error) return tl::unexpected(map_error(error.get()));
        std::vector<std::string> accounts;
        for (GList* it = items; it; it = it->next) {
            GHashTable* item_attrs = secret_item_get_attributes(static_cast<SecretItem*>(it->data));
            if (!item_attrs) continue;
            // Items without an account attribute are left out. The name is copied into the vector
            // before the table that owns it is released.
            if (auto* account = static_cast<const char*>(g_hash_table_lookup(item_attrs, "account")))
                accounts.emplace_back(account);
            g_hash_table_unref(item_attrs);
        }
        g_list_free_full(items, g_object_unref);
        return accounts;
    });
}

// Tells whether an entry exists and whether it is locked. It calls the service directly over
// D-Bus, and the two attributes must be the ones that write stores.
SecretProbeResult LibsecretSecretStore::probe(std::string_view service_name, std::string_view account_name) {
    std::string service(service_name), account(account_name);
    return run_bounded<SecretPresence>(timeout_, [service, account](GCancellable* cancel) -> SecretProbeResult {
        if (auto missing = secret_service_missing(cancel)) return tl::unexpected(*missing);
        GError* raw = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &raw);
        if (!bus) return tl::unexpected(map_error(ErrorPtr(raw).get()));
        // The service's own answer, split into unlocked and locked entries: neither unlocking nor
        // loading, so a probe never makes the keyring ask the user.
        GVariantBuilder attrs;
        g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
        g_variant_builder_add(&attrs, "{ss}", "account", account.c_str());
        // The call takes over the floating argument tuple, and building that tuple uses up attrs,
        // so neither is released here. The -1 selects the default D-Bus time-out; run_bounded sets
        // the limit for the caller.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kSecretServiceName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
            g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel, &raw);
        g_object_unref(bus);
        if (!reply) return tl::unexpected(map_error(ErrorPtr(raw).get()));
        GVariant* unlocked = nullptr;
        GVariant* locked = nullptr;
        g_variant_get(reply, "(@ao@ao)", &unlocked, &locked);
        // Unlocked matches win: one unlocked and one locked give Present, none unlocked and two
        // locked give PresentLocked, and two empty arrays give Absent.
        SecretPresence presence = g_variant_n_children(unlocked) > 0 ? SecretPresence::Present
                                  : g_variant_n_children(locked) > 0 ? SecretPresence::PresentLocked
                                                                     : SecretPresence::Absent;
        g_variant_unref(unlocked);
        g_variant_unref(locked);
        g_variant_unref(reply);
        return presence;
    });
}

// Asks only the bus daemon and does not open the keyring. Success means the service runs, can be
// started, or could not be ruled out because the daemon left a question unanswered.
SecretWriteResult LibsecretSecretStore::check_service() {
    return run_bounded<std::monostate>(timeout_,
                                       [](GCancellable* cancel) -> tl::expected<std::monostate, SecretStoreError> {
                                           if (auto missing = secret_service_missing(cancel))
                                               return tl::unexpected(*missing);
                                           return std::monostate{};
                                       })
        .map([](std::monostate) {});
}

// Gathers what is locked, asks the service to unlock it in one request, and succeeds only if all
// of it opens. With nothing locked it returns success without a request, so repeated calls do not
// prompt again.
SecretWriteResult LibsecretSecretStore::unlock() {
    return run_bounded<std::monostate>(
               timeout_,
               [](GCancellable* cancel) -> tl::expected<std::monostate, SecretStoreError> {
            if (auto missing = secret_service_missing(cancel)) return tl::unexpected(*missing);
                   GError* raw = nullptr;
                   SecretService* service = secret_service_get_sync(
                       static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
                       cancel, &raw);
                   if (!service) return tl::unexpected(map_error(ErrorPtr(raw).get()));
                   // What is locked: the default collection (new entries go there) and
                   // whatever already holds one of our entries.
                   GList* locked = nullptr;
                   SecretCollection* collection = secret_collection_for_alias_sync(
                       service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &raw);
                   if (ErrorPtr error(raw); error) {
                       g_object_unref(service);
                       return tl::unexpected(map_error(error.get()));
                   }
                   raw = nullptr;
                   // The alias may have no collection, which gives null without an error. The list
                   // takes a reference of its own, because this one is dropped just below.
                   if (collection && secret_collection_get_locked(collection))
                       locked = g_list_append(locked, g_object_ref(collection));
                   if (collection) g_object_unref(collection);
                   GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
                   GList* items = secret_service_search_sync(service, entry_schema(), attrs, SECRET_SEARCH_ALL,
                                                             cancel, &raw);
                   g_hash_table_unref(attrs);
                   if (ErrorPtr error(raw); error) {
                       g_list_free_full(locked, g_object_unref);
                       g_object_unref(service);
                       return tl::unexpected(map_error(error.get()));
                   }
                   raw = nullptr;
                   // The list again takes its own references, so the search result can be freed
                   // before the unlock call.
                   for (GList* it = items; it; it = it->next)
                       if (secret_item_get_locked(static_cast<SecretItem*>(it->data)))
                           locked = g_list_append(locked, g_object_ref(it->data));
                   g_list_free_full(items, g_object_unref);
                   if (!locked) {
                       g_object_unref(service);
                       return std::monostate{};
                   }
                   // Counted now because the list is freed before the comparison below.
                   const guint wanted = g_list_length(locked);
                   GList* unlocked = nullptr;
                   gint count = secret_service_unlock_sync(service, locked, cancel, &unlocked, &raw);
                   g_list_free_full(unlocked, g_object_unref);
                   g_list_free_full(locked, g_object_unref);
                   g_object_unref(service);
                   if (ErrorPtr error(raw); error) return tl::unexpected(map_error(error.get()));
                   // With three objects locked and two opened, 2 < 3 gives NoAccess. The test for
                   // a negative count comes first, since -1 cast to guint would be a huge number
                   // and pass as success.
                   if (count < 0 || static_cast<guint>(count) < wanted)
                       return tl::unexpected(SecretStoreError{SecretFailure::NoAccess, "the keyring stays locked"});
                   return std::monostate{};
               })
        .map([](std::monostate) {});
}

}  // namespace qvx::platform
