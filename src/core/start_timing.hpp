#pragma once
// Timing of the program's start: each phase of the way from exec to the main
// window is marked once, and written at DEBUG level as
// "[startup] <phase>: <ms since exec> ms (+<ms since the previous mark> ms)".
// Marks made before the logging pipeline exists are kept and written with the
// first mark after it. Header-only: the program's entry and its libraries
// share the one record through the inline function's static.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace qvx::start_timing {

namespace detail {

// CLOCK_BOOTTIME in ms: /proc counts a process's start time on this clock.
inline double boot_clock_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The process's exec on the boot clock (10 ms steps), or the first call's time when /proc cannot tell.
inline double read_exec_boot_ms() {
    std::ifstream in("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) {
        std::istringstream fields(stat.substr(close + 2));
        std::string word;
        // After the name: the state is field 3, the start time field 22.
        for (int field = 3; fields >> word; ++field) {
            if (field != 22) continue;
            const long ticks = ::sysconf(_SC_CLK_TCK);
            try {
                if (ticks > 0) return std::stod(word) * 1000.0 / static_cast<double>(ticks);
            } catch (const std::exception&) {
            }
            break;
        }
    }
    return boot_clock_ms();
}

struct PhaseMark {
    std::string phase;
    double at_ms = 0;
    bool written = false;
};

struct PhaseBook {
    std::mutex mutex;
    double exec_ms = read_exec_boot_ms();
    std::vector<PhaseMark> marks;
};

inline PhaseBook& phase_book() {
    static auto* book = new PhaseBook();  // marks may come from threads that outlive main
    return *book;
}

// Keeps the marks in time order; the step of each is from the mark before it.
inline void record_mark(PhaseBook& book, std::string_view phase, double at_ms) {
    for (const auto& mark : book.marks)
        if (mark.phase == phase) return;
    auto at = book.marks.end();
    while (at != book.marks.begin() && std::prev(at)->at_ms > at_ms) --at;
    book.marks.insert(at, PhaseMark{std::string(phase), at_ms});
    if (!log::would_log(log::Level::Debug)) return;
    double previous = 0;
    for (auto& mark : book.marks) {
        if (!mark.written) {
            log::debug("[startup] {}: {:.1f} ms (+{:.1f} ms)", mark.phase, mark.at_ms, mark.at_ms - previous);
            mark.written = true;
        }
        previous = mark.at_ms;
    }
}

}  // namespace detail

// Records a phase now; a phase already recorded in this start is ignored.
inline void mark_start_phase(std::string_view phase) {
    auto& book = detail::phase_book();
    std::lock_guard lock(book.mutex);
    detail::record_mark(book, phase, detail::boot_clock_ms() - book.exec_ms);
}

// Records a phase another process timed, at a wall-clock instant in ms since the epoch.
inline void mark_start_phase_at_epoch(std::string_view phase, double epoch_ms) {
    using namespace std::chrono;
    auto& book = detail::phase_book();
    std::lock_guard lock(book.mutex);
    const double now_epoch_ms = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
    const double now_ms = detail::boot_clock_ms() - book.exec_ms;
    detail::record_mark(book, phase, now_ms - (now_epoch_ms - epoch_ms));
}

// Forgets the recorded phases: a test process runs the program more than once.
inline void reset_start_phases() {
    auto& book = detail::phase_book();
    std::lock_guard lock(book.mutex);
    book.marks.clear();
}

}  // namespace qvx::start_timing
