// The user's retry and strip phrase files, and their saved forms reading back.
#include "fuzz_support.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"

QVX_FUZZ_TARGET(phrases) {
    using namespace qvx::infrastructure;
    const auto text = qvx::fuzz::as_text(data, size);
    qvx::fuzz::check_store_round_trip(text, catalogs::read_user_retry_phrases, catalogs::retry_phrases_to_json);
    qvx::fuzz::check_store_round_trip(text, catalogs::read_user_strip_phrases, catalogs::strip_phrases_to_json);
    return 0;
}
