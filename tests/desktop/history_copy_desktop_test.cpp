// Copying from the History page in the real program: another program's long copy, kept only
// in part, goes back with a notice that says how much it holds; a copied picture goes back at
// its full size, not as the page's thumbnail. The clipboard is read with xclip.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_harness.hpp"
#include "page_driver.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kKeptChars = 20;

HarnessOptions history_options() {
    HarnessOptions options;
    options.prepare_home = [](const fs::path& home) {
        fs::create_directories(home / ".quorvalentix");
        json settings = {{"setup_wizard_dismissed", true},
                         {"history", {{"enabled", true}, {"clipboard_history_enabled", true}, {"full_text_max_chars", kKeptChars}}}};
        std::ofstream(home / ".quorvalentix" / "settings.json") << settings.dump(2);
    };
    return options;
}

// An RGB picture larger than the History's thumbnail, with a gradient so it does not shrink to nothing.
void write_gradient_png(const fs::path& path, int width, int height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            row[x * 3] = static_cast<png_byte>(x % 256);
            row[x * 3 + 1] = static_cast<png_byte>(y % 256);
            row[x * 3 + 2] = 128;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// Width and height from a PNG's header; {0, 0} when the bytes are no PNG.
std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 24) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3]));
    };
    return {be32(16), be32(20)};
}

class HistoryCopyDesktopTest : public DesktopTest {
protected:
    HistoryCopyDesktopTest() : DesktopTest(history_options()), page_(harness_) {}

    void xclip_copy(const fs::path& file, const std::string& target) {
        harness_.spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()}, "xclip.log");
    }

    std::string clipboard_as(const std::string& target) {
        const fs::path out = harness_.home() / "xclip.out";
        auto r = harness_.run_tool({"sh", "-c", "xclip -selection clipboard -o -t " + target + " > " + out.string() + " 2>/dev/null"});
        if (r.exit_code != 0) return {};
        std::ifstream in(out, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The id of the newest clipboard entry of the History, once there is one that `pred` accepts.
    std::string wait_for_entry(const std::function<bool(const json&)>& pred) {
        std::string id;
        wait_until(
            [&] {
                for (const auto& entry : harness_.invoke("get_history").value) {
                    if (entry.value("entry_type", "") == "clipboard" && pred(entry)) {
                        id = entry.value("id", "");
                        return true;
                    }
                }
                return false;
            },
            30s);
        return id;
    }

    void open_history_page() {
        ASSERT_TRUE(page_.click_when_ready(".window[data-ready='true'] #open-settings", 30s));
        ASSERT_TRUE(page_.click_when_ready("#nav-history", 30s));
        ASSERT_TRUE(page_.wait_for("#settings-page[data-page='history'] #history-list", 30s));
    }

    bool toast_shows(const std::string& text) {
        return page_.js("return [...document.querySelectorAll('.toast .message')].some(e => e.textContent.trim() === arguments[0]);",
                        json::array({text})) == true;
    }

    PageDriver page_;
};

TEST_F(HistoryCopyDesktopTest, ACutTextSaysWhatTheCopyHoldsAndAPictureGoesBackAtFullSize) {
    const std::string long_text = "0123456789abcdefghijklmnopqrstuvwxyz-and-more-than-the-history-keeps";
    const fs::path text_file = harness_.home() / "long.txt";
    std::ofstream(text_file, std::ios::binary) << long_text;
    xclip_copy(text_file, "UTF8_STRING");
    const std::string text_id = wait_for_entry([](const json& e) { return e.contains("output_cut_at"); });
    ASSERT_FALSE(text_id.empty()) << harness_.invoke("get_history").value.dump();

    const fs::path picture = harness_.home() / "picture.png";
    write_gradient_png(picture, 1600, 900);
    xclip_copy(picture, "image/png");
    const std::string image_id =
        wait_for_entry([](const json& e) { return !e.value("image_base64", std::string()).empty(); });
    ASSERT_FALSE(image_id.empty()) << harness_.diagnostics();

    open_history_page();
    ASSERT_TRUE(page_.click_when_ready("#history-copy-" + text_id, 30s)) << page_.text("#history-list");
    // The notice first: it goes away by itself after a few seconds.
    EXPECT_TRUE(wait_until([&] { return toast_shows("Copied — shortened to the first 20 characters"); }, 30s));
    EXPECT_TRUE(wait_until([&] { return clipboard_as("UTF8_STRING") == long_text.substr(0, kKeptChars); }, 30s))
        << clipboard_as("UTF8_STRING");

    // The page shows the thumbnail; the copy is the picture as it was copied.
    ASSERT_TRUE(page_.wait_for("#history-image-" + image_id));
    ASSERT_TRUE(page_.click_when_ready("#history-copy-image-" + image_id, 30s));
    EXPECT_TRUE(wait_until([&] { return toast_shows("Copied!"); }, 30s));
    EXPECT_TRUE(wait_until([&] { return png_size(clipboard_as("image/png")) == std::make_pair(1600u, 900u); }, 30s))
        << png_size(clipboard_as("image/png")).first;
}

}  // namespace
}  // namespace qvx::desktop_test
