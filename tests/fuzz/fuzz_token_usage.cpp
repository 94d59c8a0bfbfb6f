// token_usage.json: the store reader, and its saved form reading back.
#include "fuzz_support.hpp"
#include "infrastructure/catalogs/token_usage.hpp"

QVX_FUZZ_TARGET(token_usage) {
    using namespace qvx::infrastructure;
    qvx::fuzz::check_store_round_trip(qvx::fuzz::as_text(data, size), catalogs::read_token_usage_store,
                                      catalogs::token_usage_store_to_json);
    return 0;
}
