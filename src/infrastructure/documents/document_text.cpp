/*
 * Turns Word, PowerPoint, Excel and PDF documents into plain text. Office files are told apart by
 * the ending of their path; the XML formats are unpacked from their ZIP archive and walked as XML,
 * legacy workbooks are read by a child process that answers over a pipe, and PDF bytes go to a
 * function looked up in a separate module. Workbook cells are laid out as lines with tabs between
 * columns. Limits on bytes, cells and text are tested along the way, and passing one gives an
 * error, not a shortened text.
 */
#include "infrastructure/documents/document_text.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <freexl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <vector>

#include "infrastructure/locale/utf8.hpp"
#include "infrastructure/documents/xls_dimensions.hpp"
#include "infrastructure/documents/pdf_text_entry.hpp"
#include "core/modules.hpp"

namespace qvx::infrastructure::documents {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ---- ZIP archives ----

struct ZipCloser {
    // zip_discard closes without writing anything back, which fits an archive opened read-only.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Owns the libzip handle and a budget for the whole archive. total_ adds up the declared sizes of
// the entries read, so many parts that each pass the entry limit are still stopped together.
class Archive {
public:
    static Result<Archive> open(const std::string& path) {
        int error = 0;
        zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
        if (!z) {
            zip_error_t ze;
            // A failed open leaves no handle to ask, so the code is turned into text through a
            // temporary error object, which is released once the text is copied.
            zip_error_init_with_code(&ze, error);
            std::string text = zip_error_strerror(&ze);
            zip_error_fini(&ze);
            return fail(text);
        }
        return Archive(ZipPtr(z));
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
        for (zip_int64_t i = 0; i < n; ++i)
            if (const char* name = zip_get_name(zip_.get(), static_cast<zip_uint64_t>(i), 0)) out.emplace_back(name);
        return out;
    }

    bool has(const std::string& name) const { return zip_name_locate(zip_.get(), name.c_str(), 0) >= 0; }

