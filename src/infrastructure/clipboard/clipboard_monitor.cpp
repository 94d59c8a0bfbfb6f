#include "infrastructure/clipboard/clipboard_monitor.hpp"

#include <pthread.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/regex.hpp"
#include "domain/uuid_text.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/clipboard/clipboard_files.hpp"
#include "infrastructure/documents/image_thumbnail.hpp"
#include "infrastructure/clipboard/selection_capture.hpp"
#include "platform/clipboard_watch.hpp"

namespace qvx::infrastructure::clipboard {

using platform::Selection;

namespace {

constexpr std::size_t kPreviewChars = 400;
constexpr std::size_t kFullTextMaxChars = 50'000;

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string file_name_or_path(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return path;
    return path.substr(slash + 1);
}

ClipboardSnapshot image_snapshot(const std::string& data_url) {
    ClipboardSnapshot s;
    s.kind = "image";
    s.preview = data_url;
    return s;
}

ClipboardSnapshot empty_snapshot() {
    ClipboardSnapshot s;
    s.kind = "empty";
    return s;
}

bool secret_hint(ClipboardService& service) {
    auto* watch = platform::clipboard_watch(service.clipboard.get());
    if (!watch) return false;
    std::lock_guard lock(CLIPBOARD_LOCK);
    return watch->marked_secret();
}

bool same_snapshot(const ClipboardSnapshot& a, const ClipboardSnapshot& b) {
    return a.kind == b.kind && a.preview == b.preview && a.char_count == b.char_count;
}

}  // namespace

ClipboardSnapshot make_document_text_snapshot(const std::string& text) {
    ClipboardSnapshot s = make_text_snapshot(text);
    if (s.char_count && *s.char_count > kPreviewChars) s.full_text = text;
    return s;
}

ClipboardSnapshot capture_clipboard_snapshot(ClipboardService& service, bool seed) {
    const std::vector<std::string> files = read_clipboard_file_paths(service);
    if (auto audio = first_path_with_extension(files, audio_extensions())) {
        ClipboardSnapshot s;
        s.kind = "audio";
        s.preview = file_name_or_path(*audio);
        return s;
    }
    if (auto text = read_clipboard_text_for_action(service); text && !text->empty()) return make_text_snapshot(*text);
    if (auto path = first_path_with_extension(files, text_extensions()))
        if (auto text = text_file_content(*path)) return make_document_text_snapshot(*text);
    if (auto image = read_clipboard_image(service)) {
        if (auto rgba = documents::decode_image_rgba(image->png))
            if (auto url = documents::thumbnail_data_url(*rgba)) return image_snapshot(*url);
    }
    if (auto path = first_path_with_extension(files, image_extensions()))
        if (auto bytes = read_file_up_to(*path, kMaxImageFileBytes))
            if (auto rgba = documents::decode_image_rgba(*bytes))
                if (auto url = documents::thumbnail_data_url(*rgba)) return image_snapshot(*url);
    if (auto path = first_path_with_extension(files, pdf_extensions()))
        if (auto text = pdf_file_text(*path)) return make_document_text_snapshot(*text);
    if (auto path = first_path_with_extension(files, office_extensions()))
        if (auto text = office_file_text(*path)) return make_document_text_snapshot(*text);
    if (files.empty()) {
        if (!seed) return empty_snapshot();
        if (auto written = write_clipboard_text(service, WELCOME_TEXT, false); !written)
            log::warn("ClipboardMonitor: could not write the welcome text: {}", written.error());
        return make_text_snapshot(std::string(WELCOME_TEXT));
    }
    ClipboardSnapshot s;
    s.kind = "files";
    for (std::size_t i = 0; i < files.size(); ++i) s.preview += (i ? ", " : "") + files[i];
    return s;
}

nlohmann::ordered_json clipboard_snapshot_to_json(const ClipboardSnapshot& snapshot) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["content_type"] = snapshot.kind;
    // A snapshot of a file list without paths, and an empty one, carry no preview.
    if (snapshot.kind != "empty" && !(snapshot.kind == "files" && snapshot.preview.empty()))
        out["preview"] = snapshot.preview;
    if (snapshot.char_count) out["char_count"] = *snapshot.char_count;
    if (snapshot.full_text) out["full_text"] = *snapshot.full_text;
    return out;
}

