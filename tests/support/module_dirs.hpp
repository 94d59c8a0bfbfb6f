#pragma once
// The program's modules looked for in the given folders only, for one test's lifetime.
#include <filesystem>
#include <vector>

#include "core/modules.hpp"

namespace qvx::testing {

class ModuleDirsOverride {
public:
    explicit ModuleDirsOverride(std::vector<std::filesystem::path> dirs) { set_module_dirs_for_testing(std::move(dirs)); }
    ~ModuleDirsOverride() { set_module_dirs_for_testing({}); }
    ModuleDirsOverride(const ModuleDirsOverride&) = delete;
    ModuleDirsOverride& operator=(const ModuleDirsOverride&) = delete;
};

}  // namespace qvx::testing
