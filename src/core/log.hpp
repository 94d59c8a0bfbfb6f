#pragma once
// The process-wide logging pipeline: a reloadable level filter with per-target
// caps, the app.log line layout, and the app.log sink (buffering until the
// set-up hook opens the file, trimming in a "log-trim" thread).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"

namespace qvx::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// The target of the program's own lines; library bridges use their own targets.
inline constexpr std::string_view kDefaultTarget = "quorvalentix_lib";

struct LogFilter {
    Level default_level = Level::Info;
    std::vector<std::pair<std::string, Level>> caps;  // target prefix → level
    Level level_for(std::string_view target) const;
    bool enabled(std::string_view target, Level level) const;
};

void add_log_target_directive(LogFilter& filter, std::string target, Level level);
LogFilter build_log_filter(bool enabled, bool debug);

struct LoggingOptions {
    bool enabled = true;
    std::uint64_t max_lines = 2000;
    bool debug = false;
};

// Installs the pipeline once at start. With logging disabled lines go to stdout at INFO.
void install_logging(const LoggingOptions& options);
void reload_log_filter(bool enabled, bool debug, std::uint64_t max_lines);

std::uint64_t trim_threshold();
void set_trim_threshold(std::uint64_t max_lines);

// One line: "<local time> <level padded to 5> <message>\n".
std::string format_log_line(std::chrono::system_clock::time_point time, Level level, std::string_view message);
std::string_view level_text(Level level);

void write(Level level, std::string_view target, std::string_view message);
bool would_log(Level level, std::string_view target = kDefaultTarget);

template <typename... Args>
void log_at(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!would_log(level)) return;
    write(level, kDefaultTarget, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(fmt::format_string<Args...> f, Args&&... a) { log_at(Level::Trace, f, std::forward<Args>(a)...); }
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... a) { log_at(Level::Debug, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... a) { log_at(Level::Info, f, std::forward<Args>(a)...); }
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... a) { log_at(Level::Warn, f, std::forward<Args>(a)...); }
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... a) { log_at(Level::Error, f, std::forward<Args>(a)...); }

// ---- app.log sink ----

// Byte offset where the last n lines of text begin, or 0 to keep it whole.
std::size_t find_trim_offset(std::string_view text, std::uint64_t n);

Result<void> write_log_bytes(std::string_view bytes);
void open_log_file_at_start(const std::filesystem::path& data_dir);
void disable_log_file();

// For tests: uninstall the pipeline and forget the sink (back to Buffering).
void reset_for_tests();
// For tests: whether a trim thread is running, and the sink's line count.
bool trim_running_for_tests();
std::optional<std::uint64_t> line_count_for_tests();

}  // namespace qvx::log
