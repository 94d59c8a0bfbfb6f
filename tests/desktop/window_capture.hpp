#pragma once
// Pictures of one X window as the screen shows it, read from the X server (XGetImage)
// and written as PNG. A WebDriver screenshot goes through the page's own painting and
// can stall on a window that is not composited; this reads what the server shows.
#include <cstdint>
#include <filesystem>
#include <string>

namespace qvx::desktop_test {

struct WindowPicture {
    int width = 0;
    int height = 0;
    int distinct_colours = 0;  // how many different pixels the picture holds (up to 4096 counted)
    std::uint64_t checksum = 0;  // of the pixels, to tell two pictures apart
};

// Captures `window` on `display` into `png`; throws std::runtime_error when it cannot.
WindowPicture capture_window_png(const std::string& display, unsigned long window, const std::filesystem::path& png);

}  // namespace qvx::desktop_test
