#pragma once
// Queries of the system's tables (running processes, ...) as rows of optional
// texts: each query runs start to finish on a short-lived thread of its own,
// so a slow or failing source never touches the caller's thread; failures come
// back as one text and nothing is cached here.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qvx::infrastructure::os_hotkey_env {

using QueryRow = std::vector<std::optional<std::string>>;
// Reads the rows of one source; an error is a text.
using RowSource = std::function<Result<std::vector<QueryRow>>()>;

// Runs the source on its own thread and waits for it. An exception inside the
// source gives the error "{name} query thread panicked".
Result<std::vector<QueryRow>> run_row_query_thread(const std::string& name, RowSource source);

// The first value of every row, trimmed of white space; rows without one (or with
// an empty one) are left out, the order kept.
Result<std::vector<std::string>> query_row_strings(const std::string& name, RowSource source);

}  // namespace qvx::infrastructure::os_hotkey_env
