/*
 * Splits a byte stream into lines and gathers those lines into server-sent events. Bytes go in
 * through feed in chunks of any size; each complete line goes to the line handler first and then,
 * if there is an event handler, into the event being built, which a blank line dispatches. Call
 * finish once the stream ends. A handler that returns false, or a limit exceeded, stops the
 * parser, and further input is ignored.
 */
#include "infrastructure/providers/sse_parser.hpp"

#include <cctype>

namespace qvx::infrastructure::providers {

namespace {
std::string_view trim_sse(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}
}  // namespace

SseParser::SseParser(LineHandler on_line, EventHandler on_event, SseLimits limits)
    : on_line_(std::move(on_line)), on_event_(std::move(on_event)), limits_(limits) {}

void SseParser::stop_with(std::string error) {
    stopped_ = true;
    error_ = std::move(error);
    pending_.clear();
    pending_.shrink_to_fit();
    event_ = {};
}

void SseParser::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (stopped_) return;
        // The flag is a member, so a "\r\n" split between two calls of feed still counts as one
        // line end and yields no extra blank line.
        if (c == '\n' && last_was_cr_) {  // the second half of "\r\n"
            last_was_cr_ = false;
            continue;
        }
        last_was_cr_ = c == '\r';
        if (c == '\n' || c == '\r') {
            std::string line;
            // Leaves pending_ empty for the next line before any handler runs.
            line.swap(pending_);
            take_line(line);
        } else {
            // Tested before the byte is added, so a line of exactly the limit is still accepted.
            if (pending_.size() >= limits_.max_line_bytes) {
                stop_with("SSE line exceeds " + std::to_string(limits_.max_line_bytes) + " bytes");
                return;
            }
            pending_.push_back(c);
        }
    }
}

// Delivers a last line without a line end, and then an event that no blank line closed.
void SseParser::finish() {
    if (stopped_) return;
    if (!pending_.empty()) {
        std::string line;
        line.swap(pending_);
        take_line(line);
    }
    if (!stopped_) dispatch();
}

void SseParser::take_line(std::string_view line) {
    if (on_line_ && !on_line_(line)) {
        // A stop asked for by a handler sets no error text, unlike one caused by a limit.
        stopped_ = true;
        return;
    }
    if (!on_event_) return;
    if (line.empty()) {
        dispatch();
        return;
    }
    if (line.front() == ':') return;  // comment
    const auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Only one space after the colon belongs to the syntax; further ones are part of the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        // The extra 1 allows for the newline that may join this value to the data before it.
        if (event_.data.size() + value.size() + 1 > limits_.max_event_bytes) {
            stop_with("SSE event exceeds " + std::to_string(limits_.max_event_bytes) + " bytes");
            return;
        }
        // Several data lines form one text: "data: a" and "data: b" give "a\nb". The flag, not the
        // text, decides this, so an empty first data line still counts.
        if (event_has_data_) event_.data.push_back('\n');
        event_.data.append(value);
        event_has_data_ = true;
    } else if (field == "event") {
        event_.event = std::string(value);
    }
}

void SseParser::dispatch() {
    if (!on_event_ || !event_has_data_) {
        // A blank line after an event name without data drops that name, so it cannot stick to the
        // next event.
        event_ = {};
        return;
    }
    // The state is reset before the handler is called, so the next event starts empty whatever the
    // handler returns.
    SseEvent done = std::move(event_);
    event_ = {};
    event_has_data_ = false;
    if (!on_event_(done)) stopped_ = true;
}

// Works on a single line without parser state. Unlike take_line it removes all white space around
// the payload: "data:  [DONE] " gives "[DONE]". A line without the prefix gives nothing, while a
// bare "data:" gives an empty payload.
std::optional<std::string_view> sse_data_payload(std::string_view line) {
    line = trim_sse(line);
    if (line.substr(0, 5) != "data:") return std::nullopt;
    line.remove_prefix(5);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    return line;
}

}  // namespace qvx::infrastructure::providers
