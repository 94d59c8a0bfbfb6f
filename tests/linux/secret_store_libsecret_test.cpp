// The libsecret backend against a real Secret Service: a private session bus and a
// gnome-keyring-daemon unlocked with a password, both started here in a temp HOME.
// Needs libsecret, so it builds with the desktop backends, not with the core tests.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

#include "platform/linux/secret_store_libsecret.hpp"
#include "linux/real_secret_service.hpp"

namespace qvx::platform {
namespace {

// Locks the default collection behind the backend's back, as the session would.
bool lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (!service) {
        g_clear_error(&error);
        return false;
    }
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    bool locked = false;
    if (collection) {
        GList* objects = g_list_append(nullptr, collection);
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) > 0;
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_clear_error(&error);
    g_object_unref(service);
    return locked;
}

// One test per process: GLib keeps the session bus connection of the first daemon.
TEST_F(RealSecretService, StoresReadsAndDeletesAKeyAndReportsAMissingBus) {
    LibsecretSecretStore store(std::chrono::seconds(20));

    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(), 1);
    // No session bus: no service, which nothing the user answers could change.
    auto no_bus = store.read("Quorvalentix", "c1::api_key");
    ASSERT_FALSE(no_bus);
    EXPECT_EQ(no_bus.error().kind, SecretFailure::NoService);
    auto no_bus_unlock = store.unlock();
    ASSERT_FALSE(no_bus_unlock);
    EXPECT_EQ(no_bus_unlock.error().kind, SecretFailure::NoService);
    auto no_bus_check = store.check_service();
    ASSERT_FALSE(no_bus_check);
    EXPECT_EQ(no_bus_check.error().kind, SecretFailure::NoService);

    start_daemons();
    EXPECT_TRUE(store.check_service());
    auto missing = store.read("Quorvalentix", "c1::api_key");
    ASSERT_TRUE(missing) << missing.error().detail;
    EXPECT_FALSE(*missing);

    auto written = store.write("Quorvalentix", "c1::api_key", "sk-real-keyring-1", "Quorvalentix connection secret");
    ASSERT_TRUE(written) << written.error().detail;
    auto read = store.read("Quorvalentix", "c1::api_key");
    ASSERT_TRUE(read) << read.error().detail;
    EXPECT_EQ(*read, "sk-real-keyring-1");
    EXPECT_FALSE(*store.read("Quorvalentix", "c2::api_key"));

    ASSERT_TRUE(store.write("Quorvalentix", "c1::api_key", "sk-real-keyring-2", "label"));
    EXPECT_EQ(*store.read("Quorvalentix", "c1::api_key"), "sk-real-keyring-2");

    auto removed = store.remove("Quorvalentix", "c1::api_key");
    ASSERT_TRUE(removed) << removed.error().detail;
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(*store.read("Quorvalentix", "c1::api_key"));
    EXPECT_FALSE(*store.remove("Quorvalentix", "c1::api_key"));

    // Unlocking an open keyring has nothing to do; a locked one that no prompt can open
    // stays locked and says so.
    ASSERT_TRUE(store.write("Quorvalentix", "c1::api_key", "sk-before-lock", "label"));
    auto open = store.unlock();
    EXPECT_TRUE(open) << open.error().detail;
    if (!lock_default_collection()) GTEST_SKIP() << "the keyring daemon refused to lock its collection";
    LibsecretSecretStore quick(std::chrono::seconds(5));
    auto still_locked = quick.unlock();
    ASSERT_FALSE(still_locked);
    EXPECT_EQ(still_locked.error().kind, SecretFailure::NoAccess) << still_locked.error().detail;
    EXPECT_FALSE(quick.read("Quorvalentix", "c1::api_key"));
    // A look at the locked keyring tells what it holds without unlocking it.
    auto held = quick.probe("Quorvalentix", "c1::api_key");
    ASSERT_TRUE(held) << held.error().detail;
    EXPECT_EQ(*held, SecretPresence::PresentLocked);
    auto absent = quick.probe("Quorvalentix", "c9::api_key");
    ASSERT_TRUE(absent) << absent.error().detail;
    EXPECT_EQ(*absent, SecretPresence::Absent);
}

}  // namespace
}  // namespace qvx::platform
