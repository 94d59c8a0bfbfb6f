/*
 * Turns an encoded clipboard image into base64 PNG text. The bytes are decoded to four-channel
 * pixels, shrunk when a side exceeds kMaxImageSide, written as PNG into a string and then encoded.
 * A failure to decode, resize or write gives an empty optional. The decoded pixels are owned by
 * hand, so each return after a successful decode has to free them first.
 */
#include <algorithm>
#include <cmath>

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include "application/pipeline/text_pipeline.hpp"
#include "infrastructure/maintenance/crypto_text.hpp"

namespace qvx::application::pipeline {

namespace {

void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string base64(const std::string& bytes) { return infrastructure::maintenance::base64_encode(bytes); }

}  // namespace

std::optional<std::string> encode_image_png_base64(const delivery::ClipboardImage& image) {
    // The decoder takes the length as int, so a larger size must be refused before the cast.
    if (image.encoded.empty() || image.encoded.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(image.encoded.data()),
                                            static_cast<int>(image.encoded.size()), &width, &height, &channels, 4);
    if (!pixels || width <= 0 || height <= 0) {
        if (pixels) stbi_image_free(pixels);
        return std::nullopt;
    }
    std::vector<unsigned char> scaled;
    const unsigned char* out_pixels = pixels;
    int out_w = width, out_h = height;
    if (width > kMaxImageSide || height > kMaxImageSide) {
        // The smaller ratio makes both sides fit. With a limit of 1000, 4000 by 1 gives 0.25; the
        // height then rounds to 0 and is raised to 1.
        const double ratio = std::min(static_cast<double>(kMaxImageSide) / width,
                                      static_cast<double>(kMaxImageSide) / height);
        out_w = std::max(1, static_cast<int>(std::lround(width * ratio)));
        out_h = std::max(1, static_cast<int>(std::lround(height * ratio)));
        scaled.resize(static_cast<std::size_t>(out_w) * static_cast<std::size_t>(out_h) * 4);
        if (!stbir_resize_uint8(pixels, width, height, 0, scaled.data(), out_w, out_h, 0, 4)) {
            stbi_image_free(pixels);
            return std::nullopt;
        }
        out_pixels = scaled.data();
    }
    std::string png;
    const int ok = stbi_write_png_to_func(append_bytes, &png, out_w, out_h, 4, out_pixels, out_w * 4);
    // out_pixels may still point at this buffer, so it is freed only after the PNG is written.
    stbi_image_free(pixels);
    if (!ok || png.empty()) return std::nullopt;
    return base64(png);
}

}  // namespace qvx::application::pipeline
