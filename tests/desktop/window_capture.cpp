/*
 * Takes pictures of an X window by copying its rectangle from the root window, so whatever lies
 * over it on the screen is in the picture too. capture_window_png opens its own display
 * connection, converts the pixels to packed 8-bit RGB, counts colours, computes a checksum and
 * writes the PNG. capture_settled_window_png repeats that and compares checksums to tell when the
 * window has stopped changing.
 */
#include "window_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

namespace qvx::desktop_test {

namespace {

// Counts the zero bits below a colour mask: 0xFF0000 gives 16. The test for a zero mask keeps the
// loop from running for ever.
int shift_of(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Scales a channel of any width to 0..255. With mask 0xF800 the shift is 11 and the maximum 31, so
// a stored 16 becomes 16 * 255 / 31 = 131 and 31 becomes 255. A zero mask returns early, which
// also avoids dividing by zero.
unsigned channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    const unsigned long value = (pixel & mask) >> shift_of(mask);
    const unsigned long max = mask >> shift_of(mask);
    return static_cast<unsigned>(value * 255 / max);
}

// Xlib's default handler ends the process on a protocol error, such as a window that has just
// gone. With this one the failing call merely reports failure.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Expects rgb to hold height rows of width * 3 bytes, top row first and without padding.
void write_png(const std::filesystem::path& path, int width, int height, const std::vector<unsigned char>& rgb) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot write " + path.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng could not start");
    }
    // libpng reports an error by jumping back here, so the write struct is freed at this point and
    // the failure becomes an exception; the file closes as the stack unwinds.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed on " + path.string());
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(y) * width * 3));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

}  // namespace

WindowPicture capture_window_png(const std::string& display_name, unsigned long window,
                                 const std::filesystem::path& png_path) {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_name.c_str()), &XCloseDisplay);
    if (!display) throw std::runtime_error("cannot open display " + display_name);
    auto* previous = XSetErrorHandler(&ignore_errors);
    // The picture is read from the screen where the window lies: a window with an alpha
    // channel holds no picture of its own without a compositing manager.
    XWindowAttributes attributes{};
    const bool known = XGetWindowAttributes(display.get(), window, &attributes) != 0;
    int x = 0, y = 0;
    Window child = 0;
    const Window root = DefaultRootWindow(display.get());
    XImage* image = nullptr;
    // An unmapped window has nothing on the screen to read. The translation gives the window's
    // top-left corner in root coordinates, which XGetImage needs because it reads from the root.
    if (known && attributes.map_state == IsViewable &&
        XTranslateCoordinates(display.get(), window, root, 0, 0, &x, &y, &child)) {
        image = XGetImage(display.get(), root, x, y, static_cast<unsigned>(attributes.width),
                          static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    }
    // Waits for the server to handle everything sent so far, so that late errors still meet the
    // ignoring handler. The handler is shared by the whole process, hence the restore before
    // anything can throw.
    XSync(display.get(), False);
    XSetErrorHandler(previous);
    if (!image) throw std::runtime_error("cannot read the picture of window " + std::to_string(window));
    // XDestroyImage is a macro and has no address to pass as a deleter, so a lambda wraps it.
    std::unique_ptr<XImage, int (*)(XImage*)> held(image, [](XImage* i) { return XDestroyImage(i); });

    WindowPicture picture{image->width, image->height, 0};
    std::vector<unsigned char> rgb(static_cast<std::size_t>(image->width) * image->height * 3);
    std::unordered_set<unsigned> colours;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            unsigned char* out = &rgb[(static_cast<std::size_t>(y) * image->width + x) * 3];
            out[0] = static_cast<unsigned char>(channel(pixel, image->red_mask));
            out[1] = static_cast<unsigned char>(channel(pixel, image->green_mask));
            out[2] = static_cast<unsigned char>(channel(pixel, image->blue_mask));
            // The three bytes form one key, 0x12, 0x34, 0x56 giving 0x123456. Counting stops at
            // 4096 to bound the set on colourful pictures.
            if (colours.size() < 4096) colours.insert(out[0] << 16 | out[1] << 8 | out[2]);
        }
    }
    picture.distinct_colours = static_cast<int>(colours.size());
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    // The multiplication is meant to wrap at 64 bits.
    for (unsigned char byte : rgb) hash = (hash ^ byte) * 1099511628211ull;
    picture.checksum = hash;
    write_png(png_path, picture.width, picture.height, rgb);
    return picture;
}

SettledPicture capture_settled_window_png(const std::string& display, unsigned long window,
                                          const std::filesystem::path& png, std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    SettledPicture result;
    while (true) {
        // In the first round this is the default picture with checksum 0, so settling normally
        // takes at least two captures.
        const WindowPicture last = result.picture;
        result.picture = capture_window_png(display, window, png);
        // A window not yet painted is also unchanging; asking for more than 8 colours keeps a
        // blank one from passing as settled.
        if (result.picture.checksum == last.checksum && result.picture.distinct_colours > 8) {
            result.settled = true;
            return result;
        }
        // Tested after a capture, so even a zero timeout yields one picture, returned with settled
        // false. The PNG is rewritten each round and matches the picture returned; an exception
        // from a capture ends the wait.
        if (std::chrono::steady_clock::now() >= deadline) return result;
        std::this_thread::sleep_for(every);
    }
}

}  // namespace qvx::desktop_test
