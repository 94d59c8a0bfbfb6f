/*
 * Sends the log to app.log in the object's own temp folder and reads the whole file again for each
 * query.
 */
#include "support/log_capture.hpp"

#include "core/log.hpp"

namespace qvx::testing {

LogCapture::LogCapture() {
    log::reset_for_tests();
    log::install_logging({});
    log::open_log_file_at_start(dir_.path());
}

LogCapture::~LogCapture() {
    // Runs before `dir_` is destroyed, so logging is reset while the folder still exists.
    log::reset_for_tests();
}

std::string LogCapture::text() const { return read_file(dir_.path() / "app.log"); }

bool LogCapture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `needle` must not be empty,
// because the search moves on by its length.
std::size_t LogCapture::count(std::string_view needle) const {
    std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + needle.size())) ++n;
    return n;
}

}  // namespace qvx::testing
