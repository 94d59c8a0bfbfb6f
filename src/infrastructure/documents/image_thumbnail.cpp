/*
 * Turns picture files into RGBA pixels and pixels into PNG, and builds the small previews as data
 * URLs. A preview goes from thumbnail_of, which scales the picture to the box, through
 * encode_png_rgba to base64 text. Scaling and encoding first check the buffer against the stated
 * width and height, because the stb calls get a bare pointer and would read past a short buffer.
 */
#include "infrastructure/documents/image_thumbnail.hpp"

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/base64.hpp"

namespace qvx::infrastructure::documents {
namespace {

void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// The product is taken in 128 bits because it can pass 64: 2^31 by 2^31 pixels need 2^64 bytes,
// which would wrap to 0 and let an empty buffer through.
bool holds_pixels(std::string_view pixels, std::uint32_t width, std::uint32_t height) {
    const unsigned __int128 need = static_cast<unsigned __int128>(width) * 4u * height;
    return width > 0 && height > 0 && need <= pixels.size();
}

}  // namespace

std::optional<RgbaImage> decode_image_rgba(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    int w = 0, h = 0, channels = 0;
    // The final 4 makes stb deliver four channels whatever the file holds; channels only receives
    // the file's own count.
    stbi_uc* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                          &w, &h, &channels, 4);
    if (!data) return std::nullopt;
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    image.pixels.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(data);
    return image;
}

Result<std::string> encode_png_rgba(std::string_view pixels, std::uint32_t width, std::uint32_t height) {
    if (!holds_pixels(pixels, width, height)) return fail("pixel buffer shorter than the image");
    // The row stride, width * 4, is passed as an int, so width may be at most 536870911.
    if (width > INT_MAX / 4 || height > INT_MAX) return fail("image too large to encode");
    std::string png;
    const int ok = stbi_write_png_to_func(append_bytes, &png, static_cast<int>(width), static_cast<int>(height), 4,
                                          pixels.data(), static_cast<int>(width * 4));
    if (!ok || png.empty()) return fail("PNG encoding failed");
    return png;
}

std::optional<RgbaImage> thumbnail_of(const RgbaImage& image) {
    if (!holds_pixels(image.pixels, image.width, image.height)) return std::nullopt;
    // The smaller ratio keeps both sides in the box and the proportions intact: 1600 × 400 gives
    // min(0.5, 1) and becomes 800 × 200.
    const double scale = std::min(static_cast<double>(kThumbnailBoxWidth) / image.width,
                                  static_cast<double>(kThumbnailBoxHeight) / image.height);
    RgbaImage out;
    // A very flat picture could round to no height: 8000 × 4 scales by 0.1 to 0.4, which rounds to
    // 0 and is raised to 1.
    out.width = static_cast<std::uint32_t>(std::max(1.0, std::round(image.width * scale)));
    out.height = static_cast<std::uint32_t>(std::max(1.0, std::round(image.height * scale)));
    if (out.width == image.width && out.height == image.height) return image;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    // A stride of 0 tells stb that the rows are packed without padding, as RgbaImage holds them.
    if (!stbir_resize_uint8(reinterpret_cast<const unsigned char*>(image.pixels.data()), static_cast<int>(image.width),
                            static_cast<int>(image.height), 0, reinterpret_cast<unsigned char*>(out.pixels.data()),
                            static_cast<int>(out.width), static_cast<int>(out.height), 0, 4))
        return std::nullopt;
    return out;
}

std::optional<std::string> thumbnail_data_url(const RgbaImage& image) {
    auto thumb = thumbnail_of(image);
    if (!thumb) return std::nullopt;
    auto png = encode_png_rgba(thumb->pixels, thumb->width, thumb->height);
    if (!png) return std::nullopt;
    return std::string(kPngDataUrlPrefix) + base64_encode(*png);
}

}  // namespace qvx::infrastructure::documents
