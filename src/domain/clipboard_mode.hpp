/*
 * Ties each clipboard mode to its text name, for the generic enum code and for the two conversion
 * functions.
 */
#pragma once
#include <array>
#include <string_view>

#include "core/result.hpp"
#include "domain/enum_names.hpp"

namespace qvx::domain {

// The order must match kClipboardModeNames: MergeSwapped has the value 3, and the name at index 3
// is merge_swapped.
enum class ClipboardMode { Include, IncludeSwapped, Merge, MergeSwapped, Exclude, Forward };

inline constexpr std::array<std::string_view, 6> kClipboardModeNames{
    "include", "include_swapped", "merge", "merge_swapped", "exclude", "forward"};

template <>
struct EnumNames<ClipboardMode> {
    static constexpr const std::array<std::string_view, 6>& names = kClipboardModeNames;
};

std::string_view clipboard_mode_name(ClipboardMode mode);
Result<ClipboardMode> clipboard_mode_from_text(std::string_view text);

}  // namespace qvx::domain
