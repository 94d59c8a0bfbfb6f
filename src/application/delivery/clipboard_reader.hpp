#pragma once
// What the action pipeline reads from the clipboard, and nothing more. The desktop's
// clipboard service is adapted to this interface at start-up; chains and tests hand
// the pipeline an InMemoryClipboardReader instead.
//
// Every read either succeeds or fails with kClipboardBusyText ("clipboard held by
// another program") when the clipboard cannot be read at all. An empty clipboard is no
// failure. The reader is used under its slot's lock (ClipboardReaderSlot), so one
// pipeline step at a time reads through it; implementations need not lock themselves.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/guarded.hpp"
#include "core/result.hpp"

namespace qvx::application::delivery {

inline constexpr const char* kClipboardBusyText = "clipboard held by another program";
inline constexpr const char* kClipboardReaderLockPrefix = "Clipboard lock poisoned: ";

// An image as the clipboard (or a copied image file) holds it: the encoded bytes of a
// PNG, JPEG, BMP, GIF or other format the image decoder recognises from its content.
struct ClipboardImage {
    std::string encoded;
};

class ClipboardReader {
public:
    virtual ~ClipboardReader() = default;

    // The plain text on the clipboard (possibly empty).
    virtual Result<std::string> read_text() = 0;

    // The input of an AI action: the clipboard's text when it is not empty (and is not
    // just the paths of copied files); else the text of a copied ".txt" file; else an
    // empty text when the clipboard holds an image or a copied image file; else the text
    // extracted from a copied document file; else an empty text.
    virtual Result<std::string> read_action_input() = 0;

    // The clipboard's image; else the bytes of the first copied file whose lower-cased
    // name ends with .png .jpg .jpeg .gif .bmp .webp .tiff or .tif; else none.
    virtual Result<std::optional<ClipboardImage>> read_image() = 0;

    // The HTML fragment on the clipboard (the "text/html" target; on Windows the part
    // between StartFragment and EndFragment), or none when there is no HTML or it cannot
    // be read. Never fails.
    virtual std::optional<std::string> read_html() = 0;
};

using ClipboardReaderPtr = std::shared_ptr<ClipboardReader>;
// The shared, separately locked reader of the application state.
using ClipboardReaderSlot = Guarded<ClipboardReaderPtr>;

std::shared_ptr<ClipboardReaderSlot> make_clipboard_reader_slot(ClipboardReaderPtr reader);

// A clipboard in memory: what it was given, read back as it is. `busy` makes every
// failing read fail with kClipboardBusyText. Thread-safe.
class InMemoryClipboardReader final : public ClipboardReader {
public:
    InMemoryClipboardReader() = default;
    explicit InMemoryClipboardReader(std::string text) : text_(std::move(text)) {}

    void set_text(std::string text);
    void set_action_input(std::optional<std::string> text);  // none: the same as read_text
    void set_image(std::optional<ClipboardImage> image);
    void set_html(std::optional<std::string> html);
    void set_busy(bool busy);
    int reads() const;  // reads of text, action input and image so far

    Result<std::string> read_text() override;
    Result<std::string> read_action_input() override;
    Result<std::optional<ClipboardImage>> read_image() override;
    std::optional<std::string> read_html() override;

private:
    mutable std::mutex mutex_;
    std::string text_;
    std::optional<std::string> action_input_;
    std::optional<ClipboardImage> image_;
    std::optional<std::string> html_;
    bool busy_ = false;
    int reads_ = 0;
};

// Fails every read: the reader of a program that has no clipboard backend.
class UnavailableClipboardReader final : public ClipboardReader {
public:
    Result<std::string> read_text() override { return fail(kClipboardBusyText); }
    Result<std::string> read_action_input() override { return fail(kClipboardBusyText); }
    Result<std::optional<ClipboardImage>> read_image() override { return fail(kClipboardBusyText); }
    std::optional<std::string> read_html() override { return std::nullopt; }
};

}  // namespace qvx::application::delivery