    // The entry's bytes; refused by its declared size before it is inflated.
    Result<std::string> read(const std::string& name) {
        const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
        if (index < 0) return fail("file not found in archive");
        zip_stat_t st;
        zip_stat_init(&st);
        // libzip marks which fields it filled in; without the size flag st.size means nothing and
        // the limits below could not be applied.
        if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            return fail(zip_strerror(zip_.get()));
        if (st.size > kMaxArchiveEntryBytes)
            return fail("entry of " + std::to_string(st.size) + " bytes is larger than the limit of " +
                        std::to_string(kMaxArchiveEntryBytes) + " bytes");
        if (total_ + st.size > kMaxArchiveTotalBytes)
            return fail("archive content is larger than the limit of " + std::to_string(kMaxArchiveTotalBytes) +
                        " bytes");
        // Counted before inflating, so an entry that fails later, or is read twice, uses up the
        // budget as well.
        total_ += st.size;
        zip_file_t* file = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0);
        if (!file) return fail(zip_strerror(zip_.get()));
        std::string bytes(static_cast<std::size_t>(st.size), '\0');
        std::size_t got = 0;
        // zip_fread may deliver less than asked. An early end leaves got short, which the size
        // comparison below turns into an error.
        while (got < bytes.size()) {
            const zip_int64_t n = zip_fread(file, bytes.data() + got, bytes.size() - got);
            if (n < 0) {
                // The message belongs to the open entry, so it is copied before the entry is
                // closed.
                std::string text = zip_error_strerror(zip_file_get_error(file));
                zip_fclose(file);
                return fail(text);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        char extra = 0;
        const bool longer = zip_fread(file, &extra, 1) > 0;  // an entry that inflates past its declared size
        zip_fclose(file);
        if (got != bytes.size() || longer) return fail("entry size does not match its header");
        return bytes;
    }

private:
    explicit Archive(ZipPtr zip) : zip_(std::move(zip)) {}
    ZipPtr zip_;
    std::uint64_t total_ = 0;
};

// Hands a failure through unchanged, so it can wrap read() and the caller tests one result.
Result<std::string> utf8_text(Result<std::string> bytes) {
    if (!bytes) return bytes;
    if (!locale::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

Result<void> check_text_size(const std::string& text) {
    if (text.size() > kMaxDocumentTextBytes)
        return fail("document text is larger than the limit of " + std::to_string(kMaxDocumentTextBytes) + " bytes");
    return ok();
}

Result<void> check_workbook_cells(std::uint64_t cells) {
    if (cells > kMaxWorkbookCells)
        return fail("workbook is larger than the limit of " + std::to_string(kMaxWorkbookCells) + " cells");
    return ok();
}

// Opened just to obtain the system's reason, such as a missing file, before libzip is asked.
Result<void> check_readable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::string(std::strerror(errno)));
    return ok();
}

// ---- Word ----

Result<std::string> docx_text(const std::string& path) {
    if (auto readable = check_readable(path); !readable) return fail("Failed to open DOCX: " + readable.error());
    auto archive = Archive::open(path);
    if (!archive) return fail("Failed to read DOCX ZIP: " + archive.error());
    if (!archive->has("word/document.xml")) return fail("Missing word/document.xml: file not found in archive");
    auto xml = utf8_text(archive->read("word/document.xml"));
    if (!xml) return fail("Failed to read document.xml: " + xml.error());
    // Paragraphs "A" and "B" come out with an empty line between them; paragraphs without text add
    // nothing.
    std::string text = collect_xml_text(*xml, "w:p", "w:t", "\n\n");
    if (auto size = check_text_size(text); !size) return fail(size.error());
    return text;
}

// ---- PowerPoint ----

Result<std::string> pptx_text(const std::string& path) {
    if (auto readable = check_readable(path); !readable) return fail("Failed to open PPTX: " + readable.error());
    auto archive = Archive::open(path);
    if (!archive) return fail("Failed to read PPTX ZIP: " + archive.error());
    std::vector<std::string> slides;
    for (auto& name : archive->names())
        if (name.size() >= 16 && name.rfind("ppt/slides/slide", 0) == 0 && ends_with(name, ".xml"))
            slides.push_back(std::move(name));
    std::sort(slides.begin(), slides.end());
    std::string out;
    bool first = true;
    for (const auto& name : slides) {
        auto bytes = archive->read(name);
        if (!bytes) return fail("Failed to read " + name + ": " + bytes.error());
        auto xml = utf8_text(std::move(bytes));
        if (!xml) return fail("Failed to read slide XML: " + xml.error());
        std::string text = collect_xml_text(*xml, "a:p", "a:t", "\n");
        // A slide without text adds no line, and the separator goes in only after a slide that had
        // some.
        if (text.empty()) continue;
        if (!first) out += '\n';
        out += text;
        first = false;
        if (auto size = check_text_size(out); !size) return fail(size.error());
    }
    return out;
}

// ---- workbooks ----

// Shortest decimal that reads back to the same number, no exponent, no ".0".
std::string number_text(double value) {
    if (std::isnan(value) || std::isinf(value)) return value != value ? "NaN" : (value > 0 ? "inf" : "-inf");
    // The largest double takes 309 digits in fixed form and the smallest 326 characters, so the
    // buffer is wide enough. 3.0 gives "3" and 0.1 gives "0.1".
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(value);
    return std::string(buf, end);
}

using Rows = std::map<std::uint32_t, std::map<std::uint32_t, std::string>>;

// Every row of the used range as one line: cells joined by a tab, then a line feed.
// `used_cells` counts the workbook's used-range cells so far.
Result<void> append_used_range(const Rows& rows, std::string& out, std::uint64_t& used_cells) {
    if (rows.empty()) return ok();
    // The maps are sorted, so the first and last row can be read off their ends, but the column
    // range has to be sought across the rows.
    std::uint32_t min_col = UINT32_MAX, max_col = 0;
    for (const auto& [r, cells] : rows)
        for (const auto& [c, text] : cells) min_col = std::min(min_col, c), max_col = std::max(max_col, c);
    // Cells B2 and D5 alone span rows 1 to 4 and columns 1 to 3: 12 cells are counted and four
    // lines written, each with two tabs.
    const std::uint32_t first_row = rows.begin()->first, last_row = rows.rbegin()->first;
    // Two cells far apart span a range of empty cells that each take a tab.
    used_cells += std::uint64_t{last_row - first_row + 1} * (max_col - min_col + 1);
    // Has to come before the loops, so that a huge, nearly empty range is refused before its tabs
    // are written.
    if (auto within = check_workbook_cells(used_cells); !within) return within;
    for (std::uint32_t r = first_row;; ++r) {
        auto row = rows.find(r);
        for (std::uint32_t c = min_col;; ++c) {
            if (c > min_col) out += '\t';
            if (row != rows.end())
                if (auto cell = row->second.find(c); cell != row->second.end()) out += cell->second;
            if (c == max_col) break;
        }
        out += '\n';
        if (auto size = check_text_size(out); !size) return size;
        if (r == last_row) break;
    }
    return ok();
}

struct FreexlCloser {
    void operator()(const void* h) const { freexl_close(const_cast<void*>(h)); }
};

// The whole file, refused past `limit` bytes.
Result<std::string> read_limited(const std::string& path, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::string(std::strerror(errno)));
    std::string bytes;
    char buffer[65536];
    // The last block is usually short, which makes read() fail although gcount() still holds its
    // bytes. A file of 70000 bytes arrives as 65536 and then 4464.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > limit) return fail("file is larger than the limit of " + std::to_string(limit) + " bytes");
    }
    return bytes;
}

// Runs in the reader process, so its error texts travel back over the pipe as the reply.
Result<std::string> freexl_text(const std::string& path) {
    const void* raw = nullptr;
    if (freexl_open(path.c_str(), &raw) != FREEXL_OK || !raw) {
        // Nothing owns the handle until the unique_ptr below takes it, so one left by a failed
        // open is closed by hand.
        if (raw) freexl_close(const_cast<void*>(raw));
        return fail("Cannot detect file format");
    }
    std::unique_ptr<const void, FreexlCloser> handle(raw);
    unsigned int sheets = 0;
    if (freexl_get_info(raw, FREEXL_BIFF_SHEET_COUNT, &sheets) != FREEXL_OK) return fail("Cannot read workbook");
    std::string out;
    std::uint64_t cells = 0;
    for (unsigned short s = 0; s < sheets; ++s) {
        // A sheet that cannot be selected or measured is passed over and the remaining sheets are
        // still read.
        if (freexl_select_active_worksheet(raw, s) != FREEXL_OK) continue;
        unsigned int rows = 0;
        unsigned short cols = 0;
        if (freexl_worksheet_dimensions(raw, &rows, &cols) != FREEXL_OK) continue;
        // The count runs over the sheets together and is tested before the sheet's cells are read.
        cells += std::uint64_t{rows} * cols;
        if (auto within = check_workbook_cells(cells); !within) return fail(within.error());
        // The sheet's dimensions are its used range, empty cells included.
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < cols; ++c) {
                if (c > 0) out += '\t';
                FreeXL_CellValue v;
                // The tab is already written, so an unreadable cell stays an empty column and the
                // cells after it keep their place.
                if (freexl_get_cell_value(raw, r, c, &v) != FREEXL_OK) continue;
                switch (v.type) {
                    case FREEXL_CELL_INT: out += std::to_string(v.value.int_value); break;
                    case FREEXL_CELL_DOUBLE: out += number_text(v.value.double_value); break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME:
                        if (v.value.text_value) out += v.value.text_value;
                        break;
                    default: break;
                }
            }
            out += '\n';
            if (auto size = check_text_size(out); !size) return fail(size.error());
        }
    }
    return out;
}

