#pragma once
// The action pipeline's view of the desktop clipboard: text, the text of a copied
// text file, PDF or office document, images (on the clipboard or as a copied image
// file) and the HTML fragment, read through the program's clipboard service.
#include <memory>

#include "application/delivery/clipboard_reader.hpp"
#include "infrastructure/clipboard/clipboard_service.hpp"

namespace qvx::application::delivery {

class DesktopClipboardReader final : public ClipboardReader {
public:
    explicit DesktopClipboardReader(std::shared_ptr<infrastructure::clipboard::ClipboardService> service)
        : service_(std::move(service)) {}

    Result<std::string> read_text() override;
    Result<std::string> read_action_input() override;
    Result<std::optional<ClipboardImage>> read_image() override;
    std::optional<std::string> read_html() override;

private:
    std::shared_ptr<infrastructure::clipboard::ClipboardService> service_;
};

}  // namespace qvx::application::delivery
