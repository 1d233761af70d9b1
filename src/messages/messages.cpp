// Message templates, the process-wide queue and the line writer.
#include "messages/messages.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "common/utf8.h"

// Fills message templates, collects user messages in one process-wide record and writes lines to
// the two standard streams. Messages wait in the queue until flush_messages takes them all and
// prints them in one call, or take_messages hands them to another user. The helpers lock the
// record for their own short access, so a thread that already holds its lock must not call them:
// std::mutex cannot be locked twice by one thread.
MessageState MESSAGE_STATE;

std::string fill_template(std::string_view tmpl, const std::vector<TemplateArg>& args) {
    std::string out;
    out.reserve(tmpl.size());
    size_t i = 0;
    while (i < tmpl.size()) {
        // Doubled braces are tested before single ones, so "{{x}}" gives "{x}" and is not taken
        // for a placeholder.
        if (tmpl.compare(i, 2, "{{") == 0) {
            out.push_back('{');
            i += 2;
        } else if (tmpl.compare(i, 2, "}}") == 0) {
            out.push_back('}');
            i += 2;
        } else if (tmpl[i] == '{') {
            const size_t close = tmpl.find('}', i + 1);
            const std::string_view name =
                close == std::string_view::npos ? tmpl.substr(i + 1) : tmpl.substr(i + 1, close - i - 1);
            const TemplateArg* found = nullptr;
            for (const auto& a : args) {
                if (a.name == name) {
                    found = &a;
                    break;
                }
            }
            // With no closing brace the name runs to the end of the template. The value, or the
            // unchanged rest, is then the last thing written.
            if (close == std::string_view::npos) {
                out.append(found ? std::string_view(found->value) : tmpl.substr(i));
                break;
            }
            // The value is appended without being scanned again, so braces inside it stay literal.
            out.append(found ? std::string_view(found->value) : tmpl.substr(i, close - i + 1));
            i = close + 1;
        } else {
            // Bytes other than braces are copied as they stand, so a UTF-8 character goes whole.
            out.push_back(tmpl[i]);
            ++i;
        }
    }
    return out;
}

void queue_message(const std::string& message) {
    std::lock_guard<std::mutex> g(MESSAGE_STATE.lock);
    if (!MESSAGE_STATE.silent) MESSAGE_STATE.queue.push_back(message);
}

void flush_messages() {
    // The lock is released again before printing, so messages queued meanwhile wait for the next
    // flush.
    std::vector<std::string> queue = take_messages();
    if (queue.empty()) return;
    std::string text;
    bool first = true;
    for (const auto& message : queue) {
        size_t start = 0;
        for (;;) {
            const size_t lf = message.find('\n', start);
            // The separator goes before each line but the first, because write_line adds the final
            // one. A message "a\nb" becomes two lines, each with the prefix.
            if (!first) text.push_back('\n');
            first = false;
            text += "quorvel: ";
            if (lf == std::string::npos) {
                text.append(message, start, std::string::npos);
                break;
            }
            text.append(message, start, lf - start);
            start = lf + 1;
        }
    }
    write_line(text, false);
}

void set_action(const std::string& word) {
    std::lock_guard<std::mutex> g(MESSAGE_STATE.lock);
    MESSAGE_STATE.action = word;
}

bool debug_enabled() { return env_utf8_nonempty("QUORVEL_DEBUG").has_value(); }

void debug_log(const std::string& message) {
    if (!debug_enabled()) return;
    write_line("quorvel[debug]: " + message, true);
}

namespace {
std::mutex STDERR_LOCK;
}

namespace {
bool STDOUT_MID_LINE = false;  // what write_stdout wrote last ended inside a line
}  // namespace

void write_stdout(std::string_view bytes) {
    if (bytes.empty()) return;
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    STDOUT_MID_LINE = bytes.back() != '\n';
}

void write_line(std::string_view text, bool to_stderr) {
    if (!to_stderr) {
        if (STDOUT_MID_LINE) std::fputc('\n', stdout);
        STDOUT_MID_LINE = false;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
    }
    std::string line(text);
    line.push_back('\n');
    std::lock_guard<std::mutex> g(STDERR_LOCK);
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // EBADF (closed) and every other failure: give up quietly
        done += static_cast<size_t>(n);
    }
}

void set_silent(bool silent) {
    std::lock_guard<std::mutex> g(MESSAGE_STATE.lock);
    MESSAGE_STATE.silent = silent;
}

void set_inner(bool inner) {
    std::lock_guard<std::mutex> g(MESSAGE_STATE.lock);
    MESSAGE_STATE.inner = inner;
}

bool is_silent() {
    std::lock_guard<std::mutex> g(MESSAGE_STATE.lock);
    return MESSAGE_STATE.silent;
}

bool is_inner() {
    std::lock_guard<std::mutex> g(MESSAGE_STATE.lock);
    return MESSAGE_STATE.inner;
}

std::optional<std::string> current_action() {
    std::lock_guard<std::mutex> g(MESSAGE_STATE.lock);
    return MESSAGE_STATE.action;
}

std::vector<std::string> take_messages() {
    std::lock_guard<std::mutex> g(MESSAGE_STATE.lock);
    std::vector<std::string> out;
    // Swapping with an empty vector empties the queue under the same lock, so no message is lost
    // or handed out twice.
    out.swap(MESSAGE_STATE.queue);
    return out;
}
