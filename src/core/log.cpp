/*
 * Carries a log line from the caller to app.log or standard output. A line passes the level
 * filter, then an spdlog logger, then a sink that adds time and level and writes the bytes. The
 * app.log side starts by buffering in memory, so lines logged before the file is opened are
 * written once it opens. When the file reaches twice the line limit, a detached thread cuts it
 * back. Filter and file state have separate mutexes, and install_logging has to run before
 * open_log_file_at_start for the configured limit to apply there.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace qvx::log {

// ---------------------------------------------------------------- filter

Level LogFilter::level_for(std::string_view target) const {
    // The longest matching prefix wins, whatever the order of caps. "libpulse::reactor::io"
    // matches both "libpulse" and "libpulse::reactor" and takes the level of the latter. A match
    // replaces default_level outright, so a cap can also let more through than the default does.
    std::size_t best = 0;
    bool found = false;
    Level level = default_level;
    for (const auto& [prefix, cap] : caps) {
        if (target.substr(0, prefix.size()) == prefix && (!found || prefix.size() >= best)) {
            best = prefix.size();
            found = true;
            level = cap;
        }
    }
    return level;
}

bool LogFilter::enabled(std::string_view target, Level level) const {
    Level min = level_for(target);
    // Off needs its own test: it is the highest value, so the comparison alone would let a line of
    // level Off through.
    return min != Level::Off && level >= min;
}

// Keeps one entry per target: a repeated target has its level replaced instead of gaining a second
// entry.
void add_log_target_directive(LogFilter& filter, std::string target, Level level) {
    for (auto& entry : filter.caps) {
        if (entry.first == target) {
            entry.second = level;
            return;
        }
    }
    filter.caps.emplace_back(std::move(target), level);
}

LogFilter build_log_filter(bool enabled, bool debug) {
    LogFilter filter;
    filter.default_level = (enabled && debug) ? Level::Debug : Level::Info;
    // Chatty library back ends.
    add_log_target_directive(filter, "libpulse", Level::Warn);
    // Longer than the prefix above, so it silences this one target while the rest of "libpulse"
    // still reports warnings.
    add_log_target_directive(filter, "libpulse::reactor", Level::Off);
    add_log_target_directive(filter, "xtest::x11", Level::Error);
    return filter;
}

namespace {

// Atomic because writers and the trim thread read it without holding the filter lock.
std::atomic<std::uint64_t> g_trim_threshold{2000};

std::shared_mutex g_filter_mutex;
LogFilter g_filter;                 // guarded by g_filter_mutex
// Also guarded by g_filter_mutex. It stays false in standard output mode, where a reload must
// leave the fixed INFO filter alone.
bool g_reload_handle = false;       // a reloadable filter was installed
std::atomic<bool> g_installed{false};
std::atomic<bool> g_to_stdout{false};
std::shared_ptr<spdlog::logger> g_logger;
// Serialises installation and reset. Where both are needed it is taken before g_filter_mutex; keep
// that order to avoid a deadlock.
std::mutex g_install_mutex;

spdlog::level::level_enum to_spd(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

// spdlog has one level more than Level, so critical is folded into Error.
Level from_spd(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::info: return Level::Info;
        case spdlog::level::warn: return Level::Warn;
        case spdlog::level::err:
        case spdlog::level::critical: return Level::Error;
        default: return Level::Off;
    }
}

// Formats with the app.log layout and hands the bytes to the app.log sink.
class AppLogSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    // The null mutex in the base class is enough because write_log_bytes takes the file sink's own
    // lock. Its result is dropped, since reporting a failed log write through the log would lead
    // straight back here.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line = format_log_line(msg.time, from_spd(msg.level),
                                           std::string_view(msg.payload.data(), msg.payload.size()));
        (void)write_log_bytes(line);
    }
    // Nothing to do: write_log_bytes flushes the file after each successful write.
    void flush_() override {}
};

// Plain lines on standard output when file logging is off.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line = format_log_line(msg.time, from_spd(msg.level),
                                           std::string_view(msg.payload.data(), msg.payload.size()));
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    void flush_() override { std::fflush(stdout); }
};

}  // namespace

std::uint64_t trim_threshold() { return g_trim_threshold.load(); }
void set_trim_threshold(std::uint64_t max_lines) { g_trim_threshold.store(max_lines); }

void install_logging(const LoggingOptions& options) {
    std::lock_guard lock(g_install_mutex);
    std::shared_ptr<spdlog::sinks::sink> sink;
    {
        std::unique_lock filter_lock(g_filter_mutex);
        if (!options.enabled) {
            g_filter = LogFilter{};
            g_filter.default_level = Level::Info;
            g_reload_handle = false;
            g_to_stdout = true;
            sink = std::make_shared<StdoutSink>();
        } else {
            // The limit is set only when file logging is on; standard output is not trimmed.
            set_trim_threshold(options.max_lines);
            g_filter = build_log_filter(true, options.debug);
            g_reload_handle = true;
            g_to_stdout = false;
            sink = std::make_shared<AppLogSink>();
        }
    }
    auto logger = std::make_shared<spdlog::logger>("quorvalentix", std::move(sink));
    logger->set_level(spdlog::level::trace);  // our own filter decides
    // Flushes after each message, so lines on standard output appear at once even when it is a
    // pipe.
    logger->flush_on(spdlog::level::trace);
    g_logger = logger;
    // Code that logs through spdlog's default logger reaches the same sink, but without passing
    // LogFilter.
    spdlog::set_default_logger(logger);
    // Set last: would_log turns everything away until this is true, so no line gets through before
    // the logger exists.
    g_installed = true;
}

// The new limit takes effect even when no reloadable filter is installed; the filter itself is
// rebuilt from scratch, caps included.
void reload_log_filter(bool enabled, bool debug, std::uint64_t max_lines) {
    set_trim_threshold(max_lines);
    std::unique_lock lock(g_filter_mutex);
    if (!g_reload_handle) return;
    g_filter = build_log_filter(enabled, debug);
}

bool would_log(Level level, std::string_view target) {
    if (!g_installed.load(std::memory_order_acquire)) return false;
    std::shared_lock lock(g_filter_mutex);
    return g_filter.enabled(target, level);
}

// The target serves only for filtering and does not appear in the line. log_at has already asked
// would_log to save the formatting; the check is repeated here for callers that come directly with
// another target.
void write(Level level, std::string_view target, std::string_view message) {
    if (!would_log(level, target)) return;
    auto logger = g_logger;
    if (logger) logger->log(to_spd(level), std::string(message));
}

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        case Level::Off: return "  OFF";
    }
    return "     ";
}

std::string format_log_line(std::chrono::system_clock::time_point time, Level level, std::string_view message) {
    std::string out;
    // Time, level, blanks and line break take 31 characters, so the string normally needs no
    // second allocation.
    out.reserve(message.size() + 32);
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(time);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - secs).count();
    // The cast to seconds rounds toward zero, which leaves a negative rest for times before 1970.
    // At -1.25 s the parts are -1 and -250, corrected to -2 and 750.
    if (millis < 0) {
        secs -= std::chrono::seconds(1);
        millis += 1000;
    }
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    char buf[32];
    // localtime_r fills a local tm, so threads that log at the same time do not share a result.
    if (localtime_r(&t, &tm) != nullptr && std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) > 0) {
        out += buf;
        out += fmt::format(".{:03}", millis);
    } else {
        out += "<unknown time>";
    }
    out += ' ';
    out += level_text(level);
    out += ' ';
    out += message;
    out += '\n';
    return out;
}

// ---------------------------------------------------------------- sink

std::size_t find_trim_offset(std::string_view text, std::uint64_t n) {
    if (n == 0) return text.size();
    std::size_t end = text.size();
    // A final line break ends the last line and does not start another. In "a\nb\nc\n" with n = 2
    // the scan skips the last break, counts those after c's predecessor b and after a, and returns
    // 2, where "b\nc\n" begins.
    if (end > 0 && text[end - 1] == '\n') --end;
    std::uint64_t seen = 0;
    for (std::size_t i = end; i-- > 0;) {
        if (text[i] == '\n' && ++seen == n) return i + 1;
    }
    return 0;
}

namespace {

std::uint64_t count_newlines(std::string_view bytes) {
    return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// The starting state, left when the file is opened or file logging is disabled.
struct Buffering {
    std::string bytes;
};
struct Open {
    std::filesystem::path path;
    std::FILE* file = nullptr;
    // Line breaks in the file as far as the sink knows; a failed trim sets it to the limit instead
    // of a true count.
    std::uint64_t line_count = 0;
    // Set when a trim thread starts and cleared by that thread, so one file does not get two trims
    // at once.
    bool trim_running = false;
};
// Writes report success and their bytes are dropped. Apart from the reset for tests, nothing leads
// out of this state.
struct Disabled {};

struct LogFileSink {
    // Guards the fields below. It is not recursive, and logging can end in write_log_bytes, which
    // locks it, so release it before logging.
    std::mutex mutex;
    bool poisoned = false;
    std::variant<Buffering, Open, Disabled> state = Buffering{};
};

// Never destroyed, because the detached trim thread or a late log line may still use it while the
// process shuts down.
LogFileSink& sink() {
    static LogFileSink* instance = new LogFileSink();  // lives for the whole process
    return *instance;
}

Result<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::string("cannot open ") + path.string() + ": " + std::strerror(errno));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(std::string("cannot read ") + path.string());
    return data;
}

// Rewrites the file in place instead of replacing it, so a descriptor that is already open for
// appending still refers to the same file. The flush comes before the last check so that a delayed
// write error is noticed.
Result<void> write_whole(const std::filesystem::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail(std::string("cannot open ") + path.string() + " for writing: " + std::strerror(errno));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) return fail(std::string("cannot write ") + path.string());
    return ok();
}

void close_file(std::FILE*& file) {
    if (file) std::fclose(file);
    file = nullptr;
}

void trim_log_file(std::filesystem::path path) {
    const std::uint64_t m = trim_threshold();
    // Read without the lock, so writers are not held up while a large file loads. Lines added in
    // the meantime are picked up by the second read below.
    auto snapshot = read_whole(path);
    auto& s = sink();
    std::unique_lock lock(s.mutex);
    if (s.poisoned) {
        lock.unlock();
        warn("Failed to trim the log file: {}", "log writer lock poisoned");
        return;
    }
    auto* open = std::get_if<Open>(&s.state);
    // File logging was disabled or reset while the snapshot was being read, so there is nothing
    // left to trim.
    if (!open) return;
    open->trim_running = false;
    if (!snapshot) {
        // Counting from the limit again delays the next attempt by another m lines; otherwise the
        // very next write would start a new thread.
        open->line_count = m;
        lock.unlock();
        warn("Failed to trim the log file: {}", snapshot.error());
        return;
    }
    std::fflush(open->file);
    auto current = read_whole(path);
    Result<std::uint64_t> outcome = fail("");
    if (!current) {
        outcome = fail(current.error());
    } else if (current->size() < snapshot->size()) {
        outcome = count_newlines(*current);  // emptied meanwhile: nothing to rewrite
    } else {
        // The log only grows by appending, so what lies beyond the snapshot's length was written
        // since. These bytes are kept in full: with m = 2000 and 3 new lines the file ends up with
        // 2003.
        std::string_view appended = std::string_view(*current).substr(snapshot->size());
        std::size_t o = find_trim_offset(*snapshot, m);
        std::string rewritten = snapshot->substr(o);
        rewritten.append(appended);
        auto written = write_whole(path, rewritten);
        if (written) {
            outcome = count_newlines(rewritten);
        } else {
            outcome = fail(written.error());
        }
    }
    if (outcome) {
        open->line_count = *outcome;
        // Unlocked before logging, because the message goes through write_log_bytes and would
        // block on this same mutex.
        lock.unlock();
        info("Log trimmed to the last {} lines", m);
    } else {
        open->line_count = m;
        lock.unlock();
        warn("Failed to trim the log file: {}", outcome.error());
    }
}

// The thread gets its own copy of the path, since the Open state may be gone before it finishes.
// On false trim_running stays false, and a later write tries again.
bool spawn_trim_thread(const std::filesystem::path& path) {
    try {
        std::thread t([path] {
            pthread_setname_np(pthread_self(), "log-trim");
            trim_log_file(path);
        });
        t.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

Result<void> write_log_bytes(std::string_view bytes) {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.poisoned) return fail("log writer lock poisoned");
    if (auto* b = std::get_if<Buffering>(&s.state)) {
        b->bytes.append(bytes);
        return ok();
    }
    auto* open = std::get_if<Open>(&s.state);
    if (!open) return ok();  // Disabled
    // fwrite may take only part of the bytes, so the loop goes on from done. If it fails, the
    // lines already taken are still counted.
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t n = std::fwrite(bytes.data() + done, 1, bytes.size() - done, open->file);
        if (n == 0) {
            if (errno == EINTR) {
                std::clearerr(open->file);
                continue;
            }
            open->line_count += count_newlines(bytes.substr(0, done));
            return fail(std::string("write to app.log failed: ") + std::strerror(errno));
        }
        done += n;
    }
    std::fflush(open->file);
    open->line_count += count_newlines(bytes);
    // Starting at twice the limit leaves room between trims: with 2000 lines the file is cut at
    // 4000, not at each line past 2000.
    if (!open->trim_running && open->line_count >= 2 * trim_threshold()) {
        open->trim_running = spawn_trim_thread(open->path);
    }
    return ok();
}

void open_log_file_at_start(const std::filesystem::path& data_dir) {
    const auto path = data_dir / "app.log";
    const std::uint64_t n = trim_threshold();
    std::uint64_t file_lines = 0;
    // A file that cannot be read, such as one that does not exist yet, counts as having no lines.
    if (auto content = read_whole(path)) {
        std::size_t o = find_trim_offset(*content, n);
        if (o == 0) {
            file_lines = count_newlines(*content);
        } else {
            std::string tail = content->substr(o);
            if (tail.empty() || tail.back() != '\n') tail += '\n';
            if (auto w = write_whole(path, tail); !w) {
                // Logged before the sink's lock is taken. During start-up the line goes into the
                // buffer and reaches the file with the other buffered lines.
                warn("Failed to trim log file: {}", w.error());
                file_lines = count_newlines(*content);
            } else {
                file_lines = count_newlines(tail);
            }
        }
    }
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    auto* b = std::get_if<Buffering>(&s.state);
    // Only a buffering sink can be opened; one that is already open or disabled stays as it is.
    if (!b) return;
    std::string buffered = std::move(b->bytes);
    // The log may name files and connections: readable by the user alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // O_APPEND makes each write land at the current end of the file, even after a trim has
    // shortened it behind this descriptor.
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
    // When fdopen fails it does not take over the descriptor, so it has to be closed here.
    if (!file && fd >= 0) ::close(fd);
    if (!file) {
        // Goes to stderr because the sink's lock is held and logging would try to take it again.
        // The buffered lines are dropped along with the state.
        std::fprintf(stderr, "Failed to open the log file: %s\n", std::strerror(errno));
        s.state = Disabled{};
        return;
    }
    if (!buffered.empty()) {
        std::fwrite(buffered.data(), 1, buffered.size(), file);
        std::fflush(file);
    }
    s.state = Open{path, file, file_lines + count_newlines(buffered), false};
}

// Discards lines still in the buffer, or closes the file if it is open. Taking the lock means no
// write is under way when the file closes.
void disable_log_file() {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    if (auto* open = std::get_if<Open>(&s.state)) close_file(open->file);
    s.state = Disabled{};
}

void reset_for_tests() {
    {
        std::lock_guard install_lock(g_install_mutex);
        g_installed = false;
        std::unique_lock filter_lock(g_filter_mutex);
        g_filter = LogFilter{};
        g_reload_handle = false;
    }
    auto& s = sink();
    {
        std::lock_guard lock(s.mutex);
        if (auto* open = std::get_if<Open>(&s.state)) close_file(open->file);
        // A trim thread that gets the lock while the sink is buffering finds no Open state and
        // ends without touching the file.
        s.state = Buffering{};
        s.poisoned = false;
    }
    set_trim_threshold(2000);
}

bool trim_running_for_tests() {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    auto* open = std::get_if<Open>(&s.state);
    return open && open->trim_running;
}

// Empty unless the file is open; buffered lines are not counted.
std::optional<std::uint64_t> line_count_for_tests() {
    auto& s = sink();
    std::lock_guard lock(s.mutex);
    if (auto* open = std::get_if<Open>(&s.state)) return open->line_count;
    return std::nullopt;
}

}  // namespace qvx::log
