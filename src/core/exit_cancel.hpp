#pragma once
// The program's end as a cancellation: once the exit begins, every flag handed to
// cancel_on_exit is set, and program_ending() is true for every wait that checks it
// (the HTTP client's progress callback, loop heads of long runs).
#include <atomic>
#include <cstdint>
#include <memory>

namespace qvx::exit_cancel {

using Flag = std::shared_ptr<std::atomic<bool>>;

// True from request() until reset().
bool program_ending();
// Sets program_ending() and every registered flag. Safe from any thread, more than once.
void request();
// Back to a fresh process (the flag registry is emptied).
void reset();

// Keeps `flag` registered while the handle lives; registering while the program is
// already ending sets the flag at once.
class Registration {
public:
    Registration() = default;
    explicit Registration(std::uint64_t id) : id_(id) {}
    ~Registration();
    Registration(Registration&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    std::uint64_t id_ = 0;
};

[[nodiscard]] Registration cancel_on_exit(Flag flag);

}  // namespace qvx::exit_cancel
