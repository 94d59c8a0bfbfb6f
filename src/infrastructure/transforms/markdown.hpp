#pragma once
// HTML (as copied from a browser or an editor) turned into Markdown by a fixed series of
// replacements: headings, emphasis, code, links, images, list items, paragraphs, breaks
// and rules; every other tag removed and the common entities decoded.
#include <string>
#include <string_view>

namespace qvx::infrastructure::transforms {

std::string html_to_markdown(std::string_view html);

}  // namespace qvx::infrastructure::transforms
