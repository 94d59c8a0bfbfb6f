// The PDF text module: poppler reads the document from memory. Built as libqvx_pdf_text.so;
// its one entry is pdf_text_entry.hpp.
#include "infrastructure/documents/pdf_text_entry.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace qvx::infrastructure::documents {

namespace {

// Drops poppler's messages, which it would otherwise print itself.
void quiet_poppler(const std::string&, void*) {}

// The text of every page, or the failure's text in `error`.
bool read_pdf_pages(const char* bytes, std::size_t size, std::size_t max_text_bytes, std::string& out,
                    std::string& error) {
    // The message handler is one setting for the whole process, so it is installed once, even when
    // several threads make the first call together.
    static std::once_flag quiet;
    std::call_once(quiet, [] { poppler::set_debug_error_function(quiet_poppler, nullptr); });
    // Poppler takes the length as an int. It also reads from the caller's buffer without copying
    // it, so bytes must stay valid as long as doc lives.
    if (size > static_cast<std::size_t>(INT32_MAX)) return error = "PDF too large", false;
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes, static_cast<int>(size)));
    if (!doc) return error = "not a readable PDF document", false;
    // A document that needs a password still loads as a non-null object, so it has to be told
    // apart here, before its pages are asked for.
    if (doc->is_locked()) return error = "the PDF document is encrypted", false;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        // A page that cannot be created is left out along with its line break: if the second of
        // three fails, the result is the first, one break, then the third.
        if (!page) continue;
        const auto utf8 = page->text().to_utf8();
        if (i > 0) out += '\n';
        out.append(utf8.begin(), utf8.end());
        // Checked after each page, so out can exceed the limit by the last page added before the
        // reading fails; text of exactly the limit passes.
        if (out.size() > max_text_bytes) {
            error = "document text is larger than the limit of " + std::to_string(max_text_bytes) + " bytes";
            return false;
        }
    }
    return true;
}

}  // namespace

}  // namespace qvx::infrastructure::documents

extern "C" __attribute__((visibility("default"))) void qvx_pdf_text_v1(const char* bytes, std::size_t size,
                                                                      std::size_t max_text_bytes,
                                                                      const QvxPdfTextSink* sink) {
    if (!sink) return;
    try {
        // Both strings die when this block ends, so a sink that wants to keep the text must copy
        // it during the call.
        std::string text, error;
        if (qvx::infrastructure::documents::read_pdf_pages(bytes, size, max_text_bytes, text, error))
            sink->text(sink->context, text.data(), text.size());
        else
            sink->failed(sink->context, error.data(), error.size());
    } catch (const std::exception& e) {  // nothing thrown crosses the module's edge
        sink->failed(sink->context, e.what(), std::strlen(e.what()));
    }
}
