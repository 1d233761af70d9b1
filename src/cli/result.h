// The outcome of every command-line operation that can end the run: an exit
// code, or an error whose message main prints after "quorvel: ".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

struct RunError {
    std::string message;
    std::int32_t code = 2;  // 2 for every usage error
};

// Either an exit code or a RunError. Converts implicitly from both, so an
// operation can `return 0;` or `return RunError{"...", 2};`.
class RunResult {
public:
    RunResult(std::int32_t code) : value_(code) {}
    RunResult(RunError error) : value_(std::move(error)) {}

    bool is_error() const { return std::holds_alternative<RunError>(value_); }
    // The exit code: the code itself, or the error's code.
    std::int32_t code() const {
        return is_error() ? std::get<RunError>(value_).code : std::get<std::int32_t>(value_);
    }
    // The error, or nullptr for an exit code.
    const RunError* error() const { return std::get_if<RunError>(&value_); }

private:
    std::variant<std::int32_t, RunError> value_;
};
