#pragma once
// Pictures of one X window as the screen shows it, read from the X server (XGetImage)
// and written as PNG. A WebDriver screenshot goes through the page's own painting and
// can stall on a window that is not composited; this reads what the server shows.
#include <chrono>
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

struct SettledPicture {
    WindowPicture picture;  // the last one taken
    bool settled = false;
};
// Captures `window` into `png` every `every` until two pictures in a row are the same and
// hold more than 8 colours (the page has painted, fonts and all), for at most `timeout`.
SettledPicture capture_settled_window_png(const std::string& display, unsigned long window,
                                          const std::filesystem::path& png, std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds every = std::chrono::milliseconds(300));

}  // namespace qvx::desktop_test
