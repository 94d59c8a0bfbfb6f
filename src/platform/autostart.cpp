/*
 * Writes, removes and checks the desktop entry that starts the program at log-in. The entry's text
 * is built purely from the executable path, and both enabling and the outdated check use that same
 * builder, so a freshly written entry compares as current. Only the user's entry is ever changed;
 * the machine-wide folders are just searched. Nothing is cached: each call looks at the disk
 * again.
 */
#include "platform/autostart.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/files.hpp"

namespace qvx::platform {

namespace fs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Present, absent, or the error of looking.
Result<bool> file_present(const fs::path& path) {
    std::error_code ec;
    // This follows symbolic links, so a link whose target is gone counts as absent.
    auto status = fs::status(path, ec);
    if (ec) {
        // The second error means that a parent in the path is a plain file, so no entry can exist
        // below it.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
        return fail(path.string() + ": " + error_text(ec));
    }
    return fs::exists(status);
}

Result<std::string> read_autostart_entry_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(path.string() + ": " + os_error_text(errno));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Result<std::string> autostart_exec_value(const std::string& executable) {
    // Quoted argument: ", `, $ and \ are escaped inside the quotes; % starts a
    // field code and is doubled. The string-value escape then doubles every \.
    if (executable.empty()) return fail("the program's path is unknown");
    std::string quoted = "\"";
    for (char c : executable) {
        // Where char is signed, bytes of 0x80 and up would be negative and fail the control
        // character test; the cast lets UTF-8 paths through.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return fail("the program path holds a control character");
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += "\" ";
    quoted += kAutostartLaunchArgument;
    std::string value;
    // This pass must run over the finished quoted text, so that it also doubles the backslashes
    // added above: a$b becomes a\$b and then a\\$b, and a single backslash in the path ends up as
    // four.
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

Result<std::string> autostart_desktop_entry(const std::string& executable) {
    auto exec = autostart_exec_value(executable);
    if (!exec) return fail(exec.error());
    // TryExec is a plain string value: only \ needs its escape (control
    // characters were refused above).
    std::string try_exec;
    for (char c : executable) {
        if (c == '\\') try_exec += '\\';
        try_exec += c;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvalentix\n"
           "Exec=" + *exec + "\n"
           "TryExec=" + try_exec + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostartEntry::XdgAutostartEntry(fs::path user_dir, std::vector<fs::path> machine_dirs, std::string executable)
    : user_entry_(std::move(user_dir) / kAutostartEntryFile),
      machine_dirs_(std::move(machine_dirs)),
      executable_(std::move(executable)) {}

Result<void> XdgAutostartEntry::enable() {
    auto text = autostart_desktop_entry(executable_);
    if (!text) return fail(text.error());
    std::error_code ec;
    fs::create_directories(user_entry_.parent_path(), ec);
    // Only the error code tells of failure, as create_directories also returns false when the
    // folder already exists.
    if (ec) return fail(user_entry_.parent_path().string() + ": " + error_text(ec));
    return atomic_write_file(user_entry_, *text);
}

Result<void> XdgAutostartEntry::disable() {
    std::error_code ec;
    bool removed = fs::remove(user_entry_, ec);
    if (ec) return fail(user_entry_.string() + ": " + error_text(ec));
    // Removing a missing file is no error to the library, so it is turned into one here.
    if (!removed) return fail(user_entry_.string() + ": " + os_error_text(ENOENT));
    return ok();
}

Result<bool> XdgAutostartEntry::user_entry_outdated() {
    auto present = file_present(user_entry_);
    // Passes on the error, or false when there is no entry to be outdated.
    if (!present || !*present) return present;
    auto wanted = autostart_desktop_entry(executable_);
    if (!wanted) return false;  // this copy cannot name itself: leave the entry as it is
    auto text = read_autostart_entry_text(user_entry_);
    if (!text) return fail(text.error());
    // The whole text is compared, so any edit to the file counts as outdated, not just another
    // path.
    return *text != *wanted;
}

Result<bool> XdgAutostartEntry::entry_present() {
    auto user = file_present(user_entry_);
    if (!user || *user) return user;
    for (const auto& dir : machine_dirs_) {
        // The first entry found or the first error ends the search, so later folders are not
        // looked at.
        auto machine = file_present(dir / kAutostartEntryFile);
        if (!machine || *machine) return machine;
    }
    return false;
}

}  // namespace qvx::platform
