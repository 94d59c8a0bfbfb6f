#pragma once
// The one entry of the PDF text module (libqvx_pdf_text.so, built from pdf_text_module.cpp,
// the only unit that uses poppler). The program opens the module on first use
// (core/modules.hpp), so poppler is not loaded at start.
#include <cstddef>

extern "C" {

// Exactly one of the two is called, before the entry returns.
struct QvxPdfTextSink {
    void* context;
    void (*text)(void* context, const char* text, std::size_t size);
    void (*failed)(void* context, const char* text, std::size_t size);
};

// The text of all pages of the PDF in `bytes`, in page order, pages joined by a line break;
// it fails once the text passes `max_text_bytes`.
using QvxPdfText = void (*)(const char* bytes, std::size_t size, std::size_t max_text_bytes,
                            const QvxPdfTextSink* sink);
void qvx_pdf_text_v1(const char* bytes, std::size_t size, std::size_t max_text_bytes, const QvxPdfTextSink* sink);
}

namespace qvx::infrastructure::documents {
inline constexpr char kPdfTextModule[] = "libqvx_pdf_text.so";
inline constexpr char kPdfTextEntry[] = "qvx_pdf_text_v1";
}  // namespace qvx::infrastructure::documents
