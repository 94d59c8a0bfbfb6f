/*
 * Loads and saves the connection catalog and the chat history in temporary folders, and checks the
 * state each load reports: Loaded, Missing, Recovered or BackupFailed. For connections, a callback
 * is offered every secret field value found in the file; a value it takes is blanked in memory,
 * and one it refuses stays where it was. The tests then save and search the file text and the log
 * for the secret.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "infrastructure/catalogs/catalog_files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::catalogs {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Shared by both secret tests: one connection with one header field marked is_secret.
constexpr const char* kWithSecret =
    R"({"catalog_version":2,"connections":[{"connection_id":"c1","provider_id":"p","capabilities":["llm"],)"
    R"("model_id":"m","custom_fields":[{"name":"X-Token","value":"s3cret","transport":"header","is_secret":true}]}]})";

TEST(ConnectionFile, SecretValuesAreMovedToTheStoreBeforeAnySave) {
    TempDir dir;
    testing::LogCapture log;
    auto path = dir / "connections.json";
    write_file(path, kWithSecret);
    std::string stored;
    // The third argument is the secret value. Returning true tells the loader that the value is
    // stored, so it may blank its own copy.
    auto load = load_connection_catalog(path, [&](const std::string&, const std::string&, const std::string& v) {
        stored = v;
        return true;
    });
    EXPECT_EQ(load.state, FileState::Loaded);
    // The blanked catalog now differs from the file, which still holds the secret until the caller
    // saves.
    EXPECT_TRUE(load.needs_save);
    EXPECT_EQ(stored, "s3cret");
    EXPECT_EQ(load.catalog.connections[0].custom_fields[0].value, "");
    ASSERT_TRUE(save_connection_catalog(path, load.catalog));
    auto text = read_file(path);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    // The field itself remains with an empty value, so the connection still shows that it needs
    // this header.
    EXPECT_NE(text.find("\"value\": \"\""), std::string::npos);
    EXPECT_NE(text.find("\"catalog_version\": 2"), std::string::npos);
    EXPECT_FALSE(log.contains("s3cret"));
}

TEST(ConnectionFile, AValueNoStoreCanTakeStaysInTheFileThroughASave) {
    const domain::SecretFieldStore refusing = [](const std::string&, const std::string&, const std::string&) {
        return false;
    };
    // Covers having no store at all and having one that refuses. Folder and log are created inside
    // the loop so that the second round cannot pass on the first round's output.
    for (const auto& store : {domain::SecretFieldStore{}, refusing}) {
        TempDir dir;
        testing::LogCapture log;
        auto path = dir / "connections.json";
        write_file(path, kWithSecret);
        auto load = load_connection_catalog(path, store);
        // Nothing was moved, so memory and file agree and no save is asked for. Blanking the value
        // here would lose the only copy.
        EXPECT_FALSE(load.needs_save);
        EXPECT_EQ(load.secrets_held_in_file, 1u);
        EXPECT_EQ(load.catalog.connections[0].custom_fields[0].value, "s3cret");
        ASSERT_TRUE(save_connection_catalog(path, load.catalog));
        EXPECT_NE(read_file(path).find("\"s3cret\""), std::string::npos);
        EXPECT_TRUE(log.contains("WARN"));
        // The warning identifies the field by its name and must not show its value.
        EXPECT_TRUE(log.contains("X-Token"));
        EXPECT_FALSE(log.contains("s3cret"));
    }
}

TEST(ConnectionFile, MissingDamagedAndUnreadableFiles) {
    TempDir dir;
    testing::LogCapture log;
    auto path = dir / "connections.json";

    auto missing = load_connection_catalog(path);
    EXPECT_EQ(missing.state, FileState::Missing);
    // With no file present, the caller is asked to write one.
    EXPECT_TRUE(missing.needs_save);

    // Valid JSON, but the entry has only a provider_id, so the failure comes from reading the
    // fields. One bad entry empties the whole catalog.
    write_file(path, R"({"connections":[{"provider_id":"p"}]})");
    auto damaged = load_connection_catalog(path);
    EXPECT_EQ(damaged.state, FileState::Recovered);
    EXPECT_TRUE(damaged.catalog.connections.empty());
    EXPECT_EQ(read_file(dir / "connections.json.bak"), R"({"connections":[{"provider_id":"p"}]})");
    EXPECT_TRUE(log.contains("Connections: failed to parse"));

    // A folder in the file's place cannot be read nor copied: the damaged "file" is kept.
    std::filesystem::remove(path);
    // The backup from the previous case has to go, so that the failure below is due to the folder
    // standing in for the source file.
    std::filesystem::remove(dir / "connections.json.bak");
    std::filesystem::create_directory(path);
    auto unreadable = load_connection_catalog(path);
    EXPECT_EQ(unreadable.state, FileState::BackupFailed);
    // No save may be requested here, since it would replace data that has no backup.
    EXPECT_FALSE(unreadable.needs_save);
    EXPECT_TRUE(log.contains("Connections: corrupt file preserved (backup failed). Manual recovery required."));
}

TEST(ChatHistoryFile, DamagedFileIsBackedUpAndStartsEmpty) {
    TempDir dir;
    testing::LogCapture log;
    auto path = dir / "chat_history.json";
    EXPECT_EQ(load_chat_history(path).state, FileState::Missing);

    write_file(path, R"({"conversations":[{"id":"c"}]})");
    auto damaged = load_chat_history(path);
    EXPECT_EQ(damaged.state, FileState::Recovered);
    EXPECT_TRUE(damaged.store.conversations.empty());
    EXPECT_TRUE(log.contains("ChatHistory: failed to parse"));

    domain::ChatHistoryStore store;
    store.catalog_version = 7;
    // Filled by position: id, title, connection_id, system_prompt, messages, user_configured,
    // created_at, updated_at.
    store.conversations.push_back({"c", "", "k", std::nullopt, {}, false, "a", "b"});
    ASSERT_TRUE(save_chat_history_catalog(path, store));
    // Pins the exact file text: key order, two-space indent, null for an unset prompt, no final
    // newline. The version is written as given and not reset.
    EXPECT_EQ(read_file(path),
              "{\n  \"catalog_version\": 7,\n  \"conversations\": [\n    {\n      \"id\": \"c\",\n      \"title\": \"\",\n"
              "      \"connection_id\": \"k\",\n      \"system_prompt\": null,\n      \"messages\": [],\n"
              "      \"user_configured\": false,\n      \"created_at\": \"a\",\n      \"updated_at\": \"b\"\n    }\n  ]\n}");
    EXPECT_EQ(load_chat_history(path).store, store);
}

}  // namespace
}  // namespace qvx::infrastructure::catalogs
