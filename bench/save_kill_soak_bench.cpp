// The kill soak: for each store, a child saving it in a loop is killed with SIGKILL at
// random moments, 1,000 times; after each kill the store's loader must find the old or the
// new content. Printed beside it: the same kills on a file written in place, which tear.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/save_soak.hpp"

// Arguments: the kills per store (1000), then optionally the stores to run (all, and the control).
int main(int argc, char** argv) {
    using namespace qvx::soak;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int kills = argc > 1 ? std::atoi(argv[1]) : 1000;
    auto chosen = [&](const std::string& name) {
        if (argc <= 2) return true;
        for (int i = 2; i < argc; ++i)
            if (name == argv[i]) return true;
        return false;
    };
    std::uint64_t seed = 1;
    int failed = 0;
    std::printf("%-22s %7s %9s %6s %6s %10s %8s\n", "store", "kills", "survived", "old", "new", "mid-write", "saves");
    auto run = [&](const SoakStore& store) {
        char pattern[] = "/tmp/qvx-soak-XXXXXX";
        if (!::mkdtemp(pattern)) return SoakReport{};
        SoakReport r = run_kill_soak(store, pattern, kills, ++seed);
        std::error_code ec;
        std::filesystem::remove_all(pattern, ec);
        std::printf("%-22s %7d %9d %6d %6d %10d %8llu\n", r.store.c_str(), r.kills, r.survived, r.old_content,
                    r.new_content, r.killed_mid_write, static_cast<unsigned long long>(r.saves));
        for (const auto& f : r.faults) std::printf("    %s\n", f.c_str());
        return r;
    };
    int total = 0, survived = 0;
    for (const auto& store : soak_stores()) {
        if (!chosen(store.name)) continue;
        SoakReport r = run(store);
        total += r.kills;
        survived += r.survived;
        if (r.survived != kills || !r.faults.empty()) ++failed;
    }
    SoakReport control = chosen("control") ? run(plain_write_control()) : SoakReport{};
    std::printf("\nstores: %d of %d kills survived (zero torn or unparsable files: %s)\n", survived, total,
                failed == 0 ? "yes" : "NO");
    std::printf("compared with a file written in place: %d of %d kills left it torn\n", control.torn, control.kills);
    return failed == 0 ? 0 : 1;
}
