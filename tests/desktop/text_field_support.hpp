#pragma once
// The GTK text field helper (another program the user types in) on the harness's display.
#include <memory>

#include "desktop_harness.hpp"
#include "x11_session.hpp"

namespace qvx::desktop_test {

inline std::unique_ptr<x11_test::TextField> open_text_field(DesktopHarness& harness) {
    return std::make_unique<x11_test::TextField>(
        [&harness](std::vector<std::string> argv, const std::string& log, std::optional<int> fd) {
            return harness.spawn(std::move(argv), log, fd);
        },
        [&harness](const std::string& pattern) -> std::optional<unsigned long> {
            auto id = harness.wait_for_window(pattern);
            if (!id) return std::nullopt;
            return std::stoul(*id);
        });
}

}  // namespace qvx::desktop_test
