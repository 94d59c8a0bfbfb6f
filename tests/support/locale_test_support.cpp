/*
 * Installs an empty catalog at both ends of the guard's life, so a catalog set in between does not
 * outlast it.
 */
#include "support/locale_test_support.hpp"

#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::test {

EnglishLocaleGuard::EnglishLocaleGuard() { infrastructure::locale::replace_active_locale_catalog({}); }
EnglishLocaleGuard::~EnglishLocaleGuard() { infrastructure::locale::replace_active_locale_catalog({}); }

}  // namespace qvx::test
