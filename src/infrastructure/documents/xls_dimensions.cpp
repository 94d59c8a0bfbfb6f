/*
 * Adds up the cells that a legacy workbook's worksheets declare and refuses the file when the sum
 * passes kMaxWorkbookCells or the structure is inconsistent. CompoundFile::open reads the
 * container's header, sector tables and directory; the workbook streams are then extracted and
 * walked record by record, without looking at cell contents. One running total is shared by the
 * streams, so the limit holds for the file as a whole. Errors travel up as Result values, and the
 * first one ends the check.
 */
#include "infrastructure/documents/xls_dimensions.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace qvx::infrastructure::documents {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kDirectoryEntryBytes = 128;
constexpr std::size_t kMiniSectorBytes = 64;
constexpr std::uint32_t kMiniStreamCutoff = 4096;

// BIFF record types.
constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kBofWorksheet = 0x0010;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kDimension = 0x0200;
constexpr std::uint16_t kOldDimension = 0x0000;

// Little-endian: the bytes 34 12 give 0x1234. The casts to unsigned char keep bytes from 0x80 up
// from turning negative. Nothing is bounds-checked here, so the caller must know that at + 1 is
// inside b.
std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

std::vector<std::uint32_t> u32_table(std::string_view bytes) {
    std::vector<std::uint32_t> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = u32(bytes, 4 * i);
    return out;
}

// The sectors of the chain from `start`: every link inside the table, no loop.
Result<std::vector<std::uint32_t>> follow(const std::vector<std::uint32_t>& table, std::uint32_t start) {
    // A chain without repeats has at most as many links as the table has entries, so one that goes
    // on longer is a loop. With three entries and 0 → 1 → 0, the fourth step fails. The range
    // check comes before table[s] is read, and also catches special markers other than the end. A
    // start of kEndOfChain gives an empty chain, not an error.
    std::vector<std::uint32_t> chain;
    for (std::uint32_t s = start; s != kEndOfChain; s = table[s]) {
        if (s >= table.size() || chain.size() >= table.size()) return fail("broken sector chain");
        chain.push_back(s);
    }
    return chain;
}

// A directory entry with its name read in two ways, since the terminator and the stored length can
// disagree: the field "bookmark" with a length of 8 bytes gives name "bookmark" and counted_name
// "book". The check accepts either as a workbook.
struct Entry {
    std::string name;  // lower-case ASCII, up to the first NUL
    std::string counted_name;  // lower-case ASCII, as long as the entry's name length says
    std::uint8_t type = 0;
    std::uint32_t start = kEndOfChain;
    std::uint64_t size = 0;
};

// Holds a view of the file, not a copy, so the file's bytes must outlive the object. Objects are
// meant to come from open, which fills the tables in the order they depend on each other: the FAT
// first, then the directory and the mini stream, which are reached through it.
class CompoundFile {
public:
    static Result<CompoundFile> open(std::string_view file) {
        static constexpr std::string_view kSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};
        if (file.size() < kHeaderBytes || file.substr(0, 8) != kSignature) return fail("not a compound file");
        CompoundFile cf;
        cf.file_ = file;
        cf.version_ = u16(file, 26);
        const std::uint16_t shift = u16(file, 30);
        // Sectors are 512 bytes in version 3 and 4096 in version 4, and mini sectors are 2^6 = 64
        // bytes; the rest of the class relies on these sizes.
        if (u16(file, 28) != 0xFFFE || !((cf.version_ == 3 && shift == 9) || (cf.version_ == 4 && shift == 12)) ||
            u16(file, 32) != 6 || u32(file, 56) != kMiniStreamCutoff)
            return fail("unsupported compound file header");
        cf.sector_ = std::size_t{1} << shift;
        cf.sectors_ = file.size() / cf.sector_ - 1;