bool looks_like_secret(std::string_view text) {
    static const std::vector<Regex> patterns = [] {
        std::vector<Regex> out;
        for (const char* p : {
                 R"(sk-[A-Za-z0-9]{20,})",
                 R"(sk-(?:proj|svcacct|admin|or-v1)-[A-Za-z0-9_\-]{20,})",
                 R"(sk-ant-[A-Za-z0-9_\-]{20,})",
                 R"(\bsk_[A-Za-z0-9]{20,})",
                 R"(\bpplx-[A-Za-z0-9]{20,})",
                 R"(\bhf_[A-Za-z0-9]{20,})",
                 R"(AIza[A-Za-z0-9\-_]{35,})",
                 R"(gsk_[A-Za-z0-9]{20,})",
                 R"(xai-[A-Za-z0-9]{20,})",
                 R"(eyJ[A-Za-z0-9_\-]+\.eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-.+/=]+)",
             }) {
            if (auto compiled = Regex::compile(p)) out.push_back(std::move(*compiled));
        }
        return out;
    }();
    for (const auto& pattern : patterns)
        if (pattern.search(text)) return true;
    return false;
}

// ---- the monitor ----

struct ClipboardMonitor::Inner {
    ClipboardMonitorContext context;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> wakeups{0};
    // Wake-ups: a clipboard change, an own write, or stop.
    std::mutex wake_lock;
    std::condition_variable wake_cv;
    bool woken = false;
    std::uint64_t last_seen = 0;
    // The text of the last change left out as own, grabbed or secret (its hash only):
    // X11 may announce one owner's content more than once, and a repeat is left out too.
    std::optional<std::uint64_t> skipped_text;
    mutable std::mutex snapshot_lock;
    std::optional<ClipboardSnapshot> last;
    mutable FullImageStore images;

    void poke() {
        {
            std::lock_guard lock(wake_lock);
            woken = true;
        }
        wake_cv.notify_all();
    }

    void emit(const std::string& event) {
        if (context.emit) context.emit(event);
    }

    // Takes up to `changes` from the own-write count; how many it took.
    std::uint32_t take_internal(std::uint64_t changes) {
        auto& counter = *context.service->internal_writes;
        std::uint32_t value = counter.load();
        for (;;) {
            const std::uint32_t taken = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, changes));
            if (counter.compare_exchange_weak(value, value - taken)) return taken;
        }
    }

    void keep_image(const std::string& entry_id, std::string bytes, std::size_t limit) {
        if (bytes.size() > kMaxKeptFullImageBytes) {
            log::info("Clipboard history: original image too large to keep ({} bytes), thumbnail only", bytes.size());
            return;
        }
        std::lock_guard lock(images.lock);
        images.images.emplace_front(entry_id, std::move(bytes));
        while (images.images.size() > limit) images.images.pop_back();
    }

    bool handle_change();
    void record(const ClipboardSnapshot& snapshot);
    void run();
};

bool ClipboardMonitor::Inner::handle_change() {
    ClipboardService& service = *context.service;
    if (!service.clipboard) return false;
    const std::uint64_t count = service.clipboard->change_count();
    if (count == last_seen) return false;
    const std::uint64_t changes = count - last_seen;
    // Remembered before anything else, so a skipped change is never handled twice.
    last_seen = count;
    const bool ours = service.clipboard->owns(Selection::Clipboard);
    const std::uint32_t own_writes = take_internal(changes);
    // Every change seen was an own write, or the latest was and the clipboard is still ours.
    const bool internal = own_writes > 0 && (own_writes >= changes || ours);

    auto leave_out_secret = [&](std::optional<std::uint64_t> text_hash) {
        skipped_text = text_hash;
        {
            std::lock_guard lock(snapshot_lock);
            last = empty_snapshot();
        }
        emit("clipboard-changed");
        log::info("ClipboardMonitor: content marked secret by its owner, not recorded");
        return true;
    };
    if (!ours && secret_hint(service)) return leave_out_secret(own_text_hash(read_clipboard_text_or_empty(service)));

    ClipboardSnapshot snapshot = capture_clipboard_snapshot(service, false);
    // Asked again once the content is read: an owner that took the clipboard an instant ago
    // may not have answered what it offers the first time, and its hint must still count.
    if (!ours && secret_hint(service))
        return leave_out_secret(snapshot.kind == "text"
                                    ? std::optional(own_text_hash(snapshot.full_text.value_or(snapshot.preview)))
                                    : std::nullopt);
    {
        std::lock_guard lock(snapshot_lock);
        last = snapshot;
    }
    emit("clipboard-changed");

    bool grab = false;
    {
        auto& state = auto_copy_grab();
        std::lock_guard lock(state.lock);
        const auto now = service.time().monotonic_now();
        if (state.state.in_progress) {
            if (!internal) {
                state.state.seen_during_grab = true;
                grab = true;
            }
        } else if (auto expected = std::exchange(state.state.expected, std::nullopt)) {
            const auto age = now - expected->second;
            const bool recent = age < kAutoCopyGrabWindow || age.count() < 0;
            grab = !internal && recent && same_snapshot(snapshot, expected->first);
        }
    }
    const std::optional<std::uint64_t> text_hash =
        snapshot.kind == "text" ? std::optional(own_text_hash(snapshot.full_text.value_or(snapshot.preview)))
                                : std::nullopt;
    if (internal) {
        skipped_text = text_hash;
        log::debug("ClipboardMonitor: internal write suppressed");
        return true;
    }
    if (grab) {
        skipped_text = text_hash;
        log::info("ClipboardMonitor: selection grabbed by an action's auto-copy, not recorded");
        return true;
    }
    if (text_hash && skipped_text == text_hash) {
        log::debug("ClipboardMonitor: the content of a change left out is announced again, not recorded");
        return true;
    }
    skipped_text.reset();
    record(snapshot);
    return true;
}

