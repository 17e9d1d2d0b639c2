// Writes the vocabulary file (options/vocabulary.h) to the path given: run
// by the build, so that the file is made from the tables of the very
// sources built.
#include <cstdio>
#include <string>

#include "options/exit_status.h"
#include "options/vocabulary.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tarvik_write_vocabulary FILE\n", stderr);
    return tarvik::ExitFailure;
  }
  const std::string text = tarvik::vocabulary_json();
  const std::string temporary = std::string(argv[1]) + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "tarvik_write_vocabulary: cannot open %s\n", temporary.c_str());
    return tarvik::ExitFailure;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "tarvik_write_vocabulary: cannot write %s\n", argv[1]);
    std::remove(temporary.c_str());
    return tarvik::ExitFailure;
  }
  return tarvik::ExitSuccess;
}
