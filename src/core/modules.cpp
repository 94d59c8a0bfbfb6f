/*
 * Loads shared libraries on first use and hands out the addresses of their symbols. A lookup tries
 * addresses linked by hand first, then the handle cached for the file name, and only then searches
 * the module folders. One mutex guards the table with all of this state. Libraries are not closed
 * again, so addresses already handed out stay usable.
 */
#include "core/modules.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace qvx {

namespace fs = std::filesystem;

namespace {

struct ModuleTable {
    std::mutex mutex;
    // No value means the fixed folders apply.
    std::optional<std::vector<fs::path>> test_dirs;
    // Holds successful loads only, so a module that failed is searched for again at the next
    // request.
    std::map<std::string, void*> handles;                                 // by file name
    std::map<std::pair<std::string, std::string>, void*> linked_symbols;  // (file, symbol)
};

ModuleTable& module_table() {
    static ModuleTable table;
    return table;
}

// For a program at /usr/bin/app this gives /usr/bin and /usr/lib/quorvalentix. The list is empty
// if the link cannot be read.
std::vector<fs::path> fixed_module_dirs() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.is_absolute()) return {};
    const fs::path bin = exe.parent_path();
    return {bin, bin.parent_path() / "lib" / "quorvalentix"};
}

std::string joined_dirs(const std::vector<fs::path>& dirs) {
    std::string out;
    for (const auto& d : dirs) out += (out.empty() ? "" : ", ") + d.string();
    return out.empty() ? "(no folder: the program's own path is unknown)" : out;
}

// Opens `file_name` from the first folder that has it; the error says why not.
Result<void*> open_module(const std::string& file_name, const std::vector<fs::path>& dirs) {
    for (const auto& dir : dirs) {
        const fs::path candidate = dir / file_name;
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        dlerror();
        // RTLD_NOW reports unresolved functions here instead of at the first call, and RTLD_LOCAL
        // keeps the module's symbols from resolving references in modules loaded later. A file
        // that is present but fails to load ends the search.
        if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        const char* why = dlerror();
        return fail(file_name + " could not be loaded from " + dir.string() + ": " + (why ? why : "unknown error"));
    }
    return fail(file_name + " is missing (looked in " + joined_dirs(dirs) + ")");
}

}  // namespace

std::vector<fs::path> module_dirs() {
    auto& table = module_table();
    {
        std::lock_guard lock(table.mutex);
        if (table.test_dirs) return *table.test_dirs;
    }
    return fixed_module_dirs();
}

// Holds the lock during loading, so two threads cannot open the same module twice. It picks the
// folders itself because module_dirs would lock the mutex again.
Result<void*> module_symbol(const std::string& file_name, const std::string& symbol) {
    auto& table = module_table();
    std::lock_guard lock(table.mutex);
    if (auto linked = table.linked_symbols.find({file_name, symbol}); linked != table.linked_symbols.end())
        return linked->second;
    auto found = table.handles.find(file_name);
    if (found == table.handles.end()) {
        auto opened = open_module(file_name, table.test_dirs ? *table.test_dirs : fixed_module_dirs());
        if (!opened) return fail(opened.error());
        found = table.handles.emplace(file_name, *opened).first;
    }
    dlerror();
    void* address = dlsym(found->second, symbol.c_str());
    if (!address) return fail(file_name + " has no entry " + symbol + " (an older or foreign module)");
    return address;
}

// An empty list brings back the fixed folders. Symbols linked by hand are kept.
void set_module_dirs_for_testing(std::vector<fs::path> dirs) {
    auto& table = module_table();
    std::lock_guard lock(table.mutex);
    if (dirs.empty()) table.test_dirs.reset();
    else table.test_dirs = std::move(dirs);
    table.handles.clear();  // still open; found again through the new folders
}

// Makes module_symbol return this address without looking for a file; linking the same pair again
// replaces it.
void link_module_symbol(const std::string& file_name, const std::string& symbol, void* address) {
    auto& table = module_table();
    std::lock_guard lock(table.mutex);
    table.linked_symbols[{file_name, symbol}] = address;
}

}  // namespace qvx
