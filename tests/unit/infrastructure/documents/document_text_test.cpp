// The text of copied documents and files: Word, Excel (new and legacy), PowerPoint
// and PDF fixtures with known text, the readers' limits and fall-throughs, and the
// damaged forms (broken archive, zip bomb, XML bomb, truncated PDF).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "infrastructure/clipboard/clipboard_files.hpp"
#include "infrastructure/documents/document_text.hpp"
#include "support/document_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::documents {
namespace {

namespace fs = std::filesystem;
using qvx::testing::TempDir;

class DocumentTextTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return (dir.path() / name).string(); }
    TempDir dir;
};

TEST_F(DocumentTextTest, EachFormatGivesItsTextInTheDocumentsOrder) {
    ASSERT_TRUE(qvx::testing::write_docx(at("memo.docx"), {{"A"}, {}, {"B", "-", "C"}}));
    ASSERT_TRUE(qvx::testing::write_xlsx(at("book.XLSX")));
    std::vector<std::string> slides;
    for (int i = 1; i <= 12; ++i) slides.push_back("s" + std::to_string(i));
    slides[3] = "";  // an empty slide is left out
    ASSERT_TRUE(qvx::testing::write_pptx(at("deck.pptx"), slides));
    fs::copy_file(qvx::testing::fixture_documents_dir() / "sample.xls", at("legacy.xls"));

    struct Case {
        std::string file;
        std::string text;
    };
    const std::vector<Case> cases{
        {"memo.docx", "A\n\nB-C"},
        // The extension is matched case-blind to pick the reader, exactly by the workbook reader.
        {"book.XLSX", "north\t3.5\n42\tsouth\none\ttrue\t#DIV/0!\n"},
        {"legacy.xls", "north\t3.5\n42\tsouth\none\ttwo\t0.25\n"},
        {"deck.pptx", "s1\ns10\ns11\ns12\ns2\ns3\ns5\ns6\ns7\ns8\ns9"},
    };
    for (const auto& c : cases) {
        auto text = extract_file_text(at(c.file));
        ASSERT_TRUE(text) << c.file << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.file;
    }
    auto pdf = extract_pdf_text(qvx::testing::pdf_bytes("Hello PDF"));
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_NE(pdf->find("Hello PDF"), std::string::npos) << *pdf;
}

TEST_F(DocumentTextTest, DamagedAndUnsupportedFilesFailWithTheirTexts) {
    qvx::testing::write_bytes(at("fake.docx"), "this is not an archive");
    qvx::testing::write_bytes(at("fake.pptx"), "PK\x03\x04 broken");
    ASSERT_TRUE(qvx::testing::write_zip(at("empty.docx"), {{"other.xml", "<x/>"}}));
    ASSERT_TRUE(qvx::testing::write_zip_bomb_docx(at("bomb.docx")));
    qvx::testing::write_bytes(at("table.xlsb"), "x");
    qvx::testing::write_bytes(at("table.xlsx"), "not a workbook");

    const std::vector<std::pair<std::string, std::string>> cases{
        {"fake.docx", "Failed to read DOCX ZIP: "},
        {"fake.pptx", "Failed to read PPTX ZIP: "},
        {"missing.docx", "Failed to open DOCX: "},
        {"empty.docx", "Missing word/document.xml: "},
        {"bomb.docx", "Failed to read document.xml: entry of 68157440 bytes is larger than the limit"},
        {"table.xlsb", "Unsupported office format: " + at("table.xlsb")},
        {"table.xlsx", "Failed to open spreadsheet: "},
    };
    for (const auto& [file, prefix] : cases) {
        auto text = extract_file_text(at(file));
        ASSERT_FALSE(text) << file;
        EXPECT_EQ(text.error().rfind(prefix, 0), 0u) << file << ": " << text.error();
    }

    // The entity bomb is read without expanding its entities.
    EXPECT_EQ(collect_xml_text(qvx::testing::xml_entity_bomb(), "w:p", "w:t", "\n\n"), "safe");
    // An XML error ends the reading with what was gathered up to it.
    EXPECT_EQ(collect_xml_text("<w:p><w:t>one</w:t></w:p><w:p><w:t>two</w:t></w:x><w:p><w:t>never</w:t>", "w:p",
                               "w:t", "|"),
              "one|two");
    // Predefined entities and character references are read; any other leaves its text out.
    EXPECT_EQ(collect_xml_text("<w:p><w:t>a&amp;b&#233;&#x41;</w:t><w:t>&custom;</w:t></w:p>", "w:p", "w:t", "|"),
              "a&b\xC3\xA9" "A");

    std::string pdf = qvx::testing::pdf_bytes("Hello PDF");
    qvx::testing::write_bytes(at("cut.pdf"), pdf.substr(0, pdf.size() / 3));
    EXPECT_EQ(clipboard::pdf_file_text(at("cut.pdf")), std::nullopt);
    EXPECT_FALSE(extract_pdf_text("%PDF-1.4\n1 0 obj <<"));
}

