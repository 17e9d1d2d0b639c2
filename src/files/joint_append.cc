/*
 * Hands the texts to append_together as a list of parts and turns a failed outcome into an
 * exception naming the file. The files are closed here only after the append has succeeded; when
 * it fails, the exception leaves before either is closed.
 */
#include "files/joint_append.h"

#include <unistd.h>

#include <vector>

#include "files/run_failure.h"

namespace tarvik {

namespace {

[[noreturn]] void write_failure(FileRole role, const std::string& name) {
  throw RunFailure(write_error_text(role, name));
}

bool close_file(AppendFile& file) {
  const int fd = file.fd;
  // Cleared before the close, so that whatever close returns, the struct no longer holds a number
  // the system may give to another file.
  file.fd = -1;
  return ::close(fd) == 0;
}

}  // namespace

void append_jointly(AppendFile& results, const std::string& report, AppendFile& record_file,
                    const std::string& record,
                    const std::function<void(const std::string&)>& notice, AppendSync sync) {
  if (!results) write_failure(FileRole::kResults, results.name);
  std::vector<AppendPart> targets(1);
  // Kept in the same order as targets: the outcome's failed index picks both the role and the
  // name.
  std::vector<FileRole> roles = {FileRole::kResults};
  targets[0] = {results.fd, results.name, "results text file", report, results.created};
  if (record_file) {
    targets.push_back(
        {record_file.fd, record_file.name, "JSON record file", record, record_file.created});
    roles.push_back(FileRole::kJson);
  }
  const AppendOutcome outcome = append_together(targets, sync, notice);
  if (!outcome.appended) write_failure(roles[outcome.failed], targets[outcome.failed].name);
  if (!close_file(results)) write_failure(FileRole::kResults, results.name);
  if (record_file && !close_file(record_file)) write_failure(FileRole::kJson, record_file.name);
}

void append_whole(AppendFile& target, FileRole role, const std::string& text,
                  const std::function<void(const std::string&)>& notice, AppendSync sync) {
  // A file that is not open is refused with the same message as a failed write.
  if (!target) write_failure(role, target.name);
  const std::vector<AppendPart> targets = {
      {target.fd, target.name, std::string(role_text(role)) + " file", text, target.created}};
  const AppendOutcome outcome = append_together(targets, sync, notice);
  if (!outcome.appended) write_failure(role, target.name);
  if (!close_file(target)) write_failure(role, target.name);
}

}  // namespace tarvik
