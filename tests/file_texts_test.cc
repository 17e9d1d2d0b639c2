// The file sentences that no run of the tool reaches on demand: a failed
// sync of the batch's files (the record's "error" and the closing line
// carry it) and a failed write of the frame trace. The others are checked
// where the tool prints them.
#include "files/file_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

TEST(FileTexts, WriteErrorsWithAndWithoutCause) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {write_error_text(FileRole::kJson, "r.jsonl", "fsync: Input/output error"),
       "Error writing JSON record file: r.jsonl !! (fsync: Input/output error)\n"},
      {write_error_text(FileRole::kResults, "out dir/res.txt", "fsync: No space left on device"),
       "Error writing results text file: out dir/res.txt !! (fsync: No space left on device)\n"},
      {write_error_text(FileRole::kFrames, "trace.csv"),
       "Error writing frame trace file: trace.csv !!\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace tarvik
