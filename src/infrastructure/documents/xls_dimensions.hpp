#pragma once
// The sizing check of a legacy binary workbook (.xls) before freexl reads it.
//
// freexl gives every sheet a cell table of 16 bytes a cell, sized from the sheet's
// dimension record (up to 256 MiB a sheet), and a second dimension record in one sheet
// leaves the first table behind: a few KiB of file could take gigabytes. The compound
// file is walked here, strictly, and the workbook stream's records are checked first.
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace qvx::infrastructure::documents {

// Cells of all the used ranges a workbook declares, empty cells included.
inline constexpr std::uint64_t kMaxWorkbookCells = 4'000'000;

// Fails unless the bytes are a compound file whose directory entries' names fit their
// field and whose every "Workbook" or "Book" stream is readable, declares at most one
// dimension record per worksheet (and none outside one), at most as many as it names
// sheets, and at most kMaxWorkbookCells cells in all.
Result<void> check_xls_dimensions(std::string_view file);

}  // namespace qvx::infrastructure::documents
