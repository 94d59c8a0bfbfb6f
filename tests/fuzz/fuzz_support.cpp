/*
 * Runs one fuzz target per process and gives the targets their scratch folder, file writing and
 * input splitting. Static initialisers in the target files fill a table of names and functions
 * before main starts. LLVMFuzzerInitialize then looks up one entry and keeps it in a global,
 * through which LLVMFuzzerTestOneInput passes on every input, so it has to run first.
 */
#include "fuzz_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "core/modules.hpp"
#include "infrastructure/audio/audio_decode_entry.hpp"
#include "infrastructure/documents/pdf_text_entry.hpp"

namespace qvx::fuzz {

namespace {

struct Scratch {
    std::filesystem::path path;
    Scratch() {
        // In memory where there is such a folder: the stores fsync every save.
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "qvx-fuzz-XXXXXX").string();
        // mkdtemp replaces the X's inside the buffer itself, so the path is taken from the pattern
        // only afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~Scratch() {
        // With an error code remove_all reports a failed removal there instead of throwing, which
        // in a destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A static inside the function is built on first call. Targets register from other files'
// initialisers, whose order is unspecified, so a plain global map might not exist yet.
std::map<std::string, TargetFunction>& targets() {
    static std::map<std::string, TargetFunction> table;
    return table;
}

TargetFunction chosen = nullptr;

}  // namespace

bool register_target(const char* name, TargetFunction function) {
    targets()[name] = function;
    return true;
}

const std::filesystem::path& scratch_dir() {
    static Scratch scratch;
    return scratch.path;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
}

TwoParts split_at_nul(std::string_view input) {
    auto nul = input.find('\0');
    if (nul == std::string_view::npos) return {input, {}};
    // The parts are views into the input. "a\0b\0c" gives "a" and "b\0c", so a caller can split
    // the second part again for the next field.
    return {input.substr(0, nul), input.substr(nul + 1)};
}

}  // namespace qvx::fuzz

// libFuzzer calls this once before any input: the target is chosen here.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    using qvx::fuzz::targets;
    std::string name;
    // A non-empty variable wins over the program name; started as fuzz_json without it, the target
    // is "json". If neither gives a name, the lookup fails and the known targets are listed.
    if (const char* env = std::getenv("QVX_FUZZ_TARGET"); env && *env) {
        name = env;
    } else if (*argc > 0) {
        std::string program = std::filesystem::path((*argv)[0]).filename().string();
        if (program.rfind("fuzz_", 0) == 0) name = program.substr(5);
    }
    auto it = targets().find(name);
    if (it == targets().end()) {
        std::fprintf(stderr, "qvx_fuzz: no target \"%s\"; set QVX_FUZZ_TARGET to one of:", name.c_str());
        for (const auto& [known, function] : targets()) std::fprintf(stderr, " %s", known.c_str());
        std::fprintf(stderr, "\n");
        std::exit(2);
    }
    qvx::fuzz::chosen = it->second;
    // The decoder modules' code is linked into the fuzzer: nothing is opened.
    qvx::link_module_symbol(qvx::infrastructure::audio::kAudioDecodeModule,
                            qvx::infrastructure::audio::kAudioDecodeEntry,
                            reinterpret_cast<void*>(&qvx_decode_audio_blocks_v2));
    qvx::link_module_symbol(qvx::infrastructure::documents::kPdfTextModule,
                            qvx::infrastructure::documents::kPdfTextEntry, reinterpret_cast<void*>(&qvx_pdf_text_v1));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qvx::fuzz::chosen(data, size);
}
