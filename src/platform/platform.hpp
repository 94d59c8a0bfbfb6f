#pragma once
// Everything the operating system provides, as one aggregate. main.cpp fills it
// with the Linux backends; tests fill it with the fakes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "platform/audio_input.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/key_sender.hpp"
#include "platform/secret_store.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/hotkey_probe.hpp"
#include "platform/input_hooks.hpp"
#include "platform/tray.hpp"
#include "platform/window_system.hpp"

namespace qvx::platform {

struct Platform {
    std::shared_ptr<WindowSystem> windows;
    std::shared_ptr<Clock> clock;
    // The user's home folder (the data folder lives below it); empty when unknown.
    std::string home_dir;
    // The notification-area icon; none: the program runs without one.
    std::shared_ptr<Tray> tray;
    // Start at log-in; none: enabling and disabling fail.
    std::shared_ptr<Autostart> autostart;
    // The credential store for connection secrets; none: every secret call is unavailable.
    std::shared_ptr<SecretStore> secrets;
    // The save and open dialogs; none: a dialog fails.
    std::shared_ptr<FileDialogs> file_dialogs;
    // Opening addresses and files with their default programs, and the file manager;
    // none: every such call fails with kNoDesktopShell.
    std::shared_ptr<DesktopShell> shell;
    // The active window, the window list, monitors and pointer; none: nothing is in front.
    std::shared_ptr<Desktop> desktop;
    // The clipboard (CLIPBOARD and PRIMARY); none: reads are empty and writes fail.
    std::shared_ptr<Clipboard> clipboard;
    // Simulated copy, paste and Enter keys and the modifier state; none: no keys are sent.
    std::shared_ptr<KeySender> keys;
    // Replaces the running program with a new start of its own executable with
    // these arguments (without the program path); returns only when that failed.
    // Empty: the program re-executes /proc/self/exe. Tests record the call.
    std::function<Result<void>(const std::vector<std::string>& args)> relaunch;
    // The desktop's keyboard and mouse for the global hotkeys; none: no trigger ever fires.
    std::shared_ptr<InputHooks> input_hooks;
    // The conflict check's registration probe and layout answers; none: no probe.
    std::shared_ptr<HotkeyProbe> hotkey_probe;
    // The running desktop's name (XDG_CURRENT_DESKTOP, else DESKTOP_SESSION), whose
    // key bindings the conflict check reads.
    std::string current_desktop;
    // Runs a helper program by its argument vector (never a shell) and gives its
    // standard output; empty: no helper programs are run.
    std::function<std::optional<std::string>(const std::vector<std::string>& argv)> run_output;
    // Microphones and capture streams; none: every recording finds no device.
    std::shared_ptr<AudioInput> audio_input;
};

}  // namespace qvx::platform
