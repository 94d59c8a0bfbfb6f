#pragma once
// The wire protocol between a page and the native side.
//
// Page → native: a JSON string posted to the script-message handler "ipc":
//   {"kind":"invoke","id":N,"cmd":"name","args":{...}}
//   {"kind":"emit","event":"name","payload":...}
//   {"kind":"window","op":"start_drag"|"minimize"|"toggle_maximize"|"close"}
// Native → page: window.__qvxNative(<json>) with
//   {"kind":"reply","id":N,"ok":bool,"value":...}
//   {"kind":"event","event":"name","payload":...}
//   {"kind":"drop","paths":[...]}
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvx::platform::linux_gtk {

// The name of the script-message handler pages post to.
inline constexpr const char* kIpcHandlerName = "ipc";

// Injected at document start in every top frame: a queue that holds native
// messages until the page's bridge installs its receiver, so none is lost.
inline constexpr const char* kBridgeBootstrapScript =
    "(function(){if(window.__qvxNative)return;var q=[],r=null;window.__qvxNative=function(m){if(r)r(m);"
    "else q.push(m)};window.__qvxSetReceiver=function(f){r=f;while(q.length)f(q.shift())};})();";

struct InvokeMessage {
    nlohmann::ordered_json id;
    std::string command;
    nlohmann::ordered_json args;  // an object; {} when the page sent none
};

struct EmitMessage {
    std::string event;
    nlohmann::ordered_json payload;  // null when the page sent none
};

enum class WindowOp { StartDrag, Minimize, ToggleMaximize, Close };

struct WindowOpMessage {
    WindowOp op;
};

// An invoke that cannot be carried out but can still be answered.
struct BadInvoke {
    nlohmann::ordered_json id;
    std::string error;
};

// A message that cannot be understood at all (nothing to answer).
struct BadMessage {
    std::string error;
};

using BridgeMessage = std::variant<InvokeMessage, EmitMessage, WindowOpMessage, BadInvoke, BadMessage>;

BridgeMessage parse_bridge_message(std::string_view text);

// Script text that hands one message to the page. It carries the bootstrap
// queue itself, so it is safe to evaluate before the user script has run.
std::string native_message_script(const nlohmann::ordered_json& message);

nlohmann::ordered_json reply_message(const nlohmann::ordered_json& id, bool ok, const nlohmann::ordered_json& value);
nlohmann::ordered_json event_message(const std::string& event, const nlohmann::ordered_json& payload);
nlohmann::ordered_json drop_message(const std::vector<std::string>& paths);

// JSON text that never throws on invalid UTF-8 (bad bytes become U+FFFD).
std::string dump_json(const nlohmann::ordered_json& value);

}  // namespace qvx::platform::linux_gtk
