#pragma once
// Captures the program's log lines for a test: installs the logging pipeline with
// app.log in a temp folder and reads it back.
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace qvx::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;
    bool contains(std::string_view needle) const;
    std::size_t count(std::string_view needle) const;

private:
    TempDir dir_;
};

}  // namespace qvx::testing
