// user_prompts.json, quick_prompts.json and the older prompt library they migrate from.
#include "domain/quick_prompt.hpp"
#include "domain/user_prompt.hpp"
#include "fuzz_support.hpp"
#include "infrastructure/catalogs/legacy_prompt_library.hpp"

QVX_FUZZ_TARGET(prompts) {
    using namespace qvx::domain;
    const auto text = qvx::fuzz::as_text(data, size);
    // Both checks get the same bytes, and a text one reader refuses just ends that check. A store
    // that loads must save to text its reader accepts; the two values aren't compared.
    qvx::fuzz::check_store_round_trip(text, read_user_prompt_catalog, user_prompt_catalog_to_json);
    qvx::fuzz::check_store_round_trip(text, read_quick_prompt_catalog, quick_prompt_catalog_to_json);
    (void)qvx::infrastructure::catalogs::parse_legacy_prompt_library(text);
    return 0;
}