void ClipboardMonitor::Inner::record(const ClipboardSnapshot& snapshot) {
    ClipboardService& service = *context.service;
    bool enabled = false;
    std::uint64_t max_chars = kFullTextMaxChars;
    std::size_t max_entries = 25;
    {
        if (!context.settings) return;
        auto settings = context.settings->lock();
        if (!settings) return;
        enabled = (*settings)->history.clipboard_history_enabled;
        max_chars = (*settings)->history.full_text_max_chars;
        max_entries = (*settings)->history.max_entries;
    }
    if (!enabled) {
        log::debug("ClipboardMonitor: clipboard history disabled in settings");
        return;
    }
    if (snapshot.kind != "text" && snapshot.kind != "image") {
        log::debug("ClipboardMonitor: skipping non-recordable content (type={})", snapshot.kind);
        return;
    }
    const double now = catalogs::unix_time_now_secs();
    std::string image_payload;
    domain::CutText text;
    if (snapshot.kind == "image") {
        image_payload = snapshot.preview;
        if (image_payload.size() > 21 && image_payload.rfind(documents::kPngDataUrlPrefix, 0) == 0)
            image_payload.erase(0, documents::kPngDataUrlPrefix.size());
    } else {
        std::string fresh = read_clipboard_text_or_empty(service);
        if (!fresh.empty() && text_names_only_files(fresh, read_clipboard_file_paths(service))) fresh.clear();
        // Another program may have taken the clipboard since the change was looked at (a
        // password manager's copy among them): its text belongs to the next change, not here.
        if (service.clipboard->change_count() != last_seen) fresh.clear();
        if (!fresh.empty()) {
            text = domain::truncate_to_char_limit(fresh, max_chars);
        } else {
            const std::string& fallback = snapshot.full_text ? *snapshot.full_text : snapshot.preview;
            text = domain::truncate_to_char_limit(fallback, max_chars);
            const std::size_t kept = char_count(text.text);
            if (!text.cut_at && snapshot.char_count && *snapshot.char_count > kept) text.cut_at = kept;
        }
    }
    if (!context.history) return;
    {
        auto history = context.history->lock();
        if (!history) return;
        const auto& entries = (*history)->entries();
        if (!entries.empty()) {
            const auto& newest = entries.front();
            const bool recent = newest.entry_type == domain::HistoryEntryType::Clipboard &&
                                newest.timestamp >= now - catalogs::kClipboardDuplicateWindowSecs;
            const bool same = snapshot.kind == "image"
                                  ? newest.image_base64 && *newest.image_base64 == image_payload
                                  : !snapshot.preview.empty() && newest.output_preview == snapshot.preview &&
                                        newest.output_full == text.text;
            if (recent && same) {
                log::debug("Clipboard history: skipping duplicate entry");
                return;
            }
        }
    }
    domain::HistoryEntry entry;
    entry.id = domain::new_uuid_text();
    entry.action_name = "Clipboard";
    entry.model_id = "clipboard";
    entry.timestamp = now;
    entry.entry_type = domain::HistoryEntryType::Clipboard;
    entry.status = domain::HistoryEntryStatus::Success;
    std::optional<std::string> full_image;
    if (snapshot.kind == "text") {
        if (snapshot.preview.empty()) return;
        if (snapshot.preview == WELCOME_TEXT) {
            log::debug("Clipboard history: skipping welcome-text seed entry");
            return;
        }
        if (looks_like_secret(snapshot.preview) || looks_like_secret(text.text)) {
            log::info("Clipboard history: skipping entry that looks like an API key/token");
            return;
        }
        entry.output_preview = snapshot.preview;
        entry.output_full = text.text;
        entry.output_cut_at = text.cut_at;
    } else {
        if (snapshot.preview.empty()) return;
        full_image = read_clipboard_image_png(service);
        entry.image_base64 = image_payload;
    }
    log::info("ClipboardMonitor: recording clipboard history entry (type={})", snapshot.kind);
    const std::string id = entry.id;
    {
        auto history = context.history->lock();
        if (!history) return;
        (*history)->push(std::move(entry), false);
    }
    if (full_image) keep_image(id, std::move(*full_image), max_entries);
    emit("history-changed");
}

