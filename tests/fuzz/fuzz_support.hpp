#pragma once
// Shared pieces of the fuzz targets: the input as text, a private folder for the readers
// that take a path, and the table of targets.
//
// Every target is compiled into one fuzzer program, qvx_fuzz; the target it runs is named by
// the environment variable QVX_FUZZ_TARGET or by the name it is started under (the build
// links fuzz_<name> to qvx_fuzz for each target). A target is written as
//   QVX_FUZZ_TARGET(name) { ... use data and size ...; return 0; }
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qvx::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process, made on first use and removed at exit.
const std::filesystem::path& scratch_dir();

// Replaces the file at `path` with the bytes (a plain write: the readers are under test, not the save).
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The input split in two at its first NUL byte (the second part empty without one).
struct TwoParts {
    std::string_view first;
    std::string_view second;
};
TwoParts split_at_nul(std::string_view input);

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

// Adds a target to the table; returns true so it can initialise a namespace-scope constant.
bool register_target(const char* name, TargetFunction function);

}  // namespace qvx::fuzz

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"

namespace qvx::fuzz {

// A store read from outside input must save to a file that reads back: `read` takes the
// text and gives a Result, `to_json` the record's saved form.
template <typename Read, typename ToJson>
void check_store_round_trip(std::string_view input, Read read, ToJson to_json) {
    auto first = read(input);
    if (!first) return;
    std::string saved;
    try {
        saved = json::write_pretty(to_json(*first));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "a loaded store does not serialise: %s\n", e.what());
        std::abort();
    }
    auto second = read(saved);
    if (!second) {
        std::fprintf(stderr, "a saved store does not read back: %s\n", second.error().c_str());
        std::abort();
    }
}

}  // namespace qvx::fuzz

// Defines the target `name`: its helpers go in namespace fuzz_<name>, which its body sees.
#define QVX_FUZZ_TARGET(name)                                                                     \
    namespace fuzz_##name {                                                                       \
    int test_one_input(const std::uint8_t* data, std::size_t size);                               \
    [[maybe_unused]] const bool registered = ::qvx::fuzz::register_target(#name, &test_one_input); \
    }                                                                                             \
    int fuzz_##name::test_one_input(const std::uint8_t* data, std::size_t size)