// A pipe may take just part of the bytes, so the rest is offered again until none is left; an
// interrupted write is repeated.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature, so both are asked.
#define QVX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVX_ADDRESS_SANITIZER 1
#endif
#endif

// ---- the workbook reader process ----
//
// freexl trusts lengths inside the file: a damaged workbook makes it read past its own
// buffers, and it leaves its cell tables behind when it gives up. So it runs in a
// process of its own, started afresh from this program's file: it holds nothing of the
// program's memory to read, its leaks end with it, its address space is capped (not
// under the address sanitizer, whose shadow memory is address space too) and it gets
// kWorkbookReaderSeconds. It is told the file's path in this environment variable and
// writes a status byte ('1' for text, '0' for an error text) and the text to its output.
constexpr const char* kWorkbookReaderVariable = "QVX_XLS_READER_PATH";
constexpr int kWorkbookReaderSeconds = 60;

// RLIMIT_AS counts the whole address space, including the program and its libraries, so the cap is
// what is mapped now plus 1 GiB. With 50000 pages of 4096 bytes that is 204800000 + 1073741824 =
// 1278541824 bytes. When the current size cannot be read, no cap is set.
void limit_address_space() {
#ifndef QVX_ADDRESS_SANITIZER
    constexpr std::uint64_t kWorkbookReaderSpareBytes = 1024ull * 1024 * 1024;
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (statm >> pages) {
        const std::uint64_t limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + kWorkbookReaderSpareBytes;
        // Soft and hard limit are set alike, so an unprivileged process cannot raise its cap
        // again.
        const rlimit cap{limit, limit};
        ::setrlimit(RLIMIT_AS, &cap);
    }
#endif
}

