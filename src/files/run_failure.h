// A run that cannot go on. Nothing in the files layer or the command line
// ends the process: they throw RunFailure, and the client (the tool's entry
// point, or a batch runner for each of its pairs) shows the text and
// chooses the exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvik {

// Exit codes of the tool.
enum ExitStatus { ExitSuccess = 0, ExitFailure = 1 };

class RunFailure : public std::runtime_error {
 public:
  // `console_text` is the tool's own text, shown exactly as given (it may
  // lack a line end); `show_usage` asks for the usage text after it (only
  // the command line sets it).
  explicit RunFailure(std::string console_text, bool show_usage = false)
      : std::runtime_error(console_text),
        console_text_(std::move(console_text)),
        show_usage_(show_usage) {}

  const std::string& console_text() const { return console_text_; }
  bool show_usage() const { return show_usage_; }

  // One line for standard error that gives the cause behind the console
  // text (a decoder's reason, say); empty when the text says it all.
  const std::string& note() const { return note_; }
  RunFailure& with_note(std::string note) {
    note_ = std::move(note);
    return *this;
  }

 private:
  std::string console_text_;
  bool show_usage_;
  std::string note_;
};

// The usage text alone, with no message of its own.
inline RunFailure usage_failure() { return RunFailure("", true); }

}  // namespace tarvik
