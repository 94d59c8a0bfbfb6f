// connections.json: the catalog reader, and its saved form reading back.
#include "domain/connection_definition.hpp"
#include "fuzz_support.hpp"

QVX_FUZZ_TARGET(connections) {
    using namespace qvx::domain;
    qvx::fuzz::check_store_round_trip(qvx::fuzz::as_text(data, size), read_connection_catalog,
                                      connection_catalog_to_json);
    return 0;
}
