#pragma once
// The main window's support commands: its interface texts and the operating
// system's language, the configuration conflict state, access to app.log,
// Escape ownership and the minimum width.
#include <cstddef>
#include <filesystem>
#include <string>

#include "commands/command.hpp"

namespace qvx::commands::main_window {

void register_frontend_support_commands(CommandTable& table);
void register_main_window_width_commands(CommandTable& table);

// Up to `max_lines` lines: the text unchanged. More: the last `max_lines` lines joined by
// line feeds, without a final one. A line ends at a line feed; a carriage return before it
// is dropped.
std::string recent_log_lines(const std::string& text, std::size_t max_lines);

// The log path for display: below the home folder as "~/...", else in full.
std::string display_log_path(const std::filesystem::path& path, const std::string& home_dir);

}  // namespace qvx::commands::main_window