// Runs before main() in every program holding this reader: in the reader process it
// reads the workbook and ends there.
struct WorkbookReaderProcess {
    WorkbookReaderProcess() {
        const char* path = std::getenv(kWorkbookReaderVariable);
        if (!path) return;
        limit_address_space();
        auto text = freexl_text(path);
        // The process then leaves through _exit, so neither main() nor exit handlers run; exit
        // code 1 tells the parent that the reply was cut off.
        const bool sent = write_all(STDOUT_FILENO, text ? "1" : "0") && write_all(STDOUT_FILENO, text ? *text : text.error());
        ::_exit(sent ? 0 : 1);
    }
};
// Constructing this object is what starts the reader. Globals of other source files may not be
// initialised yet at that moment, so freexl_text and what it calls must not depend on them.
const WorkbookReaderProcess workbook_reader_process;

// Starts the reader, collects its reply until the pipe closes, then reaps it. The reply counts
// only if it ended in time, the process exited with 0 and the first byte is a known status.
Result<std::string> run_workbook_reader(const std::string& path) {
    int out[2];
    // Close-on-exec keeps the pipe out of other programs started meanwhile, which could otherwise
    // hold the write end open and delay the end of file. The copy made on standard output does not
    // carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("workbook reader: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Only the path and what the program's own libraries need to load.
    std::vector<std::string> environment{std::string(kWorkbookReaderVariable) + "=" + path};
    if (const char* libraries = std::getenv("LD_LIBRARY_PATH")) environment.push_back(std::string("LD_LIBRARY_PATH=") + libraries);
    std::vector<char*> envp;
    // These pointers lead into the strings of environment, which must not change or go away before
    // the spawn.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char name[] = "quorvalentix-workbook-reader";
    char* argv[] = {name, nullptr};
    pid_t child = 0;
    // posix_spawn returns its error number and does not report through errno, so that number is
    // turned into text below.
    const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    // The parent also gives up its write end next; while that stayed open, read() would not see
    // the end of the reply.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return fail(std::string("workbook reader: ") + std::strerror(spawned));
    }

    std::string reply;
    bool complete = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWorkbookReaderSeconds);
    char buffer[65536];
    for (;;) {
        // The time left is worked out afresh each round, so a reader that sends a little at a time
        // cannot stretch the total. Once it is used up, polled becomes 0, as on a timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{out[0], POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;  // out of time, or the pipe failed
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            // End of file is the one way to a complete reply; the other ways out of the loop leave
            // the flag false and the child is killed.
            complete = true;
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
        // The extra byte is the status byte in front of the text.
        if (reply.size() > kMaxDocumentTextBytes + 1) break;  // it stops itself at the text limit
    }
    ::close(out[0]);
    // A reader that is stuck would keep waitpid waiting, so it is killed first. It is reaped in
    // either case, so that no zombie remains.
    if (!complete) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit code has a meaning only after WIFEXITED holds; a reader ended by a signal, as after
    // a crash or the kill above, fails that test.
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || reply.empty() ||
        (reply[0] != '0' && reply[0] != '1'))
        return fail("the workbook reader ended without a result");
    std::string text = reply.substr(1);
    if (reply[0] == '0') return fail(text);
    if (!locale::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

Result<std::string> xls_text(const std::string& path) {
    // These bytes serve the dimension check; the reader process opens the file again by its path.
    auto bytes = read_limited(path, kMaxLegacyWorkbookBytes);
    if (!bytes) return fail(bytes.error());
    // freexl sizes its tables from the file's own records: they are checked first.
    if (auto checked = check_xls_dimensions(*bytes); !checked) return fail("Cannot read workbook: " + checked.error());
    return run_workbook_reader(path);
}

// "B12" → (row 11, column 1).
bool cell_position(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
    std::size_t i = 0;
    // Letters count in base 26 with A as 1, so "AB" is 1 * 26 + 2 = 28 and becomes column 27.
    std::uint64_t c = 0, r = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])))
        c = c * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i++])) - 'A' + 1);
    const std::size_t digits = i;
    while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) r = r * 10 + (ref[i++] - '0');
    // Refuses a reference without letters, without digits, with row 0 or with anything after the
    // digits. A missing attribute arrives as empty text and fails here too. Since c and r are at
    // least 1 past this point, the subtractions cannot wrap.
    if (c == 0 || r == 0 || i != ref.size() || digits == ref.size() || c > 20000 || r > 2000000) return false;
    row = static_cast<std::uint32_t>(r - 1);
    col = static_cast<std::uint32_t>(c - 1);
    return true;
}