        // The FAT's sectors: 109 in the header, the rest in the DIFAT chain.
        const std::uint32_t fat_count = u32(file, 44);
        if (fat_count > cf.sectors_) return fail("FAT larger than the file");
        std::vector<std::uint32_t> fat_sectors;
        // The 109 ids start at byte 76 and take 436 bytes, ending exactly at the header's 512.
        for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i)
            fat_sectors.push_back(u32(file, 76 + 4 * i));
        std::uint32_t difat = u32(file, 68);
        for (std::size_t hops = 0; fat_sectors.size() < fat_count; ++hops) {
            if (hops >= cf.sectors_) return fail("broken DIFAT chain");
            auto bytes = cf.sector(difat);
            if (!bytes) return fail(bytes.error());
            // The last 4-byte slot of a DIFAT sector links to the next one, so a 512-byte sector
            // holds 127 ids and the link at byte 508.
            const std::size_t ids = cf.sector_ / 4 - 1;
            for (std::size_t i = 0; i < ids && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(u32(*bytes, 4 * i));
            difat = u32(*bytes, 4 * ids);
        }
        std::string fat;
        // The order matters, because an entry's position in the joined table is the number of the
        // sector it describes: with 512-byte sectors, the second FAT sector starts at entry 128.
        for (std::uint32_t s : fat_sectors) {
            auto bytes = cf.sector(s);
            if (!bytes) return fail(bytes.error());
            fat.append(*bytes);
        }
        cf.fat_ = u32_table(fat);

        auto directory = cf.chain_bytes(u32(file, 48));
        if (!directory) return fail(directory.error());
        for (std::size_t at = 0; at + kDirectoryEntryBytes <= directory->size(); at += kDirectoryEntryBytes) {
            const std::string_view raw = std::string_view(*directory).substr(at, kDirectoryEntryBytes);
            // freexl converts as many bytes of name as the entry says, from its 64-byte field.
            if (const std::uint16_t name_bytes = u16(raw, 64); name_bytes > 64)
                return fail("directory entry name of " + std::to_string(name_bytes) + " bytes");
            cf.entries_.push_back(cf.entry(raw));
        }
        if (cf.entries_.empty() || cf.entries_[0].type != 5) return fail("no root entry");

        // The mini stream is read only when a stream is stored in it.
        const Entry& root = cf.entries_[0];
        // The root entry's chain holds the mini stream itself. A failure in either chain is only
        // kept in mini_error_ and reported once a small stream is asked for, so a workbook stored
        // in ordinary sectors can still be checked.
        auto mini = cf.chain_bytes(root.start);
        auto mini_fat = cf.chain_bytes(u32(file, 60));
        if (mini && mini_fat) {
            cf.mini_stream_ = std::move(*mini);
            cf.mini_fat_ = u32_table(*mini_fat);
        } else {
            cf.mini_error_ = mini ? mini_fat.error() : mini.error();
        }
        return cf;
    }

    const std::vector<Entry>& entries() const { return entries_; }

    // The stream's sectors, whole: at least its size, and the slack of its last sector.
    Result<std::string> stream(const Entry& e) const {
        if (e.size > file_.size()) return fail("stream larger than the file");
        // The size alone decides which table the start number belongs to: 4095 bytes are looked up
        // in the mini FAT, 4096 in the FAT.
        Result<std::string> bytes = e.size < kMiniStreamCutoff ? mini_chain_bytes(e.start) : chain_bytes(e.start);
        if (bytes && bytes->size() < e.size) return fail("stream shorter than its size");
        return bytes;
    }

private:
    Result<std::string_view> sector(std::uint32_t s) const {
        if (s >= sectors_) return fail("sector past the end of the file");
        // The header fills the first sector's place, so sector 0 begins one sector into the file,
        // at byte 512 in version 3.
        return file_.substr((std::size_t{s} + 1) * sector_, sector_);
    }

    // Whole sectors are joined, without cutting to a stream's size. A chain that follow accepts
    // has no repeated sector, so the result cannot outgrow the file.
    Result<std::string> chain_bytes(std::uint32_t start) const {
        auto chain = follow(fat_, start);
        if (!chain) return fail(chain.error());
        std::string out;
        for (std::uint32_t s : *chain) {
            auto bytes = sector(s);
            if (!bytes) return fail(bytes.error());
            out.append(*bytes);
        }
        return out;
    }

    Result<std::string> mini_chain_bytes(std::uint32_t start) const {
        if (!mini_error_.empty()) return fail("mini stream: " + mini_error_);
        auto chain = follow(mini_fat_, start);
        if (!chain) return fail(chain.error());
        std::string out;
        for (std::uint32_t s : *chain) {
            // The whole mini sector must lie inside: number 3 covers bytes 192 to 255 and needs a
            // mini stream of at least 256.
            if ((std::size_t{s} + 1) * kMiniSectorBytes > mini_stream_.size()) return fail("mini sector past the mini stream");
            out.append(mini_stream_, std::size_t{s} * kMiniSectorBytes, kMiniSectorBytes);
        }
        return out;
    }

    Entry entry(std::string_view raw) const {
        Entry e;
        // The length is in bytes of UTF-16 and normally includes the terminator: "Book" is stored
        // as 10, giving 5 units, and the trailing NUL is removed after the loop.
        const std::size_t counted = u16(raw, 64) / 2;
        bool ended = false;
        for (std::size_t i = 0; i < 32; ++i) {
            const std::uint16_t c = u16(raw, 2 * i);
            ended = ended || c == 0;
            // Characters outside ASCII become '?', so they can never make a name match by losing
            // their high byte.
            const char lowered = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c < 0x80 ? static_cast<char>(c) : '?';
            if (!ended) e.name += lowered;
            if (i < counted) e.counted_name += lowered;
        }
        while (!e.counted_name.empty() && e.counted_name.back() == '\0') e.counted_name.pop_back();
        e.type = static_cast<std::uint8_t>(raw[66]);
        e.start = u32(raw, 116);
        // Version 3 uses only the low 32 bits of the size; the upper half is ignored there.
        e.size = version_ == 3 ? u32(raw, 120) : (std::uint64_t{u32(raw, 124)} << 32 | u32(raw, 120));
        return e;
    }

    std::string_view file_;
    std::uint16_t version_ = 3;
    std::size_t sector_ = 512;
    std::size_t sectors_ = 0;
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> mini_fat_;
    std::string mini_stream_;
    std::string mini_error_;
    std::vector<Entry> entries_;
};

