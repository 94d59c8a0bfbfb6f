// actions.json: the catalog reader and its saved form reading back, and the store's load
// with its repairs of what it read.
#include "fuzz_support.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"

QVX_FUZZ_TARGET(actions) {
    using namespace qvx::infrastructure;
    const auto text = qvx::fuzz::as_text(data, size);
    qvx::fuzz::check_store_round_trip(text, catalogs::read_action_catalog, catalogs::action_catalog_to_json);
    const auto path = qvx::fuzz::scratch_dir() / "actions.json";
    qvx::fuzz::write_file(path, text);
    (void)catalogs::load_action_catalog(path, std::nullopt);
    return 0;
}