// Matches by local name at any depth, so a namespace prefix does not matter and formatted runs
// "Hel" and "lo" join to "Hello".
std::string joined_text(const pugi::xml_node& node) {
    std::string out;
    for (auto t : node.select_nodes(".//*[local-name()='t']")) out += t.node().text().get();
    return out;
}

// Relative targets count from the workbook's folder: "worksheets/sheet1.xml" gives
// "xl/worksheets/sheet1.xml", while "/xl/a.xml" just loses its leading slash, as entry names have
// none.
std::string resolve_target(const std::string& target) {
    if (target.rfind("/", 0) == 0) return target.substr(1);
    return "xl/" + target;
}

// The workbook part names the sheets by relationship id, the relationships turn ids into entry
// names, and each sheet found is gathered into Rows before it is written out. An unreadable
// workbook part is an error; a sheet that cannot be found or parsed is left out.
Result<std::string> xlsx_text(const std::string& path) {
    auto archive = Archive::open(path);
    if (!archive) return fail(archive.error());
    // Keeps text nodes of nothing but white space, which pugixml drops by default; a cell holding
    // just spaces would lose them.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
    auto load = [&](const std::string& name, pugi::xml_document& doc) -> Result<void> {
        auto xml = archive->read(name);
        if (!xml) return fail(xml.error());
        if (auto parsed = doc.load_buffer(xml->data(), xml->size(), options); !parsed)
            return fail(name + ": " + parsed.description());
        return ok();
    };
    pugi::xml_document workbook, rels, strings_doc;
    if (auto loaded = load("xl/workbook.xml", workbook); !loaded) return fail(loaded.error());
    std::map<std::string, std::string> targets;
    if (archive->has("xl/_rels/workbook.xml.rels") && load("xl/_rels/workbook.xml.rels", rels))
        for (auto rel : rels.document_element().children()) {
            // Only parts inside this archive; an external relationship is never followed.
            if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
            targets[rel.attribute("Id").value()] = rel.attribute("Target").value();
        }
    std::vector<std::string> shared;
    // Cells refer to these strings by position, so an empty item is stored too; leaving it out
    // would shift the ones after it.
    if (archive->has("xl/sharedStrings.xml") && load("xl/sharedStrings.xml", strings_doc))
        for (auto si : strings_doc.document_element().children()) shared.push_back(joined_text(si));
    std::string out;
    std::uint64_t cells = 0;
    for (auto sheet : workbook.document_element().child("sheets").children()) {
        auto target = targets.find(sheet.attribute("r:id").value());
        if (target == targets.end()) continue;
        const std::string part = resolve_target(target->second);
        // Entry names are looked up as written and ".." is not resolved, so such a target is
        // passed over.
        if (part.find("..") != std::string::npos) continue;
        pugi::xml_document doc;
        if (!archive->has(part) || !load(part, doc)) continue;
        Rows rows;
        for (auto row : doc.document_element().child("sheetData").children("row"))
            for (auto c : row.children("c")) {
                std::uint32_t r = 0, col = 0;
                if (!cell_position(c.attribute("r").value(), r, col)) continue;
                const std::string_view type = c.attribute("t").value();
                const std::string value = c.child("v").text().get();
                std::string text;
                if (type == "s") {
                    // An index that cannot be read or lies past the table leaves the text empty,
                    // yet the cell still counts towards the used range.
                    std::size_t index = 0;
                    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
                    if (ec == std::errc() && index < shared.size()) text = shared[index];
                } else if (type == "inlineStr") {
                    text = joined_text(c.child("is"));
                } else if (type == "b") {
                    text = value == "1" ? "true" : "false";
                } else if (type == "str" || type == "e" || type == "d") {
                    text = value;
                } else if (!value.empty()) {
                    // Going through a double evens out the spelling: "1.50" becomes "1.5" and
                    // "1E3" becomes "1000". A value that does not parse is kept as it stands.
                    double number = 0;
                    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
                    text = ec == std::errc() ? number_text(number) : value;
                } else {
                    // A cell with neither type nor value, such as one that is just formatted, is
                    // not stored, so it does not widen the used range.
                    continue;
                }
                // If a reference occurs twice, the later cell replaces the earlier.
                rows[r][col] = std::move(text);
            }
        // The same counter is handed on from sheet to sheet, so the cell limit holds for the
        // workbook as a whole.
        if (auto appended = append_used_range(rows, out, cells); !appended) return fail(appended.error());
    }
    return out;
}

