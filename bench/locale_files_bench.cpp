// What every start but the first spends on the translation files: write_locale_files over a
// locales folder that is already current (each of the 56 files read and checked, en.json
// written), beside, in the same run and on the same files, the first-line check it used to
// make (which took a file cut short behind a good first line for current) and the bare
// reading of every file whole, the floor of any check that looks at all of each file. Medians of 31 runs, in milliseconds.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_data.hpp"
#include "infrastructure/locale/locale_files.hpp"

namespace fs = std::filesystem;
namespace loc = qvx::infrastructure::locale;

namespace {

constexpr int kRuns = 31;

double median_ms(const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return qvx::bench::percentile(ms, 0.5);
}

// The whole file into `bytes`, its storage reused, as the program reads it.
void read_whole(const fs::path& path, std::string& bytes) {
    bytes.clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) bytes.append(buf, n);
    std::fclose(file);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/qvx-locale-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path data = pattern;
    const fs::path locales = loc::locales_dir(data);
    qvx::log::reset_for_tests();
    loc::write_locale_files(data);  // the first start: every file written

    std::size_t checked = 0;
    const double current = median_ms([&] { loc::write_locale_files(data); });
    const double first_line = median_ms([&] {
        for (const auto& bundled : qvx::data::bundled_locale_texts()) {
            const std::string head = "{\n  \"_meta.bundled_hash\": \"" + std::string(bundled.fingerprint) + "\",\n";
            std::ifstream in(locales / (std::string(bundled.code) + ".json"), std::ios::binary);
            std::string start(head.size(), '\0');
            in.read(start.data(), static_cast<std::streamsize>(start.size()));
            checked += start == head;
        }
    });
    std::size_t bytes = 0;
    std::string buffer;
    const double reading = median_ms([&] {
        bytes = 0;
        for (const auto& bundled : qvx::data::bundled_locale_texts()) {
            read_whole(locales / (std::string(bundled.code) + ".json"), buffer);
            bytes += buffer.size();
        }
    });

    std::printf("translation files at a later start (56 files, %.1f MiB), median of %d runs\n",
                static_cast<double>(bytes) / (1024.0 * 1024.0), kRuns);
    std::printf("  write_locale_files, files current           %8.2f ms\n", current);
    std::printf("  the first-line check it replaced            %8.2f ms   (%.1fx)\n", first_line,
                first_line > 0 ? current / first_line : 0.0);
    std::printf("  reading every file whole                    %8.2f ms   (%.1fx)\n", reading,
                reading > 0 ? current / reading : 0.0);
    if (checked == 0) std::printf("  (the first-line check found no file current)\n");
    std::error_code ec;
    fs::remove_all(data, ec);
    return 0;
}
