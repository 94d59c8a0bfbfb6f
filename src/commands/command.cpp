/*
 * Turns a raw invocation into typed arguments and its outcome into one answer. A handler asks
 * CommandContext for an argument by key; the context finds the JSON value, the convert_arg
 * overload for the wanted type checks it, and a refusal is wrapped in a text naming the key and
 * the command. CommandTable maps names to handlers with the mode they run in. The dispatcher finds
 * a handler there and settles the call once through respond.
 */
#include "commands/command.hpp"

#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace qvx::commands {

std::string_view command_error_kind_code(CommandErrorKind kind) {
    switch (kind) {
        case CommandErrorKind::KeyringLocked: return "keyring_locked";
        case CommandErrorKind::MicrophoneDenied: return "microphone_denied";
        case CommandErrorKind::DictationRunning: return "dictation_running";
        case CommandErrorKind::Cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumeration, since the switch covers each enumerator; it
    // keeps every path returning a code.
    return "cancelled";
}

json command_error_to_invoke_error(const CommandError& error) {
    if (!error.kind) return json(error.message);
    json value = json::object();
    value["message"] = error.message;
    value["kind"] = std::string(command_error_kind_code(*error.kind));
    return value;
}

json serialize_result_text_response(const std::string& text) {
    json value = json::object();
    value["result"] = text;
    return value;
}

// ---------------------------------------------------------------- converters

std::string describe_json_value(const json& v) {
    // Strings and floats go through dump, which keeps the quotes and escapes of a string and
    // writes 2.0 as "2.0", so it cannot be mistaken for an integer in the message.
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::array: return "a sequence";
        case json::value_t::object: return "a map";
        default: return "a value";
    }
}

namespace {

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

// Accepts a whole number only if it fits Int, and separates a wrong type ("invalid type") from a
// number out of range ("invalid value"). A float is refused as a wrong type even when it is whole,
// such as 5.0.
template <typename Int>
tl::expected<Int, std::string> integer_arg(const json& v, std::string_view expected) {
    // Must be tested first, because is_number_integer is also true for unsigned values, and
    // reading a large one as int64 would change it. For i32, 3000000000 exceeds 2147483647 and is
    // refused here.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
        return static_cast<Int>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            // The sign is tested before the cast below: for u64, -1 would turn into
            // 18446744073709551615, which equals the maximum and would pass the range test.
            if (i < 0) return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
            if (static_cast<std::uint64_t>(i) > std::numeric_limits<Int>::max())
                return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
        } else {
            if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
                return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
        }
        return static_cast<Int>(i);
    }
    return tl::unexpected(invalid_type(v, expected));
}

}  // namespace

// The unnamed pointer in each convert_arg only selects the overload by type. CommandContext passes
// a null pointer, so it must not be read.
tl::expected<bool, std::string> convert_arg(const json& v, bool*) {
    if (!v.is_boolean()) return tl::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

tl::expected<std::string, std::string> convert_arg(const json& v, std::string*) {
    if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

tl::expected<double, std::string> convert_arg(const json& v, double*) {
    // Integers are numbers too, so an argument of 3 is accepted and becomes 3.0.
    if (!v.is_number()) return tl::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}

tl::expected<std::int64_t, std::string> convert_arg(const json& v, std::int64_t*) {
    return integer_arg<std::int64_t>(v, "i64");
}
tl::expected<std::uint64_t, std::string> convert_arg(const json& v, std::uint64_t*) {
    return integer_arg<std::uint64_t>(v, "u64");
}
tl::expected<std::int32_t, std::string> convert_arg(const json& v, std::int32_t*) {
    return integer_arg<std::int32_t>(v, "i32");
}
tl::expected<std::uint32_t, std::string> convert_arg(const json& v, std::uint32_t*) {
    return integer_arg<std::uint32_t>(v, "u32");
}

// Passes any value through. Null does not arrive here by way of arg or optional_arg, as both treat
// it as absent first.
tl::expected<json, std::string> convert_arg(const json& v, json*) { return v; }

tl::expected<std::vector<std::string>, std::string> convert_arg(const json& v, std::vector<std::string>*) {
    if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        // One wrong item refuses the whole list, and the message describes that item, not the
        // list: ["a", 5] gives "invalid type: integer `5`, expected a string".
        if (!item.is_string()) return tl::unexpected(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// ---------------------------------------------------------------- context

CommandContext::CommandContext(state::AppHandlePtr app, platform::CommandInvocation invocation)
    : app_(std::move(app)), invocation_(std::move(invocation)) {
    // Guarantees a non-null args pointer, which args() and find dereference without a test; a call
    // sent without arguments looks like one with an empty object.
    if (!invocation_.args) invocation_.args = std::make_shared<const json>(json::object());
}

// The pointer refers into the invocation's arguments and is valid only as long as they are.
// Arguments that are not an object count as having no keys, so a required one is then reported as
// missing.
const json* CommandContext::find(std::string_view key) const {
    const json& args = *invocation_.args;
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

json CommandContext::missing_key(std::string_view key) const {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, name(), name(),
                       key);
}

json CommandContext::invalid_arg(std::string_view key, const std::string& reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, name(), reason);
}

json CommandContext::state_not_managed(std::string_view field) const {
    return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
                       "this command",
                       field, name());
}

// An empty label, an unknown label and a window that is already gone all end in the same error, so
// a handler that succeeds here holds a non-null window.
ArgResult<std::shared_ptr<platform::WebWindow>> CommandContext::require_webview_window() const {
    std::shared_ptr<platform::WebWindow> window;
    if (!invocation_.window_label.empty()) window = app_->windows().get_window(invocation_.window_label);
    if (!window) return tl::unexpected<json>(json("current webview is not a WebviewWindow"));
    return window;
}

void CommandContext::respond(const CommandResult& result) {
    if (!invocation_.respond) return;
    // The callback is taken out before it is called, so a second respond does nothing, even one
    // made from within the callback. The explicit reset is needed because a moved-from
    // std::function may still hold a target.
    auto respond = std::move(invocation_.respond);
    invocation_.respond = nullptr;
    if (result) {
        respond(true, *result);
    } else {
        respond(false, result.error());
    }
}

// ---------------------------------------------------------------- table

void CommandTable::add(std::string name, CommandSpec spec) {
    // emplace leaves an existing entry in place and reports false. Two handlers under one name is
    // a programming error, so the process stops during registration instead of silently keeping
    // the first.
    if (!commands_.emplace(std::move(name), std::move(spec)).second) {
        std::fprintf(stderr, "command registered twice\n");
        std::abort();
    }
}

void CommandTable::add_sync(std::string name, CommandHandler handler) {
    add(std::move(name), CommandSpec{CommandMode::Sync, std::move(handler)});
}

void CommandTable::add_async(std::string name, CommandHandler handler) {
    add(std::move(name), CommandSpec{CommandMode::Async, std::move(handler)});
}

void CommandTable::add_waiting(std::string name, CommandHandler handler) {
    add(std::move(name), CommandSpec{CommandMode::Waiting, std::move(handler)});
}

// The pointer stays valid while further commands are added, since unordered_map does not move its
// elements when it grows. Null means that no command has this exact name.
const CommandSpec* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(std::string(name));
    return it == commands_.end() ? nullptr : &it->second;
}

// The order is that of the hash map and thus unspecified; a caller that needs a stable list has to
// sort it.
std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& [name, spec] : commands_) out.push_back(name);
    return out;
}

}  // namespace qvx::commands
