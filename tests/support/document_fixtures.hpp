/*
 * Builds document files in memory and on disk so tests can read back text they know in advance.
 * The Office writers assemble the XML parts as strings and hand them to one shared zip writer,
 * which reports success as a bool; the PDF and the entity bomb are returned as strings for the
 * caller to write or alter. Text is put into the XML and PDF as given, so callers must pass
 * content that is already valid there, with characters such as & and < escaped for XML.
 */
#pragma once
// Small documents with known text, made by the tests: Word, Excel and PowerPoint
// archives written with libzip, a one-page PDF written by hand, and the damaged
// forms (a zip bomb by declared size, an XML entity bomb, a truncated PDF).
// The legacy .xls lives in tests/fixtures/documents (made by make_xls.py there).
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qvx::testing {

// QVX_SOURCE_DIR has to be defined by the build, so the path does not depend on the directory the
// tests run from.
inline std::filesystem::path fixture_documents_dir() {
    return std::filesystem::path(QVX_SOURCE_DIR) / "tests" / "fixtures" / "documents";
}

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Writes `entries` in order as a new archive and returns true only if libzip also closed it
// without error. An existing archive at `path` is replaced, not added to, because of ZIP_TRUNCATE.
inline bool write_zip(const std::filesystem::path& path, const ZipEntries& entries) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) return false;
    for (const auto& [name, content] : entries) {
        // libzip keeps the buffer until zip_close; the entries outlive it here.
        zip_source_t* source = zip_source_buffer(z, content.data(), content.size(), 0);
        // A successful zip_file_add hands the source to the archive; after a failure it still
        // belongs to the caller, so it is freed here. zip_discard then drops the archive without
        // writing it.
        if (!source || zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            zip_discard(z);
            return false;
        }
    }
    // libzip reads the buffers and writes the file only here, so a full disk or an unwritable
    // folder shows up in this result and not in the loop above.
    return zip_close(z) == 0;
}

// Each inner vector becomes one paragraph and each string in it one run. xml:space="preserve"
// keeps the blanks at the edges of a run, so {"Hello ", "world"} still reads "Hello world" when
// the runs are joined.
inline std::string docx_document(const std::vector<std::vector<std::string>>& paragraphs_of_runs) {
    std::string xml =
        R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
    for (const auto& runs : paragraphs_of_runs) {
        xml += "<w:p>";
        for (const auto& run : runs) xml += "<w:r><w:t xml:space=\"preserve\">" + run + "</w:t></w:r>";
        xml += "</w:p>";
    }
    return xml + "</w:body></w:document>";
}

// The content types part is an empty stub that declares nothing; the text is all in
// word/document.xml.
inline bool write_docx(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& paragraphs) {
    return write_zip(path, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", docx_document(paragraphs)}});
}

// Sheets "First" (2 × 2: text, number 3.50, number 42, shared text) and "Second" (1 × 3).
inline bool write_xlsx(const std::filesystem::path& path) {
    // Starts with a space because it is appended straight after a tag name, as in "<workbook" +
    // ns.
    const std::string ns = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
    // Cells with t="s" hold an index into sharedStrings.xml: A1 has 0, "north", and B2 has 1,
    // whose two runs "so" and "uth" must be joined to "south". The second sheet covers an inline
    // string, a boolean and an error value. Relationship rId9 points outside the archive, and no
    // sheet refers to it.
    return write_zip(path, {
        {"xl/workbook.xml", "<workbook" + ns + "><sheets><sheet name=\"First\" sheetId=\"1\" r:id=\"rId1\"/>"
                            "<sheet name=\"Second\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Target="worksheets/sheet2.xml"/>)"
         R"(<Relationship Id="rId9" Target="file:///etc/passwd" TargetMode="External"/></Relationships>)"},
        {"xl/sharedStrings.xml", "<sst" + ns + "><si><t>north</t></si><si><r><t>so</t></r><r><t>uth</t></r></si></sst>"},
        {"xl/worksheets/sheet1.xml", "<worksheet" + ns + "><sheetData>"
                                     "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>3.50</v></c></row>"
                                     "<row r=\"2\"><c r=\"A2\"><v>42</v></c><c r=\"B2\" t=\"s\"><v>1</v></c></row>"
                                     "</sheetData></worksheet>"},
        {"xl/worksheets/sheet2.xml", "<worksheet" + ns + "><sheetData><row r=\"1\">"
                                     "<c r=\"A1\" t=\"inlineStr\"><is><t>one</t></is></c><c r=\"B1\" t=\"b\"><v>1</v></c>"
                                     "<c r=\"C1\" t=\"e\"><v>#DIV/0!</v></c></row></sheetData></worksheet>"},
    });
}

// Writes one slide part per text, numbered from 1. The presentation part lists no slides, so their
// order is carried by the part names alone.
inline bool write_pptx(const std::filesystem::path& path, const std::vector<std::string>& slide_texts) {
    ZipEntries entries{{"ppt/presentation.xml", "<p:presentation/>"}};
    for (std::size_t i = 0; i < slide_texts.size(); ++i) {
        std::string xml =
            R"(<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody>)";
        // An empty text gives a slide without any paragraph, yet the slide keeps its number: {"a",
        // "", "c"} still writes slide1 to slide3.
        if (!slide_texts[i].empty()) xml += "<a:p><a:r><a:t>" + slide_texts[i] + "</a:t></a:r></a:p>";
        xml += "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
        entries.emplace_back("ppt/slides/slide" + std::to_string(i + 1) + ".xml", xml);
    }
    return write_zip(path, entries);
}

// One page showing `text` (ASCII, no parentheses or backslashes).
inline std::string pdf_bytes(const std::string& text) {
    const std::string content = "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET";
    // Object numbers follow from the position in this list (index 0 is object 1), and references
    // such as "4 0 R" rely on it, so a new object belongs at the end.
    const std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, so it points at the object's number.
        // The header is 9 bytes long, which puts object 1 at 9 and object 2 at 58.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // The count is one more than the number of objects because entry 0 is the head of the free
    // list: 5 objects give "0 6".
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        std::string number = std::to_string(offset);
        // A cross-reference entry must be exactly 20 bytes, so the offset is padded to ten digits
        // (58 becomes 0000000058) and the line ends in a space and a newline.
        pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Replaces the file's content. The temporary stream is closed at the end of the statement, so the
// bytes are handed over before the function returns; a failed open or write is not reported.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A .docx whose document.xml declares (and holds) 65 MiB of zeros, deflated to a few KiB.
inline bool write_zip_bomb_docx(const std::filesystem::path& path) {
    // Built once and kept for the life of the process; each call still copies it into the entries.
    static const std::string zeros(65u * 1024 * 1024, '\0');
    return write_zip(path, {{"word/document.xml", zeros}});
}

// Nine levels of entities, each naming the one below ten times: lol1 expands to 10 "lol", lol2 to
// 100, and lol9 to 10^9, about 3 GB of text from a short string. The plain "safe" run stands
// before the reference to lol9.
inline std::string xml_entity_bomb() {
    std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY lol \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        xml += "<!ENTITY lol" + std::to_string(i) + " \"";
        // Level 1 refers to the base entity "lol", which has no number; level i refers to level i
        // - 1.
        for (int k = 0; k < 10; ++k) xml += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
        xml += "\">";
    }
    return xml + "]><w:document><w:body><w:p><w:r><w:t>safe</w:t><w:t>&lol9;</w:t></w:r></w:p></w:body></w:document>";
}

}  // namespace qvx::testing
