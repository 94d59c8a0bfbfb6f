#pragma once
// The custom API commands: import, export and the starter configuration, the debug run,
// and the template gallery.
#include "commands/command.hpp"
#include "infrastructure/custom_api/gallery.hpp"

namespace qvx::commands::custom_api {

// `gallery` names the maker's template folder (the build setting unless a test gives one).
void register_custom_api_commands(CommandTable& table,
                                  infrastructure::custom_api::TemplateGallerySource gallery =
                                      infrastructure::custom_api::default_template_gallery_source());

}  // namespace qvx::commands::custom_api
