// A run that cannot go on. Nothing in the files layer or the command line
// ends the process: they throw RunFailure, and the client (the tool's entry
// point, or a batch runner for each of its pairs) shows the text and
// chooses the exit status.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tarvik {

class RunFailure : public std::runtime_error {
 public:
  // `console_text` is the tool's own text, shown exactly as given (it may
  // lack a line end); `show_usage` asks for the usage text after it (only
  // the command line sets it).
  // `note`, when not empty, is a line for standard error that says what
  // a console text kept as it always was cannot say (the file or option,
  // the counts).
  explicit RunFailure(std::string console_text, bool show_usage = false, std::string note = "")
      : std::runtime_error(console_text),
        console_text_(std::move(console_text)),
        show_usage_(show_usage),
        note_(std::move(note)) {}

  const std::string& console_text() const { return console_text_; }
  bool show_usage() const { return show_usage_; }

  // The line for standard error (a decoder's reason, the option behind the
  // usage text, the counts of a short VAD or mask file); empty when the
  // console text says it all.
  const std::string& note() const { return note_; }
  RunFailure& with_note(std::string note) {
    note_ = std::move(note);
    return *this;
  }

  // The system's reason for the failure ("No such file or directory"),
  // where the console text cannot say it; empty when none. A batch record
  // writes it after the console text.
  const std::string& reason() const { return reason_; }
  RunFailure& with_reason(std::string reason) {
    reason_ = std::move(reason);
    return *this;
  }

  // The library's own error (tarvik::Error) behind the tool's text, for a
  // client that reports in the library's terms (a refused setting, a
  // signal that ends inside the pre-roll, a short VAD or mask file); null
  // for a failure of the files themselves.
  const std::exception_ptr& engine_error() const { return engine_error_; }
  RunFailure& with_engine_error(std::exception_ptr error) {
    engine_error_ = std::move(error);
    return *this;
  }

 private:
  std::string console_text_;
  bool show_usage_;
  std::string note_;
  std::string reason_;
  std::exception_ptr engine_error_;
};

// The usage text alone, with no message of its own on the console; `note`
// says on standard error what was wrong.
inline RunFailure usage_failure(std::string note = "") {
  return RunFailure("", true, std::move(note));
}

}  // namespace tarvik
