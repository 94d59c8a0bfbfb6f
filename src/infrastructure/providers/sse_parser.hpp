#pragma once
// Server-sent events read as they arrive: bytes in, complete lines and events out.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::infrastructure::providers {

// A stream that sends one line, or one event, longer than these is cut off there: the
// parser stops with an error instead of holding an endless line in memory.
struct SseLimits {
    std::size_t max_line_bytes = 1024 * 1024;
    std::size_t max_event_bytes = 16 * 1024 * 1024;
};

struct SseEvent {
    std::string event;  // the "event:" field, empty when none
    std::string data;   // the "data:" lines of the event joined with "\n"
};

class SseParser {
public:
    // on_line gets every complete line (without its line break); on_event every event,
    // dispatched at the blank line that ends it. A callback returning false stops the
    // parser: later input is ignored and stopped() turns true.
    using LineHandler = std::function<bool(std::string_view line)>;
    using EventHandler = std::function<bool(const SseEvent& event)>;

    explicit SseParser(LineHandler on_line, EventHandler on_event = {}, SseLimits limits = {});

    // Feeds a piece of the stream; lines may be split across pieces anywhere.
    void feed(std::string_view bytes);
    // The end of the stream: a last line without a break and a pending event are delivered.
    void finish();
    bool stopped() const { return stopped_; }
    // Why the parser stopped by itself: "SSE line exceeds N bytes" or "SSE event exceeds N
    // bytes"; none while it runs or when a callback stopped it.
    const std::optional<std::string>& error() const { return error_; }

private:
    void take_line(std::string_view line);
    void dispatch();
    void stop_with(std::string error);

    LineHandler on_line_;
    EventHandler on_event_;
    std::string pending_;
    bool last_was_cr_ = false;
    bool stopped_ = false;
    std::optional<std::string> error_;
    SseLimits limits_;
    SseEvent event_;
    bool event_has_data_ = false;
};

// The payload of a line "data: ..." (line trimmed first, blanks after "data:" removed),
// or nothing for other lines.
std::optional<std::string_view> sse_data_payload(std::string_view line);

}  // namespace qvx::infrastructure::providers