Result<std::string> spreadsheet_text(const std::string& path) {
    const auto dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
    Result<std::string> text = fail("Cannot detect file format");
    if (extension == "xls") {
        text = xls_text(path);
    } else if (extension == "xlsx" || extension == "xlsm") {
        text = xlsx_text(path);
    } else {
        // Endings are compared here with their letter case, so "A.XLSX" lands in this branch: both
        // readers are tried in turn, and their separate errors give way to one general text.
        text = xls_text(path);
        if (!text) text = xlsx_text(path);
        if (!text) text = fail("Cannot detect file format");
    }
    if (!text) return fail("Failed to open spreadsheet: " + text.error());
    return text;
}

// Starts out as a failure, so a PDF module that calls neither function below still yields an
// error.
struct PdfTextOutcome {
    Result<std::string> result = fail(std::string("not a readable PDF document: the PDF reader gave no answer"));
};

// Copies the text, so the module's buffer need not outlive the call. The context must be the
// PdfTextOutcome that extract_pdf_text put into the sink.
void take_pdf_text(void* context, const char* text, std::size_t size) {
    static_cast<PdfTextOutcome*>(context)->result = std::string(text, size);
}

void take_pdf_text_failure(void* context, const char* text, std::size_t size) {
    static_cast<PdfTextOutcome*>(context)->result = fail(std::string(text, size));
}

