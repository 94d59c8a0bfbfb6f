#pragma once
// Decoding pictures to RGBA, the clipboard previews' thumbnails and PNG encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qvx::infrastructure::documents {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string pixels;  // width × height × 4 bytes
};

inline constexpr std::uint32_t kThumbnailBoxWidth = 800;
inline constexpr std::uint32_t kThumbnailBoxHeight = 400;

// Any format the decoder recognises from the content (PNG, JPEG, GIF, BMP, …).
std::optional<RgbaImage> decode_image_rgba(std::string_view bytes);
// 8-bit RGBA PNG; fails when the buffer is shorter than width × 4 × height.
Result<std::string> encode_png_rgba(std::string_view pixels, std::uint32_t width, std::uint32_t height);
// Scaled by min(800 / w, 400 / h) (so small pictures grow), each side at least 1.
std::optional<RgbaImage> thumbnail_of(const RgbaImage& image);
// "data:image/png;base64,…" of the thumbnail; none when the buffer is short or encoding fails.
std::optional<std::string> thumbnail_data_url(const RgbaImage& image);

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

}  // namespace qvx::infrastructure::documents