bool is_workbook_name(std::string_view name) { return name == "workbook" || name == "book"; }

// The cells a dimension record declares, read as every BIFF version would read it.
Result<std::uint64_t> declared_cells(std::uint16_t type, std::string_view body) {
    const bool known = type == kOldDimension ? body.size() == 8 : body.size() == 10 || body.size() == 14;
    if (!known) return fail("dimension record of " + std::to_string(body.size()) + " bytes");
    // Counts from the first row and column to the last used one, so empty rows above the data are
    // included.
    const std::uint64_t biff5 = std::uint64_t{u16(body, 2)} * u16(body, 6);  // last row + 1, last column + 1
    if (body.size() < 14) return biff5;
    // A 14-byte body has 32-bit rows, and the larger of the two readings counts. For rows 0 to 99
    // and columns 0 to 4, the wide reading gives 100 * 5 = 500, while the narrow one finds 0 at
    // byte 2 and gives 0.
    return std::max(biff5, std::uint64_t{u32(body, 4)} * u16(body, 10));
}

// Adds the stream's declared cells to the caller's total, and requires each dimension record to
// follow a worksheet's start, at most one per worksheet.
Result<void> check_workbook_stream(std::string_view stream, std::uint64_t& cells) {
    std::size_t sheets = 0, dimensions = 0, in_sheet = 0;
    bool worksheet = false;
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        const std::uint16_t type = u16(stream, at);
        const std::size_t length = u16(stream, at + 2);
        // A record that runs past the end stops the walk without an error; what was counted before
        // it still stands.
        if (at + 4 + length > stream.size()) break;
        const std::string_view body = stream.substr(at + 4, length);
        // Moves on by at least the 4 header bytes, so even empty records cannot stall the loop.
        at += 4 + length;
        if (type == kBoundSheet) {
            ++sheets;
        } else if (type == kBof && body.size() >= 4 && u16(body, 2) == kBofWorksheet) {
            worksheet = true;
            in_sheet = 0;
        } else if (type == kDimension || (type == kOldDimension && body.size() == 8)) {
            if (!worksheet) return fail("dimension record outside a worksheet");
            if (++in_sheet > 1) return fail("worksheet with two dimension records");
            auto declared = declared_cells(type, body);
            if (!declared) return fail(declared.error());
            cells += *declared;
            // Tested after every addition, which keeps the total far from overflowing 64 bits.
            if (cells > kMaxWorkbookCells)
                return fail("workbook of more than " + std::to_string(kMaxWorkbookCells) + " cells");
            ++dimensions;
        }
    }
    // Compared only after the walk, when all sheet records have been counted. Fewer dimension
    // records than sheets is accepted.
    if (dimensions > sheets) return fail("more dimension records than sheets");
    return ok();
}

}  // namespace

Result<void> check_xls_dimensions(std::string_view file) {
    auto cf = CompoundFile::open(file);
    if (!cf) return fail(cf.error());
    std::uint64_t cells = 0;
    std::size_t found = 0;
    for (const Entry& e : cf->entries()) {
        // An entry matching by both names is still counted once.
        if (!is_workbook_name(e.name) && !is_workbook_name(e.counted_name)) continue;
        // "Book" and "Workbook" side by side is a dual-format file; more is not a workbook.
        if (++found > 2) return fail("more than two workbook streams");
        auto stream = cf->stream(e);
        if (!stream) return fail(stream.error());
        if (auto checked = check_workbook_stream(*stream, cells); !checked) return checked;
    }
    // Without this, a compound file holding some other kind of document would pass with zero
    // cells.
    if (found == 0) return fail("no workbook stream");
    return ok();
}

}  // namespace qvx::infrastructure::documents