void ClipboardMonitor::Inner::run() {
    // Linux keeps 15 bytes of a thread name: "clipboard-monitor" shows as "clipboard-monit".
    pthread_setname_np(pthread_self(), "clipboard-monit");
    {
        std::lock_guard lock(context.service->monitor_waker_lock);
        context.service->monitor_waker = [this] { poke(); };
    }
    auto* watch = platform::clipboard_watch(context.service->clipboard.get());
    if (watch) watch->set_change_listener([this] { poke(); });
    log::info("ClipboardMonitor started");
    while (!stop) {
        {
            std::lock_guard lock(wake_lock);
            woken = false;
        }
        handle_change();
        std::unique_lock lock(wake_lock);
        wake_cv.wait(lock, [this] { return woken || stop.load(); });
        ++wakeups;
    }
    if (watch) watch->set_change_listener(nullptr);
    {
        std::lock_guard lock(context.service->monitor_waker_lock);
        context.service->monitor_waker = nullptr;
    }
    log::info("ClipboardMonitor stopped");
}

ClipboardMonitor& program_clipboard_monitor() {
    static ClipboardMonitor monitor;
    return monitor;
}

ClipboardMonitor::ClipboardMonitor() : inner_(std::make_shared<Inner>()) {}
ClipboardMonitor::ClipboardMonitor(ClipboardMonitor&&) noexcept = default;
ClipboardMonitor& ClipboardMonitor::operator=(ClipboardMonitor&& other) noexcept {
    if (this != &other) {
        stop();
        inner_ = std::move(other.inner_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}
ClipboardMonitor::~ClipboardMonitor() { stop(); }

void ClipboardMonitor::start(ClipboardMonitorContext context, bool run_thread) {
    stop();
    inner_->stop = false;
    inner_->wakeups = 0;
    inner_->context = std::move(context);
    if (!inner_->context.service) inner_->context.service = std::make_shared<ClipboardService>();
    ClipboardService& service = *inner_->context.service;
    ClipboardSnapshot seeded = capture_clipboard_snapshot(service, true);
    {
        std::lock_guard lock(inner_->snapshot_lock);
        inner_->last = std::move(seeded);
    }
    // Read after the capture, so that the seeding write is not taken for a change.
    inner_->last_seen = service.clipboard ? service.clipboard->change_count() : 0;
    service.internal_writes->store(0);
    if (!run_thread) return;
    inner_->running = true;
    thread_ = std::thread([inner = inner_] {
        inner->run();
        inner->running = false;
    });
}

void ClipboardMonitor::stop() {
    if (!inner_) return;
    inner_->stop = true;
    inner_->poke();
    if (thread_.joinable()) thread_.join();
}

bool ClipboardMonitor::running() const { return inner_ && inner_->running; }

std::uint64_t ClipboardMonitor::wakeups() const { return inner_ ? inner_->wakeups.load() : 0; }

bool ClipboardMonitor::handle_change() { return inner_->handle_change(); }

std::optional<ClipboardSnapshot> ClipboardMonitor::last_snapshot() const {
    std::lock_guard lock(inner_->snapshot_lock);
    return inner_->last;
}

void ClipboardMonitor::set_last_snapshot(ClipboardSnapshot snapshot) {
    std::lock_guard lock(inner_->snapshot_lock);
    inner_->last = std::move(snapshot);
}

std::optional<std::string> ClipboardMonitor::full_image(const std::string& entry_id) const {
    std::lock_guard lock(inner_->images.lock);
    for (const auto& [id, bytes] : inner_->images.images)
        if (id == entry_id) return bytes;
    return std::nullopt;
}

void ClipboardMonitor::keep_full_image(const std::string& entry_id, std::string bytes, std::size_t limit) {
    inner_->keep_image(entry_id, std::move(bytes), limit);
}

}  // namespace qvx::infrastructure::clipboard
