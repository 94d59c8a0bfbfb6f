#pragma once
// The program's own shared modules: code that pulls in large libraries (the audio file
// decoder, the PDF text reader) is built as a module and opened on first use, so the
// program does not load those libraries at every start. A module is looked for only in
// fixed places: the folder of the running executable (/proc/self/exe), then the
// install's lib/quorvalentix beside its bin folder. Never the working directory, never a
// folder the environment names.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qvx {

// The folders a module is looked for in, in order.
std::vector<std::filesystem::path> module_dirs();

// The address of `symbol` in the module file `file_name` (e.g. "libqvx_audio_decode.so"),
// the module opened on first use and kept open. The error says which module is missing
// or could not be loaded, and where it was looked for.
Result<void*> module_symbol(const std::string& file_name, const std::string& symbol);

// Tests: look only in `dirs` (empty: the fixed places again); modules found before are
// looked up again.
void set_module_dirs_for_testing(std::vector<std::filesystem::path> dirs);
// Builds that link a module's code into the program itself (the fuzzer): `symbol` of
// `file_name` is `address`, nothing is opened.
void link_module_symbol(const std::string& file_name, const std::string& symbol, void* address);

}  // namespace qvx
