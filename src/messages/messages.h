// Message templates and the one process-wide message queue.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TemplateArg {
    std::string name;   // placeholder text without braces
    std::string value;  // ready text put in its place
};

// Fills "{name}" placeholders; "{{" and "}}" are literal braces; unknown placeholders stay.
std::string fill_template(std::string_view tmpl, const std::vector<TemplateArg>& args);

// The record behind user messages. Other modules may read or set fields directly while
// holding `lock`; the helpers below do that for them.
struct MessageState {
    std::mutex lock;
    std::vector<std::string> queue;     // oldest first
    std::optional<std::string> action;  // "fresh", "resumed", "uptodate", "plain"
    bool silent = false;                // queue_message drops messages while set
    bool inner = false;                 // the inner mode of another build program
};

extern MessageState MESSAGE_STATE;

// Appends the message to the queue unless silent.
void queue_message(const std::string& message);
// Prints the whole queue to standard output as "quorvel: " lines, in one write_line call.
void flush_messages();
// Sets the action word of the run, replacing any earlier one.
void set_action(const std::string& word);
// "quorvel[debug]: " + message on standard error when QUORVEL_DEBUG is non-empty UTF-8.
void debug_log(const std::string& message);
// Whether debug_log writes anything.
bool debug_enabled();
// Writes text and one LF to standard output (flushed) or to descriptor 2; errors ignored.
// On standard output it starts on a line of its own after write_stdout's bytes.
void write_line(std::string_view text, bool to_stderr);
// Writes bytes (the engine's output) to standard output as they are, flushed; errors ignored.
void write_stdout(std::string_view bytes);

// Locked accessors of MESSAGE_STATE.
void set_silent(bool silent);
void set_inner(bool inner);
bool is_silent();
bool is_inner();
std::optional<std::string> current_action();
// Takes the whole queue, leaving it empty (the inner mode's run report uses it).
std::vector<std::string> take_messages();
