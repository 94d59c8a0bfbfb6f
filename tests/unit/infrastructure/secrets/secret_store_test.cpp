/*
 * Checks how the secrets of a connection are saved, read, deleted and probed through a platform
 * store, with a fake store that can be told to fail or to be locked and that counts its calls.
 * Those counts show whether a call reached the store or was answered earlier, by a length check or
 * by the probe cache. A manual clock moves time for the cache, and a log capture shows what was
 * logged. Error texts are compared in English, but some failures are reported as fixed codes
 * instead.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "infrastructure/secrets/secret_store.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "support/locale_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace qvx::infrastructure::secrets {
namespace {

using platform::fake::FakeSecretStore;
using platform::SecretFailure;
using platform::SecretStoreError;

// The fake store is called with this name directly, to see or plant entries behind the functions
// under test.
const std::string kService(kSecretService);

TEST(SecretStore, NamesEntriesByIdAndCategoryWithoutEscaping) {
    FakeSecretStore store;
    // The id already contains the separator and is used as it stands: id, two colons, category.
    ASSERT_TRUE(store_connection_secret(store, "a::b", "api_key", "sk-1"));
    EXPECT_EQ(store.get(kService, "a::b::api_key"), "sk-1");
    EXPECT_EQ(read_connection_secret(store, "a::b", "api_key"), "sk-1");
    EXPECT_EQ(read_connection_secret(store, "a::b", "custom_fields"), std::nullopt);
}

TEST(SecretStore, EnforcesTheUtf16SecretLimitBeforeTheStoreIsCalled) {
    test::EnglishLocaleGuard english;
    FakeSecretStore store;
    std::string at_limit;
    for (int i = 0; i < 640; ++i) at_limit += "\xF0\x9F\x98\x80";  // 640 surrogate pairs = 1280 units
    EXPECT_TRUE(store_connection_secret(store, "c1", "api_key", at_limit));
    // The 1280 units are 2560 bytes, exactly the limit. One more letter makes 2562 and is refused.
    auto over = store_connection_secret(store, "c1", "api_key", at_limit + "x");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(),
              "Failed to store secret: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 "
              "chars");
    // The refused secret never reached the store, so one write is counted.
    EXPECT_EQ(store.writes(), 1u);
    // The entry name is 510 + 2 + 7 = 519 characters, above the limit of 513, though the id alone
    // would fit.
    auto long_user = store_connection_secret(store, std::string(510, 'u'), "api_key", "k");
    ASSERT_FALSE(long_user);
    EXPECT_NE(long_user.error().find("Attribute 'user' is longer than platform limit of 513 chars"),
              std::string::npos);
}

TEST(SecretStore, ReportsEachFailureKindTheWayItsCallerNeeds) {
    test::EnglishLocaleGuard english;
    FakeSecretStore store;
    store.put(kService, "c1::api_key", "\xFF\xFE\x00k");  // not UTF-8: another program's entry
    // A plain read treats the unreadable entry as absent, while the check below reports it, so a
    // caller can avoid writing over something it could not read.
    EXPECT_EQ(read_connection_secret(store, "c1", "api_key"), std::nullopt);
    auto unreadable = check_existing_secret_readable(store, "c1", "api_key");
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().find("(Data is not UTF-8 encoded)"), std::string::npos);

    store.fail_writes(SecretStoreError{SecretFailure::Unavailable, "no session bus"});
    EXPECT_EQ(store_connection_secret(store, "c2", "api_key", "k").error(), "SECRET_STORE_NO_KEYRING:linux");
    // A locked collection gives the same code as a store that cannot be reached.
    store.fail_writes(SecretStoreError{SecretFailure::NoAccess, "collection is locked"});
    EXPECT_EQ(store_connection_secret(store, "c2", "api_key", "k").error(), "SECRET_STORE_NO_KEYRING:linux");
    // Nothing to unlock and no dialog to answer: a text of its own.
    store.fail_writes(SecretStoreError{SecretFailure::NoService, "no Secret Service on the session bus"});
    EXPECT_EQ(store_connection_secret(store, "c2", "api_key", "k").error(), "SECRET_STORE_NO_SERVICE:linux");

    // The read again answers as if nothing were stored; the check turns the same failure into a
    // sentence that tells the user what to do.
    store.fail_reads(SecretStoreError{SecretFailure::NoAccess, "collection is locked"});
    EXPECT_EQ(read_connection_secret(store, "c2", "api_key"), std::nullopt);
    EXPECT_EQ(check_existing_secret_readable(store, "c2", "api_key").error(),
              "Nothing was saved: the secrets already stored for this connection could not be read from the keyring "
              "(Couldn't access platform secure storage: collection is locked). Unlock the keyring or allow access "
              "when your system asks, then edit the field again.");

    store.fail_deletes(SecretStoreError{SecretFailure::Unavailable, "gone"});
    delete_connection_secret(store, "c2", "api_key");  // logged only
}

TEST(SecretProbe, CachesAnswersForTwoSecondsAndForgetsThemOnEveryWrite) {
    FakeSecretStore store;
    testing::ManualClock clock;
    // The cache is shared by the whole process and does not belong to the store, so answers left
    // by another test must be cleared first.
    clear_secret_probe_cache();
    EXPECT_FALSE(probe_connection_secrets(store, clock, "p1", "api_key"));
    // An absent entry is cached as well, so the second question does not reach the store.
    EXPECT_FALSE(probe_connection_secrets(store, clock, "p1", "api_key"));
    EXPECT_EQ(store.probes(), 1u);

    // Saving drops the cached absent answer; otherwise the new key would stay unseen until the
    // answer expired.
    ASSERT_TRUE(store_connection_secret(store, "p1", "api_key", "k"));
    EXPECT_TRUE(probe_connection_secrets(store, clock, "p1", "api_key"));
    EXPECT_EQ(store.probes(), 2u);

    // At 1999 ms the answer is still used; one more millisecond makes 2000 and the store is asked
    // again. The hit in between does not extend the time, or the probe at 2000 would be a hit too.
    clock.sleep_for(std::chrono::milliseconds(1999));
    EXPECT_TRUE(probe_connection_secrets(store, clock, "p1", "api_key"));
    EXPECT_EQ(store.probes(), 2u);
    clock.sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(probe_connection_secrets(store, clock, "p1", "api_key"));
    EXPECT_EQ(store.probes(), 3u);

    // Deleting clears the cached answer as saving does, with no need to move the clock.
    delete_connection_secret(store, "p1", "api_key");
    EXPECT_FALSE(probe_connection_secrets(store, clock, "p1", "api_key"));

    // A failing store answers absent and is asked again next time.
    store.fail_reads(SecretStoreError{SecretFailure::Unavailable, "down"});
    // The count is taken here so that the earlier probes do not matter: two questions must add two
    // probes.
    std::size_t before = store.probes();
    EXPECT_FALSE(probe_connection_secrets(store, clock, "p2", "api_key"));
    EXPECT_FALSE(probe_connection_secrets(store, clock, "p2", "api_key"));
    EXPECT_EQ(store.probes(), before + 2);
}

// A locked keyring is looked at, not unlocked: its entry is present and locked, nothing is read
// (a read would make the keyring ask the user), and an entry it lacks is absent.
TEST(SecretProbe, TellsAnEntryOfALockedKeyringWithoutReadingIt) {
    FakeSecretStore store;
    testing::ManualClock clock;
    clear_secret_probe_cache();
    // The entry is saved before the store is locked, so that the locked store has something to
    // find.
    ASSERT_TRUE(store_connection_secret(store, "p3", "api_key", "k"));
    store.set_locked(true);
    const std::size_t reads = store.reads();
    auto held = probe_connection_secret_state(store, clock, "p3", "api_key");
    EXPECT_TRUE(held.present);
    EXPECT_TRUE(held.locked);
    // The store is still locked, but the locked flag goes with an entry that exists.
    auto missing = probe_connection_secret_state(store, clock, "p4", "api_key");
    EXPECT_FALSE(missing.present);
    EXPECT_FALSE(missing.locked);
    EXPECT_EQ(store.reads(), reads);
    EXPECT_EQ(store.unlocks(), 0u);
}

TEST(SecretStore, NeverWritesTheSecretToTheLog) {
    // The capture and the filter are set up before the first call to the store, whose log line is
    // among those looked for.
    testing::LogCapture capture;
    log::reload_log_filter(true, true, 2000);
    FakeSecretStore store;
    ASSERT_TRUE(store_connection_secret(store, "c1", "api_key", "sk-live-TOPSECRET"));
    EXPECT_EQ(read_connection_secret(store, "c1", "api_key"), "sk-live-TOPSECRET");
    delete_connection_secret(store, "c1", "api_key");
    EXPECT_TRUE(capture.contains("Secret saved: connection=c1, category=api_key"));
    EXPECT_TRUE(capture.contains("Secret read: connection=c1, category=api_key, found=true"));
    EXPECT_TRUE(capture.contains("Secret deleted: connection=c1, category=api_key"));
    // Looking for the end of the secret also catches a log line that shows just part of it.
    EXPECT_FALSE(capture.contains("TOPSECRET"));
}

TEST(SecretStoreSlot, StandsInAnUnavailableStoreWhenThePlatformHasNone) {
    // Without a backend the slot can still be made and locked, so callers get an ordinary store
    // error instead of a null pointer.
    auto slot = make_secret_store_slot(nullptr);
    auto guard = lock_secret_store(*slot);
    ASSERT_TRUE(guard);
    // The outer dereference opens the lock result and the inner one reaches the slot's backend.
    EXPECT_EQ(store_connection_secret(*(*guard)->backend, "c", "api_key", "k").error(),
              "SECRET_STORE_NO_KEYRING:linux");
}

}  // namespace
}  // namespace qvx::infrastructure::secrets
