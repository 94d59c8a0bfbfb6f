/*
 * Turns the JSON text a page sends into one typed message, and builds the JSON and script text
 * that go back. The kind is checked first, then the object goes to the parser for that kind. Bad
 * input comes back as a variant value instead of an exception. An invoke with a usable id but a
 * bad command keeps its id so that it can be answered; the other failures carry only an error
 * text.
 */
#include "platform/linux/bridge.hpp"

namespace qvx::platform::linux_gtk {

namespace {

using json = nlohmann::ordered_json;

std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::discarded: return "nothing";
        // Signed, unsigned and floating-point numbers are separate types in the library and all
        // land here.
        default: return "a number";
    }
}

BridgeMessage parse_invoke(const json& message) {
    // operator[] on a const object needs the key to exist, so contains() is asked first. A missing
    // id becomes null and fails the type check.
    json id = message.contains("id") ? message["id"] : json();
    if (!id.is_number() && !id.is_string()) return BadMessage{"invoke without an id"};
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
        return BadInvoke{id, "invalid invoke message: `cmd` must be a non-empty string"};
    }
    InvokeMessage invoke{id, cmd->get<std::string>(), json::object()};
    auto args = message.find("args");
    // Missing and null args both leave the empty object set above.
    if (args != message.end() && !args->is_null()) invoke.args = *args;
    return invoke;
}

BridgeMessage parse_emit(const json& message) {
    auto event = message.find("event");
    if (event == message.end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
        return BadMessage{"emit without an event name"};
    }
    auto payload = message.find("payload");
    // An absent payload is not an error; it becomes null.
    return EmitMessage{event->get<std::string>(), payload == message.end() ? json() : *payload};
}

BridgeMessage parse_window_op(const json& message) {
    auto op = message.find("op");
    if (op == message.end() || !op->is_string()) return BadMessage{"window message without an op"};
    const auto& name = op->get_ref<const std::string&>();
    if (name == "start_drag") return WindowOpMessage{WindowOp::StartDrag};
    if (name == "minimize") return WindowOpMessage{WindowOp::Minimize};
    if (name == "toggle_maximize") return WindowOpMessage{WindowOp::ToggleMaximize};
    if (name == "close") return WindowOpMessage{WindowOp::Close};
    return BadMessage{"unknown window op `" + name + "`"};
}

}  // namespace

BridgeMessage parse_bridge_message(std::string_view text) {
    // The false turns exceptions off, so bad text yields a discarded value.
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) return BadMessage{"not JSON"};
    if (!message.is_object()) return BadMessage{"expected an object, got " + describe(message)};
    auto kind = message.find("kind");
    if (kind == message.end() || !kind->is_string()) return BadMessage{"message without a kind"};
    const auto& name = kind->get_ref<const std::string&>();
    if (name == "invoke") return parse_invoke(message);
    if (name == "emit") return parse_emit(message);
    if (name == "window") return parse_window_op(message);
    return BadMessage{"unknown message kind `" + name + "`"};
}

std::string dump_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string native_message_script(const nlohmann::ordered_json& message) {
    // The bootstrap returns early when window.__qvxNative exists, so repeating it with each
    // message resets neither the queue nor the receiver.
    std::string script = kBridgeBootstrapScript;
    script += "window.__qvxNative(";
    script += dump_json(message);
    script += ");";
    return script;
}

nlohmann::ordered_json reply_message(const nlohmann::ordered_json& id, bool ok, const nlohmann::ordered_json& value) {
    // A braced list of string-and-value pairs becomes an object, with its keys in the order
    // written here.
    return {{"kind", "reply"}, {"id", id}, {"ok", ok}, {"value", value}};
}

nlohmann::ordered_json event_message(const std::string& event, const nlohmann::ordered_json& payload) {
    return {{"kind", "event"}, {"event", event}, {"payload", payload}};
}

nlohmann::ordered_json drop_message(const std::vector<std::string>& paths) {
    return {{"kind", "drop"}, {"paths", paths}};
}

}  // namespace qvx::platform::linux_gtk
