// The sentences that name a file of the run by its role: the failures to
// open, read or write it, the refusal of an input it cannot use, and an
// output that is the same file as another. Each is built here alone, from
// the role, the name and the reason, so that the command line, the batch
// (its records' "error") and the Python module (its exceptions) give them
// byte for byte alike.
#pragma once

#include <string>

namespace tarvik {

// What a file is to the run. Its texts: "reference input" in "Error opening
// reference input file: NAME !!", and the option that names it.
enum class FileRole { kReference, kEvaluated, kResults, kVad, kMask, kJson, kFrames };

// "reference input", "evaluated input", "results text", "VAD input",
// "mask input", "JSON record", "frame trace".
const char* role_text(FileRole role);
// "-i", "-o", "-t", "-v", "-s", "--json", "--frames".
const char* role_option(FileRole role);
// The role with its noun: "results text file".
std::string role_file_text(FileRole role);

// "Error opening reference input file: NAME !!\n": the file cannot be
// opened (or is a directory).
std::string open_error_text(FileRole role, const std::string& name);
// "Error reading reference input file: NAME !!\n": a read failed.
std::string read_error_text(FileRole role, const std::string& name);
// "Error writing results text file: NAME !!\n"; a `cause` follows the
// "!!" in brackets: "... !! (fsync: Input/output error)\n".
std::string write_error_text(FileRole role, const std::string& name,
                             const std::string& cause = "");

// "Unusable reference input file: NAME: WHAT\n": an input opened and read
// that holds what the run cannot take (WHAT says what it holds).
std::string unusable_text(FileRole role, const std::string& name, const std::string& what);
// The same for a signal whose audio format is refused, with what is read:
// "Unusable ... file: NAME: WHAT (only mono 16-bit PCM at the -r rate is
// read)\n"; `rate` names the rate audio is read at.
std::string unusable_signal_text(FileRole role, const std::string& name, const std::string& what,
                                 const std::string& rate = "the -r rate");

// An output of the run that is the same file as another file of it:
// "The results text file is an input: -t NAME is the same file as -i
// OTHER !!\n" where `other` is an input (its signals or its VAD or mask
// file), else "The JSON record file is the results text file: ...".
// Writing an output over an input would change the input under the run,
// and two outputs on one file would mix their texts.
std::string output_clash_text(FileRole output, const std::string& name, FileRole other,
                              const std::string& other_name);

}  // namespace tarvik
