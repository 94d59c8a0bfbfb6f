#pragma once
// What every command handler works with: the invocation's arguments read by
// the shell's rules, the implicit arguments (AppState, the window records, the
// application handle, the calling window), and the reply forms.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/window_system.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "state/window_records.hpp"

namespace qvx::commands {

// Command arguments and replies keep their members in the order they are written.
using json = nlohmann::ordered_json;

enum class CommandErrorKind { KeyringLocked, MicrophoneDenied, DictationRunning, Cancelled };
std::string_view command_error_kind_code(CommandErrorKind kind);

struct CommandError {
    std::string message;
    std::optional<CommandErrorKind> kind;
};

// The error value a page sees: the message as a JSON string, or {"message","kind"} with a kind.
json command_error_to_invoke_error(const CommandError& error);

// A handler's outcome: the reply value, or the error value (a JSON string or object).
using CommandResult = tl::expected<json, json>;

inline tl::unexpected<json> reject(std::string message) { return tl::unexpected<json>(json(std::move(message))); }
inline tl::unexpected<json> reject(const CommandError& error) {
    return tl::unexpected<json>(command_error_to_invoke_error(error));
}

// {"result": text}, the reply of the commands that produce a text.
json serialize_result_text_response(const std::string& text);

template <typename T>
using ArgResult = tl::expected<T, json>;

// Converters from an argument's JSON to a parameter type. The reason is written
// like "invalid type: string \"x\", expected a boolean".
std::string describe_json_value(const json& value);
tl::expected<bool, std::string> convert_arg(const json& v, bool*);
tl::expected<std::string, std::string> convert_arg(const json& v, std::string*);
tl::expected<double, std::string> convert_arg(const json& v, double*);
tl::expected<std::int64_t, std::string> convert_arg(const json& v, std::int64_t*);
tl::expected<std::uint64_t, std::string> convert_arg(const json& v, std::uint64_t*);
tl::expected<std::int32_t, std::string> convert_arg(const json& v, std::int32_t*);
tl::expected<std::uint32_t, std::string> convert_arg(const json& v, std::uint32_t*);
tl::expected<json, std::string> convert_arg(const json& v, json*);
tl::expected<std::vector<std::string>, std::string> convert_arg(const json& v, std::vector<std::string>*);

class CommandContext {
public:
    CommandContext(state::AppHandlePtr app, platform::CommandInvocation invocation);

    const std::string& name() const { return invocation_.command; }
    const json& args() const { return *invocation_.args; }
    const std::string& window_label() const { return invocation_.window_label; }
    state::AppHandle& app() const { return *app_; }
    const state::AppHandlePtr& app_ptr() const { return app_; }

    // A required argument: absent, null or of the wrong type fails with the shell's text.
    template <typename T>
    ArgResult<T> arg(std::string_view key) const {
        const json* value = find(key);
        if (!value || value->is_null()) return tl::unexpected<json>(missing_key(key));
        auto converted = convert_arg(*value, static_cast<T*>(nullptr));
        if (!converted) return tl::unexpected<json>(invalid_arg(key, converted.error()));
        return std::move(*converted);
    }

    // An optional argument: absent or null is "not given".
    template <typename T>
    ArgResult<std::optional<T>> optional_arg(std::string_view key) const {
        const json* value = find(key);
        if (!value || value->is_null()) return std::optional<T>{};
        auto converted = convert_arg(*value, static_cast<T*>(nullptr));
        if (!converted) return tl::unexpected<json>(invalid_arg(key, converted.error()));
        return std::optional<T>(std::move(*converted));
    }

    // The shell's error for an argument its reader refused: "invalid args `key` for command ...: reason".
    json argument_error(std::string_view key, const std::string& reason) const { return invalid_arg(key, reason); }

    // Implicit arguments.
    ArgResult<state::AppStatePtr> app_state() const { return managed<state::AppState>("state"); }
    ArgResult<std::shared_ptr<state::WindowModeState>> window_mode_state() const {
        return managed<state::WindowModeState>("window_mode_state");
    }
    ArgResult<std::shared_ptr<state::CloseOnXState>> close_on_x_state() const {
        return managed<state::CloseOnXState>("close_on_x_state");
    }
    // The calling window, which must be a top-level window's web view.
    ArgResult<std::shared_ptr<platform::WebWindow>> require_webview_window() const;

    template <typename T>
    ArgResult<std::shared_ptr<T>> managed(std::string_view field) const {
        auto value = app_->managed.try_get<T>();
        if (!value) return tl::unexpected<json>(state_not_managed(field));
        return value;
    }

    // Settles the call; only the dispatcher calls this.
    void respond(const CommandResult& result);

private:
    const json* find(std::string_view key) const;
    json missing_key(std::string_view key) const;
    json invalid_arg(std::string_view key, const std::string& reason) const;
    json state_not_managed(std::string_view field) const;

    state::AppHandlePtr app_;
    platform::CommandInvocation invocation_;
};

using CommandHandler = std::function<CommandResult(CommandContext&)>;

// Async runs on the shared runtime; Waiting on a thread of its own (a command that may wait
// for minutes, such as an installation that waits for the user to be away).
enum class CommandMode { Sync, Async, Waiting };

struct CommandSpec {
    CommandMode mode = CommandMode::Sync;
    CommandHandler handler;
};

// The commands by exact name. Each command group registers its own.
class CommandTable {
public:
    void add_sync(std::string name, CommandHandler handler);
    void add_async(std::string name, CommandHandler handler);
    void add_waiting(std::string name, CommandHandler handler);
    const CommandSpec* find(std::string_view name) const;
    std::size_t size() const { return commands_.size(); }
    std::vector<std::string> names() const;

private:
    void add(std::string name, CommandSpec spec);
    std::unordered_map<std::string, CommandSpec> commands_;
};

// Shorthand for handlers: unwrap an ArgResult or return its error.
#define QVX_TRY_ARG(var, expr)                          \
    auto var##_result__ = (expr);                       \
    if (!var##_result__) return tl::unexpected<::qvx::commands::json>(var##_result__.error()); \
    auto var = std::move(*var##_result__)

}  // namespace qvx::commands