// The five XML entities and character references; none for anything else (an
// entity the document would define itself is never expanded).
std::optional<std::string> unescape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::size_t end = text.find(';', i);
        // An "&" without a closing ";" rejects the whole piece of text, not just the reference.
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view name = text.substr(i + 1, end - i - 1);
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            // "&#x41;" leaves the digits "41", read in base 16 as 65, the letter A; "&#65;" gives
            // the same in base 10.
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // The digits must be used up to the last one. Zero, surrogates and values above
            // 0x10FFFF are refused, as they stand for no character that may be written here.
            if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || cp == 0 ||
                cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return std::nullopt;
            append_utf8(out, cp);
        } else {
            return std::nullopt;
        }
        // Stops on the ";" so that the loop's own step moves past it.
        i = end;
    }
    return out;
}

}  // namespace

// Gathers character data from the text elements and closes a paragraph when the next one starts,
// or at the end of the document. Paragraphs without text leave no entry, so "A", an empty
// paragraph and "B" are joined with a single separator.
std::string collect_xml_text(std::string_view xml, std::string_view paragraph_name, std::string_view text_name,
                             std::string_view separator) {
    // pugixml is told to leave escapes alone, because unescape_xml expands them afterwards and,
    // unlike the parser, rejects the ones it does not know.
    pugi::xml_document doc;
    // A failed parse keeps what was read before the error. No DTD is read, so entities
    // defined by the document are never expanded.
    (void)doc.load_buffer(xml.data(), xml.size(), (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata);
    std::vector<std::string> paragraphs;
    std::string gathered;
    // Set anew on entering an element and cleared on leaving a text element, so white space
    // between runs is not picked up.
    bool inside = false;
    // Document order without recursion: enter a node, its children, then leave it.
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (node.type() == pugi::node_element) {
            // The exchange hands over the finished paragraph and leaves gathered empty for the one
            // that begins.
            if (node.name() == paragraph_name && !gathered.empty()) paragraphs.push_back(std::exchange(gathered, {}));
            inside = node.name() == text_name;
        } else if (node.type() == pugi::node_pcdata && inside) {
            // Character data that cannot be unescaped is left out.
            if (auto text = unescape_xml(node.value())) gathered += *text;
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Leaving: this node and every ancestor that has no next sibling.
        for (;;) {
            if (node.type() == pugi::node_element && node.name() == text_name) inside = false;
            if (node.next_sibling()) {
                node = node.next_sibling();
                break;
            }
            node = node.parent();
            // Back at the document node there is nothing left to visit; the null node ends the
            // outer loop.
            if (!node || node.type() == pugi::node_document) {
                node = pugi::xml_node();
                break;
            }
        }
    }
    if (!gathered.empty()) paragraphs.push_back(std::move(gathered));
    std::string out;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (i > 0) out += separator;
        out += paragraphs[i];
    }
    return out;
}

Result<std::string> extract_file_text(const std::string& path) {
    // The lower-cased copy is for the comparison alone; the readers receive the path as given,
    // since file names may be case-sensitive.
    const std::string l = lower(path);
    if (ends_with(l, ".docx")) return docx_text(path);
    if (ends_with(l, ".xlsx") || ends_with(l, ".xls") || ends_with(l, ".xlsm")) return spreadsheet_text(path);
    if (ends_with(l, ".pptx")) return pptx_text(path);
    return fail("Unsupported office format: " + path);
}

Result<std::string> extract_pdf_text(const std::string& bytes) {
    auto entry = module_symbol(kPdfTextModule, kPdfTextEntry);
    if (!entry) return fail(std::string(kPdfReaderMissing) + ": " + entry.error());
    PdfTextOutcome outcome;
    // The sink points at a local object, so the module may call back just while the call below is
    // running.
    const QvxPdfTextSink sink{&outcome, &take_pdf_text, &take_pdf_text_failure};
    // The cast rests on the symbol having exactly this signature; the compiler cannot check it.
    // The text limit is passed along for the module to apply.
    reinterpret_cast<QvxPdfText>(*entry)(bytes.data(), bytes.size(), kMaxDocumentTextBytes, &sink);
    // A member of a local object is not moved on return by itself; without std::move the text
    // would be copied.
    return std::move(outcome.result);
}

}  // namespace qvx::infrastructure::documents