// One sheet, with the shared strings given.
bool write_one_sheet_xlsx(const std::string& path, const std::string& cells, const std::string& shared = "<sst/>") {
    return qvx::testing::write_zip(
        path, {{"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
               {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Target="worksheets/s.xml"/></Relationships>)"},
               {"xl/sharedStrings.xml", shared},
               {"xl/worksheets/s.xml", "<worksheet><sheetData><row>" + cells + "</row></sheetData></worksheet>"}});
}

TEST_F(DocumentTextTest, WorkbooksAreHeldToTheirCellAndTextLimits) {
    // The legacy fixture with its first sheet's dimension record (BIFF8: type 0x0200, 14 bytes) altered.
    std::string xls;
    {
        std::ifstream in(qvx::testing::fixture_documents_dir() / "sample.xls", std::ios::binary);
        xls.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t dimension = xls.find(std::string("\x00\x02\x0e\x00", 4));
    ASSERT_NE(dimension, std::string::npos);
    auto altered = [&](std::size_t at, std::string_view bytes) { return std::string(xls).replace(at, bytes.size(), bytes); };
    struct Case {
        std::string file;
        std::string bytes;
        std::string message;
    };
    const std::vector<Case> cases{
        // 5,000,000 rows of 2 columns: freexl would fill a 160 MB table for it.
        {"tall.xls", altered(dimension + 8, std::string("\x40\x4b\x4c\x00", 4)),
         "Cannot read workbook: workbook of more than 4000000 cells"},
        // The string cell after it made a second dimension record: freexl would leak the first table.
        {"twice.xls", altered(dimension + 18, std::string("\x00\x02", 2)),
         "Cannot read workbook: worksheet with two dimension records"},
        {"cut.xls", xls.substr(0, 3000), "Cannot read workbook: stream larger than the file"},
        // The "Workbook" entry's name length (directory sector 1, entry 1, byte 65) made 16402:
        // freexl would convert that many bytes from its 64-byte name buffer.
        {"name.xls", altered(1024 + 128 + 65, "\x40"), "Cannot read workbook: directory entry name of 16402 bytes"},
    };
    for (const auto& c : cases) {
        qvx::testing::write_bytes(at(c.file), c.bytes);
        auto text = extract_file_text(at(c.file));
        ASSERT_FALSE(text) << c.file;
        EXPECT_EQ(text.error(), "Failed to open spreadsheet: " + c.message) << c.file;
    }

    // Two cells far apart span 52 million empty ones; one long shared string, repeated, passes the text limit.
    ASSERT_TRUE(write_one_sheet_xlsx(at("far.xlsx"), R"(<c r="A1"><v>1</v></c><c r="Z2000000"><v>2</v></c>)"));
    std::string repeated;
    for (int row = 1; row <= 17; ++row) repeated += "<c r=\"A" + std::to_string(row) + "\" t=\"s\"><v>0</v></c>";
    ASSERT_TRUE(write_one_sheet_xlsx(at("long.xlsx"), repeated, "<sst><si><t>" + std::string(1 << 20, 'x') + "</t></si></sst>"));
    EXPECT_EQ(extract_file_text(at("far.xlsx")).error(),
              "Failed to open spreadsheet: workbook is larger than the limit of 4000000 cells");
    EXPECT_EQ(extract_file_text(at("long.xlsx")).error(),
              "Failed to open spreadsheet: document text is larger than the limit of 16777216 bytes");
}

TEST_F(DocumentTextTest, FileReadersKeepTheirLimitsAndFallThrough) {
    qvx::testing::write_bytes(at("NOTES.TXT"), "  leading spaces stay\n");
    qvx::testing::write_bytes(at("blank.md"), " \n\t\n");
    qvx::testing::write_bytes(at("bad.txt"), "\xff\xfe not utf-8");
    {
        std::ofstream big(at("big.log"), std::ios::binary);
        big.seekp(6 * 1024 * 1024);
        big << 'x';
    }
    {
        std::ofstream big(at("big.docx"), std::ios::binary);
        big.seekp(clipboard::kMaxOfficeFileBytes + 1);
        big << 'x';
    }
    EXPECT_EQ(clipboard::text_file_content(at("NOTES.TXT")), "  leading spaces stay\n");
    EXPECT_EQ(clipboard::text_file_content(at("blank.md")), std::nullopt);
    EXPECT_EQ(clipboard::text_file_content(at("bad.txt")), std::nullopt);
    EXPECT_EQ(clipboard::text_file_content(at("big.log")), std::nullopt);
    EXPECT_EQ(clipboard::office_file_text(at("big.docx")), std::nullopt);

    EXPECT_EQ(clipboard::first_path_with_extension({"/a/x.bin", "/a/NOTES.TXT", "/a/b.txt"}, clipboard::text_extensions()), "/a/NOTES.TXT");

    const std::vector<std::string> files{"/home/u/report.pdf", "/home/u/notes.txt"};
    EXPECT_TRUE(clipboard::text_names_only_files("/home/u/report.pdf\nfile:///home/u/notes.txt\n", files));
    EXPECT_TRUE(clipboard::text_names_only_files(" report.pdf \r\n", files));
    EXPECT_FALSE(clipboard::text_names_only_files("/home/u/report.pdf\nsomething else", files));
    EXPECT_FALSE(clipboard::text_names_only_files("\n \n", files));
    EXPECT_FALSE(clipboard::text_names_only_files("report.pdf", {}));
}

}  // namespace
}  // namespace qvx::infrastructure::documents
