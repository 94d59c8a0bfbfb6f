#pragma once
// The text of copied documents: Word, Excel and PowerPoint files (Office Open XML and
// the legacy binary workbook) and PDF. Archives are read in memory, entry by entry,
// by exact name: nothing is written to disk and no path inside a document is followed.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qvx::infrastructure::documents {

// Largest declared (uncompressed) size of one archive entry, and of all entries read
// from one archive. Checked before anything is inflated.
inline constexpr std::uint64_t kMaxArchiveEntryBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxArchiveTotalBytes = 192ull * 1024 * 1024;
// Largest legacy workbook file read (it is read whole, to be checked before freexl sees it).
inline constexpr std::uint64_t kMaxLegacyWorkbookBytes = 64ull * 1024 * 1024;
// Largest text taken from one document; a longer one fails. Workbooks are also held to
// kMaxWorkbookCells cells of used range (xls_dimensions.hpp).
inline constexpr std::size_t kMaxDocumentTextBytes = 16u * 1024 * 1024;

// .docx, .xlsx, .xls, .xlsm or .pptx by the lower-cased path; the first failure's text.
// A legacy workbook is read by freexl in a process of its own, after its sizes are checked.
Result<std::string> extract_file_text(const std::string& path);

// The text of the elements named `text_name`, gathered per element `paragraph_name`,
// paragraphs joined by `separator`. An XML error ends the reading silently.
std::string collect_xml_text(std::string_view xml, std::string_view paragraph_name, std::string_view text_name,
                             std::string_view separator);

// The text of all pages in page order, read by the PDF text module (pdf_text_entry.hpp),
// opened on first use. Without the module the failure begins with kPdfReaderMissing and says
// which file is missing where.
Result<std::string> extract_pdf_text(const std::string& bytes);
inline constexpr char kPdfReaderMissing[] = "The PDF text reader is not available";

}  // namespace qvx::infrastructure::documents
