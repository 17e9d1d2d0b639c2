// Fuzz target over the command line: argument words, and the contents of
// the files they name, both taken from one input.
//
// Input layout (text, so that seeds read as command lines):
//   one argument word per line (argv[1], argv[2], ...), then a line "%%",
//   then the contents of the files "a", "b", "v" and "m", separated by
//   lines "%%".
// A word may name any file; a '/' in a word becomes '_', so every name
// stays inside the sandbox (a name that does not exist fails to open, as it
// would for a user).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_run.h"

namespace {

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tarvik_fuzz::Sandbox sandbox;
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string words_text = input;
  std::string files_text;
  const size_t cut = input.find("\n%%\n");
  if (cut != std::string::npos) {
    words_text = input.substr(0, cut);
    files_text = input.substr(cut + 4);
  }
  std::vector<std::string> words = split(words_text, "\n");
  if (words.size() > 64) return 0;
  for (std::string& word : words) {
    // A word ends at its first NUL, as an argv word does.
    word = word.substr(0, word.find('\0'));
    for (char& c : word) {
      if (c == '/') c = '_';
    }
  }

  const std::vector<std::string> contents = split(files_text, "%%\n");
  const char* const names[] = {"a", "b", "v", "m"};
  for (size_t i = 0; i < 4; ++i) {
    tarvik_fuzz::write_file(names[i], i < contents.size() ? contents[i] : std::string());
  }

  const bool completed = tarvik_fuzz::run_tool(words);

  // The results file is the one the last -t names; when it is a file of its
  // own (not one of the inputs), a failed run leaves it empty and a
  // completed run appends one report whose lines no word can break.
  std::string results;
  bool condensed = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& option = words[i];
    if (option.size() < 2 || option[0] != '-') break;
    if (option[1] == 'm') condensed = true;
    if (!tarvik_fuzz::option_takes_word(option)) continue;
    if (i + 1 >= words.size()) break;
    if (option[1] == 't') results = words[i + 1];
    ++i;
  }
  if (results.empty() || results == "a" || results == "b" || results == "v" || results == "m") {
    return 0;
  }
  // --help and --version in the place of an option answer and run nothing.
  const bool appended = completed && !tarvik_fuzz::asks_for_info(words);
  tarvik_fuzz::check_results(tarvik_fuzz::read_file(results), appended, condensed);
  return 0;
}
