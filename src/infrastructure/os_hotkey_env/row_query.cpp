/*
 * Calls a row source on a worker thread that is joined before returning, and can reduce the rows
 * to their trimmed first values. The string query goes through the thread runner, so a source's
 * error or exception reaches its caller as the same error text.
 */
#include "infrastructure/os_hotkey_env/row_query.hpp"

#include <future>
#include <thread>

namespace qvx::infrastructure::os_hotkey_env {

namespace {

std::string trim_row(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    auto a = s.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    auto b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

}  // namespace

Result<std::vector<QueryRow>> run_row_query_thread(const std::string& name, RowSource source) {
    Result<std::vector<QueryRow>> result = tl::unexpected(name + " query thread panicked");
    try {
        // Capturing by reference holds because join() ends the worker before any of these locals
        // go away.
        std::thread worker([&] {
            // An exception leaving a thread's function would end the process through
            // std::terminate.
            try {
                result = source();
            } catch (...) {
                result = tl::unexpected(name + " query thread panicked");
            }
        });
        worker.join();
    } catch (const std::system_error& e) {
        return tl::unexpected(name + " query thread: " + e.what());
    }
    return result;
}

Result<std::vector<std::string>> query_row_strings(const std::string& name, RowSource source) {
    auto rows = run_row_query_thread(name, std::move(source));
    if (!rows) return tl::unexpected(rows.error());
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        if (row.empty() || !row.front()) continue;
        auto value = trim_row(*row.front());
        if (!value.empty()) out.push_back(std::move(value));
    }
    return out;
}

}  // namespace qvx::infrastructure::os_hotkey_env
