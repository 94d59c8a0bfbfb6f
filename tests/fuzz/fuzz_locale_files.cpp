// A language file of the locales folder, as loaded when the user picks that language.
#include "fuzz_support.hpp"
#include "infrastructure/locale/locale_files.hpp"

QVX_FUZZ_TARGET(locale_files) {
    using namespace qvx::infrastructure::locale;
    static const auto dir = [] {
        std::filesystem::create_directories(locales_dir(qvx::fuzz::scratch_dir()));
        return qvx::fuzz::scratch_dir();
    }();
    qvx::fuzz::write_file(locales_dir(dir) / "xx.json", qvx::fuzz::as_text(data, size));
    (void)load_locale_catalog(dir, "xx");
    return 0;
}
