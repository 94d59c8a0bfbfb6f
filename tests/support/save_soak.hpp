#pragma once
// The kill soak of the stores: a child process saves one store in a loop through its real
// save routine and is killed with SIGKILL at a random moment; then the store's real loader
// must find the old or the new content, nothing torn, no damaged-file backup, and the next
// save must go through (a temporary file left by the kill does not get in its way).
//
// Each save writes a generation number into the record; the child reports every finished
// save through a pipe, so after the kill the file must hold the last reported generation
// (old) or the one after it (new: renamed, not yet reported).
//
// Header only: the tests and the benchmark program share it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings_file.hpp"
#include "config/settings_schema.hpp"
#include "core/files.hpp"
#include "domain/user_prompt.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/catalogs/api_call_counter.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/catalogs/legacy_prompt_library.hpp"
#include "infrastructure/catalogs/model_catalog.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "infrastructure/catalogs/quick_prompt_catalog.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "infrastructure/catalogs/user_prompt_catalog.hpp"

namespace qvx::soak {

namespace fs = std::filesystem;

struct SoakStore {
    std::string name;
    std::string file;  // the store's file in the data folder
    // Saves the record carrying `generation` through the store's own save; false on failure.
    std::function<bool(const fs::path& dir, std::uint64_t generation)> save;
    // Loads the file with the store's own loader: the generation found, or none when the
    // loader did not read the file as it was (defaults, recovered, backed up).
    std::function<std::optional<std::uint64_t>(const fs::path& dir)> load;
};

struct SoakReport {
    std::string store;
    int kills = 0;
    int survived = 0;          // old or new content, read as it was, no backup made
    int old_content = 0;
    int new_content = 0;
    int killed_mid_write = 0;  // a temporary file was left: the kill came between create and rename
    int torn = 0;              // unreadable, backed up as damaged, or neither old nor new
    std::uint64_t saves = 0;   // finished saves of all children
    std::vector<std::string> faults;
};

namespace detail {

inline std::string marker(std::uint64_t generation) { return "gen-" + std::to_string(generation); }

inline std::optional<std::uint64_t> parse_marker(std::string_view text) {
    if (text.substr(0, 4) != "gen-") return std::nullopt;
    try {
        return std::stoull(std::string(text.substr(4)));
    } catch (...) {
        return std::nullopt;
    }
}

// Some bulk, so a save takes long enough to be killed in the middle of it.
inline std::string filler(std::size_t i) { return "entry " + std::to_string(i) + std::string(200, 'x'); }
constexpr std::size_t kEntries = 40;

}  // namespace detail

inline std::vector<SoakStore> soak_stores() {
    using namespace infrastructure;
    using detail::marker;
    using detail::parse_marker;
    std::vector<SoakStore> out;

    out.push_back({"settings", "settings.json",
                   [](const fs::path& dir, std::uint64_t g) {
                       auto s = config::default_settings();
                       s.app.default_save_folder = "/" + marker(g);
                       return config::save_settings(s, dir / "settings.json").has_value();
                   },
                   [](const fs::path& dir) -> std::optional<std::uint64_t> {
                       auto s = config::load_settings(dir / "settings.json");
                       if (!s.app.default_save_folder || s.app.default_save_folder->empty()) return std::nullopt;
                       return parse_marker(s.app.default_save_folder->substr(1));
                   }});

    out.push_back({"actions", "actions.json",
                   [](const fs::path& dir, std::uint64_t g) {
                       auto store = catalogs::load_action_catalog(dir / "actions.json", std::nullopt);
                       store.deleted_default_ids = {marker(g)};
                       return catalogs::save_action_catalog(store).has_value();
                   },
                   [](const fs::path& dir) -> std::optional<std::uint64_t> {
                       auto store = catalogs::load_action_catalog(dir / "actions.json", std::nullopt);
                       if (store.catalog_was_corrupt || store.deleted_default_ids.size() != 1) return std::nullopt;
                       return parse_marker(store.deleted_default_ids[0]);
                   }});

    out.push_back({"connections", "connections.json",
                   [](const fs::path& dir, std::uint64_t g) {
                       domain::ConnectionCatalog catalog;
                       for (std::size_t i = 0; i < detail::kEntries; ++i) {
                           domain::ConnectionDefinition c;
                           c.connection_id = "c" + std::to_string(i);
                           c.provider_id = "openai";
                           c.model_id = "m";
                           c.display_name = i == 0 ? marker(g) : detail::filler(i);
                           catalog.connections.push_back(std::move(c));
                       }
                       return catalogs::save_connection_catalog(dir / "connections.json", catalog).has_value();
                   },
                   [](const fs::path& dir) -> std::optional<std::uint64_t> {
                       auto load = catalogs::load_connection_catalog(dir / "connections.json");
                       if (load.state != catalogs::FileState::Loaded || load.catalog.connections.size() != detail::kEntries)
                           return std::nullopt;
                       return parse_marker(load.catalog.connections[0].display_name);
                   }});

    out.push_back({"chat_history", "chat_history.json",
                   [](const fs::path& dir, std::uint64_t g) {
                       domain::ChatHistoryStore store;
                       domain::ChatConversation c;
                       c.id = "c";
                       c.title = marker(g);
                       c.created_at = c.updated_at = "2026-01-01T00:00:00+00:00";
                       for (std::size_t i = 0; i < detail::kEntries; ++i)
                           c.messages.push_back({domain::ChatRole::User, detail::filler(i), 1.0 * i, std::nullopt});
                       store.conversations.push_back(std::move(c));
                       return catalogs::save_chat_history_catalog(dir / "chat_history.json", store).has_value();
                   },
                   [](const fs::path& dir) -> std::optional<std::uint64_t> {
                       auto load = catalogs::load_chat_history(dir / "chat_history.json");
                       if (load.state != catalogs::FileState::Loaded || load.store.conversations.size() != 1 ||
                           load.store.conversations[0].messages.size() != detail::kEntries)
                           return std::nullopt;
                       return parse_marker(load.store.conversations[0].title);
                   }});

    out.push_back({"token_usage", std::string(catalogs::kTokenUsageFileName),
                   [](const fs::path& dir, std::uint64_t g) {
                       catalogs::TokenUsageTracker tracker;
                       tracker.path = dir / catalogs::kTokenUsageFileName;
                       for (std::size_t i = 0; i < detail::kEntries; ++i)
                           tracker.store.by_connection["c" + std::to_string(i)].total_tokens = i == 0 ? g : i;
                       catalogs::save_token_usage(tracker);  // failures are logged only: the file tells
                       return true;
                   },
                   [](const fs::path& dir) -> std::optional<std::uint64_t> {
                       auto tracker = catalogs::load_token_usage(dir);
                       if (tracker.store.by_connection.size() != detail::kEntries) return std::nullopt;
                       return tracker.store.by_connection["c0"].total_tokens;
                   }});

    auto phrase_data = [](std::uint64_t g) {
        std::vector<catalogs::UserPhrase> phrases{{marker(g), "2026-01-01"}};
        for (std::size_t i = 1; i < detail::kEntries; ++i) phrases.push_back({detail::filler(i), "2026-01-01"});
        return phrases;
    };
    out.push_back({"retry_phrases", "user_retry_phrases.json",
                   [phrase_data](const fs::path& dir, std::uint64_t g) {
                       catalogs::UserRetryPhrasesData data;
                       data.phrases = phrase_data(g);
                       return catalogs::save_user_retry_phrases(dir / "user_retry_phrases.json", data).has_value();
                   },
                   [](const fs::path& dir) -> std::optional<std::uint64_t> {
                       auto store = catalogs::load_user_retry_phrases(dir / "user_retry_phrases.json");
                       if (store.data.phrases.size() != detail::kEntries) return std::nullopt;
                       return parse_marker(store.data.phrases[0].phrase);
                   }});
    out.push_back({"strip_phrases", "user_strip_phrases.json",
                   [phrase_data](const fs::path& dir, std::uint64_t g) {
                       catalogs::UserStripPhrasesData data;
                       data.phrases = phrase_data(g);
                       return catalogs::save_user_strip_phrases(dir / "user_strip_phrases.json", data).has_value();
                   },
                   [](const fs::path& dir) -> std::optional<std::uint64_t> {
                       auto store = catalogs::load_user_strip_phrases(dir / "user_strip_phrases.json");
                       if (store.data.phrases.size() != detail::kEntries) return std::nullopt;
                       return parse_marker(store.data.phrases[0].phrase);
                   }});

    out.push_back({"user_prompts", "user_prompts.json",
                   [](const fs::path& dir, std::uint64_t g) {
                       domain::UserPromptCatalog catalog;
                       for (std::size_t i = 0; i < detail::kEntries; ++i)
                           catalog.prompts.push_back({"p" + std::to_string(i), i == 0 ? marker(g) : detail::filler(i),
                                                      "text", false});
                       return catalogs::save_user_prompt_catalog(dir / "user_prompts.json", catalog).has_value();
                   },
                   [](const fs::path& dir) -> std::optional<std::uint64_t> {
                       auto load = catalogs::load_catalog_text(dir / "user_prompts.json", catalogs::kUserPromptsLabel,
                                                     domain::read_user_prompt_catalog);
                       if (load.state != catalogs::FileState::Loaded || load.catalog->prompts.size() != detail::kEntries)
                           return std::nullopt;
                       return parse_marker(load.catalog->prompts[0].label);
                   }});

    out.push_back({"quick_prompts", "quick_prompts.json",
                   [](const fs::path& dir, std::uint64_t g) {
                       domain::QuickPromptCatalog catalog;
                       for (std::size_t i = 0; i < detail::kEntries; ++i) {
                           domain::QuickPromptDefinition p;
                           p.id = "q" + std::to_string(i);
                           p.label = i == 0 ? marker(g) : detail::filler(i);
                           p.prompt_text = "text";
                           catalog.prompts.push_back(std::move(p));
                       }
                       return catalogs::save_quick_prompt_catalog(dir / "quick_prompts.json", catalog).has_value();
                   },
                   [](const fs::path& dir) -> std::optional<std::uint64_t> {
                       auto load = catalogs::load_catalog_text(dir / "quick_prompts.json", catalogs::kQuickPromptsLabel,
                                                     domain::read_quick_prompt_catalog);
                       if (load.state != catalogs::FileState::Loaded || load.catalog->prompts.size() != detail::kEntries)
                           return std::nullopt;
                       return parse_marker(load.catalog->prompts[0].label);
                   }});

    out.push_back({"model_catalog", std::string(catalogs::kModelCatalogFile),
                   [](const fs::path& dir, std::uint64_t g) {
                       nlohmann::json models = nlohmann::json::array();
                       for (std::size_t i = 0; i < detail::kEntries; ++i) models.push_back(detail::filler(i));
                       nlohmann::json document = {{"generation", marker(g)}, {"providers", {{"openai", {{"llm", models}}}}}};
                       return catalogs::save_model_catalog(dir / catalogs::kModelCatalogFile, document).has_value();
                   },
                   [](const fs::path& dir) -> std::optional<std::uint64_t> {
                       auto document = catalogs::load_model_catalog(dir / catalogs::kModelCatalogFile);
                       auto it = document.find("generation");
                       if (it == document.end() || !it->is_string()) return std::nullopt;
                       if (document["providers"]["openai"]["llm"].size() != detail::kEntries) return std::nullopt;
                       return parse_marker(it->get<std::string>());
                   }});

    out.push_back({"api_call_counter", std::string(catalogs::kApiCallCounterFileName),
                   [](const fs::path& dir, std::uint64_t g) {
                       catalogs::ApiCallCounter counter;
                       counter.path = dir / catalogs::kApiCallCounterFileName;
                       counter.day = "2026-01-01";
                       counter.count = static_cast<std::uint32_t>(g);
                       return catalogs::save_api_call_counter(counter).has_value();
                   },
                   [](const fs::path& dir) -> std::optional<std::uint64_t> {
                       auto counter = catalogs::load_api_call_counter(dir);
                       if (counter.day != "2026-01-01") return std::nullopt;
                       return counter.count;
                   }});
    return out;
}

// A file written in place, without the temporary file: what the soak must be able to catch.
inline SoakStore plain_write_control() {
    return {"plain write (control)", "plain.json",
            [](const fs::path& dir, std::uint64_t g) {
                // Made in no time, so that the save is nearly all writing: most kills land in it.
                static const std::string bulk(64 * 1024, 'x');
                const std::string text = R"({"bulk":")" + bulk + R"(","generation":")" + detail::marker(g) + R"("})";
                std::FILE* f = std::fopen((dir / "plain.json").c_str(), "wb");
                if (!f) return false;
                for (std::size_t at = 0; at < text.size(); at += 4096)  // as a buffered writer flushes
                    std::fwrite(text.data() + at, 1, std::min<std::size_t>(4096, text.size() - at), f), std::fflush(f);
                return std::fclose(f) == 0;
            },
            [](const fs::path& dir) -> std::optional<std::uint64_t> {
                std::FILE* f = std::fopen((dir / "plain.json").c_str(), "rb");
                if (!f) return std::nullopt;
                std::string text;
                char buf[8192];
                std::size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
                std::fclose(f);
                auto value = nlohmann::json::parse(text, nullptr, false);
                if (!value.is_object() || !value.contains("generation")) return std::nullopt;
                return detail::parse_marker(value["generation"].get<std::string>());
            }};
}

namespace detail {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int kReportTimeoutMs = 30'000;

// One report of the saving child: false when it sends none within the time-out.
inline bool read_report(int fd, std::uint64_t& value) {
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, kReportTimeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    ssize_t n = 0;
    while ((n = ::read(fd, &value, sizeof value)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof value);
}

inline void pause_micros(long micros) {
    timespec ts{micros / 1'000'000, (micros % 1'000'000) * 1000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace detail

// Kills a saving child `kills` times; `dir` must be an empty folder of its own.
inline SoakReport run_kill_soak(const SoakStore& store, const fs::path& dir, int kills, std::uint64_t seed) {
    SoakReport report;
    report.store = store.name;
    const fs::path target = dir / store.file;
    const fs::path temp = temp_path_for(target);
    auto fault = [&](std::string text) { report.faults.push_back(store.name + ": " + std::move(text)); };

    // The first content, and how long one save takes here.
    std::uint64_t generation = 1;
    const auto start = std::chrono::steady_clock::now();
    constexpr int kTimedSaves = 5;
    for (int i = 0; i < kTimedSaves; ++i) {
        if (!store.save(dir, generation + 1)) {
            fault("the save fails outside the soak");
            return report;
        }
        ++generation;
    }
    if (store.load(dir) != generation) {
        fault("the loader does not read what the save wrote");
        return report;
    }
    // How long one save takes in a child, where the first writes after the fork are slower
    // than here: measured again from the child's own reports as the soak goes on.
    long save_micros = std::max(1L, static_cast<long>(detail::seconds_since(start) / kTimedSaves * 1e6));
    std::mt19937_64 random(seed);
    // Each kill lets the child finish 0, 1 or 2 saves, then lands anywhere within about two
    // saves more: before, in the middle of or after the next save's write and rename.
    std::uniform_int_distribution<int> whole_saves(0, 2);
    std::uniform_real_distribution<double> within(0.0, 2.0);

    for (int k = 0; k < kills; ++k) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            fault("pipe failed");
            break;
        }
        const std::uint64_t first = generation + 1;
        const pid_t pid = ::fork();
        if (pid < 0) {
            fault("fork failed");
            ::close(fds[0]);
            ::close(fds[1]);
            break;
        }
        if (pid == 0) {
            ::close(fds[0]);
            // Running: the parent's timing counts from here, not from the fork, so a loaded
            // machine's slow start of the child does not eat the whole window.
            const std::uint64_t started = 0;
            if (::write(fds[1], &started, sizeof started) != sizeof started) ::_exit(4);
            for (std::uint64_t g = first;; ++g) {
                if (!store.save(dir, g)) ::_exit(3);
                if (::write(fds[1], &g, sizeof g) != sizeof g) ::_exit(4);
            }
        }
        ::close(fds[1]);
        std::uint64_t reported = generation;
        bool stuck = false;
        std::uint64_t value = 1;
        if (!detail::read_report(fds[0], value) || value != 0) {
            stuck = true;
        } else {
            const int wait_for = whole_saves(random);
            auto since = std::chrono::steady_clock::now();
            for (int i = 0; i < wait_for && !stuck; ++i) {
                if (!detail::read_report(fds[0], value)) {
                    stuck = true;
                    break;
                }
                reported = value;
                ++report.saves;
                const long took = static_cast<long>(detail::seconds_since(since) * 1e6);
                save_micros = std::max(1L, (3 * save_micros + took) / 4);
                since = std::chrono::steady_clock::now();
            }
        }
        if (stuck) {
            fault("the saving child made no progress for " + std::to_string(detail::kReportTimeoutMs) + " ms");
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(fds[0]);
            break;
        }
        detail::pause_micros(static_cast<long>(within(random) * static_cast<double>(save_micros)));
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ++report.kills;
        std::uint64_t g = 0;
        while (::read(fds[0], &g, sizeof g) == sizeof g) {
            reported = g;
            ++report.saves;
        }
        ::close(fds[0]);
        if (!WIFSIGNALED(status)) {
            fault("the saving child stopped by itself (exit " + std::to_string(WEXITSTATUS(status)) + ")");
            break;
        }

        std::error_code ec;
        const bool temp_left = fs::exists(temp, ec);
        if (temp_left) ++report.killed_mid_write;
        const auto found = store.load(dir);
        std::optional<std::string> problem;
        if (fs::exists(backup_path_for(target), ec)) {
            problem = "the loader backed the file up as damaged";
            fs::remove(backup_path_for(target), ec);
        } else if (!found) {
            problem = "the file is torn or does not read";
        } else if (*found != reported && *found != reported + 1) {
            problem = "the file holds generation " + std::to_string(*found) + ", expected " +
                      std::to_string(reported) + " or " + std::to_string(reported + 1);
        }
        if (problem) {
            ++report.torn;
            if (report.faults.size() < 5) fault("kill " + std::to_string(k + 1) + ": " + *problem);
            // Put a sound file back, so every kill is judged alone.
            generation = std::max(reported, found.value_or(0)) + 1;
            if (!store.save(dir, generation)) break;
            continue;
        }
        if (*found == reported) {
            ++report.old_content;
        } else {
            ++report.new_content;
        }
        ++report.survived;
        generation = std::max(reported, *found);
    }

    // The next start saves over whatever temporary file the last kill left.
    if (report.torn == 0 && report.faults.empty()) {
        if (!store.save(dir, generation + 1) || store.load(dir) != generation + 1) {
            fault("the first save after the kills does not go through");
        } else if (std::error_code ec; fs::exists(temp, ec)) {
            fault("a temporary file stays after a finished save");
        }
    }
    return report;
}

}  // namespace qvx::soak
