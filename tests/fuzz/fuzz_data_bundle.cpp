// A data bundle file as the import reads and checks it; what was read exports as a
// bundle that reads back the same.
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "infrastructure/maintenance/data_bundle.hpp"

QVX_FUZZ_TARGET(data_bundle) {
    using namespace qvx::infrastructure;
    auto bundle = maintenance::read_data_bundle(qvx::fuzz::as_text(data, size));
    if (!bundle) {
        if (bundle.error().empty()) std::abort();
        return 0;
    }
    maintenance::DataBundle checked = *bundle;
    std::size_t validated = 0;
    auto refused = maintenance::check_data_bundle(checked, [&](qvx::domain::ActionDefinition&) -> qvx::Result<void> {
        ++validated;
        return {};
    });
    // Only a bundle within the action limit reaches the validation of its actions.
    if (validated > maintenance::kMaxImportedActions || (refused && validated > 0)) std::abort();

    maintenance::DataBundleSections sections;
    sections.actions = bundle->actions.value_or(catalogs::ActionCatalog{});
    sections.user_prompts = bundle->user_prompts.value_or(qvx::domain::UserPromptCatalog{});
    sections.connections = bundle->connections;
    sections.quick_prompts = bundle->quick_prompts;
    sections.settings = bundle->settings;
    sections.exported_at = bundle->exported_at;
    sections.app_version = bundle->app_version;
    auto text = maintenance::build_data_bundle(sections);
    if (!text) return 0;  // text that is no UTF-8 is refused by the writer
    auto again = maintenance::read_data_bundle(*text);
    if (!again) {
        std::fprintf(stderr, "an exported bundle does not read back: %s\n", again.error().c_str());
        std::abort();
    }
    auto prompts = sections.user_prompts;
    prompts.catalog_version = 1;
    if (again->actions != sections.actions || again->user_prompts != prompts ||
        again->connections != sections.connections || again->quick_prompts != sections.quick_prompts ||
        again->settings != sections.settings || again->exported_at != sections.exported_at ||
        again->app_version != sections.app_version) {
        std::fprintf(stderr, "an exported bundle reads back changed:\n%s\n", text->c_str());
        std::abort();
    }
    return 0;
}
