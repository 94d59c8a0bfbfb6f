// Copied documents as the clipboard's file readers take them. The first byte picks the
// form: a whole .docx, .xlsx, .xls or .pptx file or PDF as given; an Office archive
// built here from NUL-separated entry names and contents (so the XML inside is what
// varies); one XML part read for its text; or a legacy workbook's sizing check alone
// (the whole .xls reader runs freexl in a child process, which is slow to fuzz).
#include <zip.h>

#include <cstdlib>
#include <map>
#include <string>

#include "fuzz_support.hpp"
#include "infrastructure/documents/document_text.hpp"
#include "infrastructure/locale/utf8.hpp"
#include "infrastructure/documents/xls_dimensions.hpp"

namespace fuzz_documents {

using namespace qvx::infrastructure;

const std::filesystem::path& document_path(const char* extension) {
    static std::map<std::string, std::filesystem::path> paths;
    auto& path = paths[extension];
    if (path.empty()) path = qvx::fuzz::scratch_dir() / (std::string("document.") + extension);
    return path;
}

void check(const qvx::Result<std::string>& text) {
    if (!text && text.error().empty()) std::abort();
}

// Entries "name\0content\0name\0content…", stored uncompressed; the entries it holds.
std::map<std::string, std::string> write_archive(const std::filesystem::path& path, std::string_view input) {
    std::map<std::string, std::string> entries;
    while (!input.empty() && entries.size() < 32) {
        auto name = qvx::fuzz::split_at_nul(input);
        auto content = qvx::fuzz::split_at_nul(name.second);
        if (!name.first.empty()) entries[std::string(name.first)] = std::string(content.first);
        input = content.second;
    }
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) std::abort();
    for (auto it = entries.begin(); it != entries.end();) {
        zip_source_t* source = zip_source_buffer(z, it->second.data(), it->second.size(), 0);
        const zip_int64_t index = source ? zip_file_add(z, it->first.c_str(), source, ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            zip_source_free(source);
            it = entries.erase(it);  // a name the archive cannot hold
            continue;
        }
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        ++it;
    }
    if (zip_close(z) != 0) {
        zip_discard(z);
        std::filesystem::remove(path);
        entries.clear();
    }
    return entries;
}

}  // namespace fuzz_documents

QVX_FUZZ_TARGET(documents) {
    if (size == 0) return 0;
    const auto rest = qvx::fuzz::as_text(data + 1, size - 1);
    static const char* const kExtensions[] = {"docx", "xlsx", "xls", "pptx"};
    switch (data[0] % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
            const auto& path = document_path(kExtensions[data[0] % 10]);
            qvx::fuzz::write_file(path, rest);
            check(documents::extract_file_text(path.string()));
            break;
        }
        case 4: check(documents::extract_pdf_text(std::string(rest))); break;
        case 5:
        case 6:
        case 7: {
            const char* extension = kExtensions[data[0] % 10 == 5 ? 0 : data[0] % 10 == 6 ? 1 : 3];
            const auto& path = document_path(extension);
            const auto entries = write_archive(path, rest);
            auto text = documents::extract_file_text(path.string());
            check(text);
            // A Word document's text is its document part's, read out of the archive unchanged.
            if (auto part = entries.find("word/document.xml"); data[0] % 10 == 5 && part != entries.end() &&
                                                               qvx::infrastructure::locale::is_valid_utf8(part->second)) {
                if (!text || *text != documents::collect_xml_text(part->second, "w:p", "w:t", "\n\n")) std::abort();
            }
            break;
        }
        case 8: (void)documents::collect_xml_text(rest, "w:p", "w:t", "\n\n"); break;
        default:
            if (auto checked = documents::check_xls_dimensions(rest); !checked && checked.error().empty()) std::abort();
            break;
    }
    return 0;
}
