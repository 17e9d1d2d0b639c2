/*
 * Builds the messages that name a file by its role and end in a newline. One table gives each role
 * its wording and its option. Failures to open, read or write share one sentence builder, and
 * refusals of an input share another. Nothing here touches a file or keeps state between calls.
 */
#include "files/file_texts.h"

namespace tarvik {

namespace {

struct RoleTexts {
  const char* text;
  const char* option;
};

// In the order of FileRole.
const RoleTexts kRoles[] = {
    {"reference input", "-i"}, {"evaluated input", "-o"}, {"results text", "-t"},
    {"VAD input", "-v"},       {"mask input", "-s"},      {"JSON record", "--json"},
    {"frame trace", "--frames"},
};

// "Error <act> <role> file: NAME !!".
std::string error_sentence(const char* act, FileRole role, const std::string& name) {
  // Ends without a newline so that write_error_text() can still put its cause after the "!!".
  return std::string("Error ") + act + " " + role_file_text(role) + ": " + name + " !!";
}

}  // namespace

// The index is unchecked, so a new FileRole needs its row at the same position in kRoles: kJson is
// 5 and picks "JSON record".
const char* role_text(FileRole role) { return kRoles[static_cast<int>(role)].text; }
const char* role_option(FileRole role) { return kRoles[static_cast<int>(role)].option; }
std::string role_file_text(FileRole role) { return std::string(role_text(role)) + " file"; }

std::string open_error_text(FileRole role, const std::string& name) {
  return error_sentence("opening", role, name) + "\n";
}

std::string read_error_text(FileRole role, const std::string& name) {
  return error_sentence("reading", role, name) + "\n";
}

std::string write_error_text(FileRole role, const std::string& name, const std::string& cause) {
  return error_sentence("writing", role, name) + (cause.empty() ? "" : " (" + cause + ")") + "\n";
}

std::string unusable_text(FileRole role, const std::string& name, const std::string& what) {
  return "Unusable " + role_file_text(role) + ": " + name + ": " + what + "\n";
}

std::string unusable_signal_text(FileRole role, const std::string& name, const std::string& what,
                                 const std::string& rate) {
  // The accepted format is joined to `what`, which keeps it ahead of the newline unusable_text()
  // adds.
  return unusable_text(role, name, what + " (only mono 16-bit PCM at " + rate + " is read)");
}

std::string output_clash_text(FileRole output, const std::string& name, FileRole other,
                              const std::string& other_name) {
  // Inputs share one wording; kResults, kJson and kFrames are named by role, as in "the JSON
  // record file".
  const bool input = other == FileRole::kReference || other == FileRole::kEvaluated ||
                     other == FileRole::kVad || other == FileRole::kMask;
  const std::string what = input ? "an input" : "the " + role_file_text(other);
  return "The " + role_file_text(output) + " is " + what + ": " + role_option(output) + " " +
         name + " is the same file as " + role_option(other) + " " + other_name + " !!\n";
}

}  // namespace tarvik
