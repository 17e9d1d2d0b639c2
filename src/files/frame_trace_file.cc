#include "files/frame_trace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/durable_append.h"
#include "files/run_failure.h"
#include "tarvik/frame_trace.h"

namespace tarvik {

namespace {

// Whether `a` and `b` name one entry of one directory, whether or not it
// exists yet (the directories resolved, the last components compared).
bool same_place(const std::string& a, const std::string& b) {
  auto place = [](const std::string& name) {
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0                ? "/"
                                                        : name.substr(0, slash);
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return std::string();
    const std::string whole = std::string(real) + "/" + name.substr(slash + 1);
    std::free(real);
    return whole;
  };
  const std::string pa = place(a);
  return !pa.empty() && pa == place(b);
}

}  // namespace

FrameTraceFile::FrameTraceFile(const std::string& name, size_t bands, double sampling_frequency,
                               int64_t reference_offset, const RunFiles& files)
    : name_(name), sampling_frequency_(sampling_frequency), reference_offset_(reference_offset) {
  if (name.empty()) throw RunFailure(open_error_text(FileRole::kFrames, name));
  struct stat target;
  const bool exists = ::stat(name.c_str(), &target) == 0;
  if (exists && S_ISDIR(target.st_mode)) throw RunFailure(open_error_text(FileRole::kFrames, name));
  // Writing over an input would change a signal under the run; renaming
  // the trace over the results or record file would lose it.
  auto same_as = [&](int fd) {
    struct stat info;
    return exists && fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_dev == target.st_dev && info.st_ino == target.st_ino;
  };
  struct Input {
    const NamedFile* file;
    FileRole role;
  };
  const Input inputs[] = {{&files.reference, FileRole::kReference},
                          {&files.evaluated, FileRole::kEvaluated},
                          {&files.vad, FileRole::kVad},
                          {&files.mask, FileRole::kMask}};
  for (const Input& input : inputs) {
    if (*input.file && same_as(fileno(input.file->get()))) {
      throw RunFailure(output_clash_text(FileRole::kFrames, name, input.role, input.file->name));
    }
  }
  if (same_as(files.results.fd)) {
    throw RunFailure(
        output_clash_text(FileRole::kFrames, name, FileRole::kResults, files.results.name));
  }
  if (same_as(files.json.fd)) {
    throw RunFailure(output_clash_text(FileRole::kFrames, name, FileRole::kJson, files.json.name));
  }
  // Nor over a journal's name: every later run on that file would find
  // the trace where its journal goes.
  if (files.results.fd >= 0 && same_place(name, journal_path(files.results.name))) {
    throw RunFailure("The frame trace file is the results text file's journal: --frames " + name +
                     " is the journal name of -t " + files.results.name + " !!\n");
  }
  if (files.json.fd >= 0 && same_place(name, journal_path(files.json.name))) {
    throw RunFailure("The frame trace file is the JSON record file's journal: --frames " + name +
                     " is the journal name of --json " + files.json.name + " !!\n");
  }
  if (exists && !S_ISREG(target.st_mode)) {
    // A FIFO without a reader would block the open for ever: it is opened
    // as the results file is, and refused as it is.
    AppendFile direct = open_append(name, FileRole::kFrames);
    file_ = ::fdopen(direct.fd, "w");
    if (file_ != nullptr) direct.fd = -1;
  } else {
    std::string pattern = name + ".XXXXXX";
    const int fd = ::mkstemp(&pattern[0]);
    if (fd >= 0) {
      temporary_ = pattern;
      // mkstemp makes the file for its owner alone; a trace gets the
      // permissions a newly created file gets.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      ::fchmod(fd, 0666 & ~mask);
      file_ = ::fdopen(fd, "w");
      if (file_ == nullptr) ::close(fd);
    }
  }
  if (file_ == nullptr) {
    const int error = errno;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    RunFailure failure(open_error_text(FileRole::kFrames, name));
    if (error != 0) {
      failure.with_reason(std::strerror(error));
      failure.with_note(std::string("tarvik: ") + role_option(FileRole::kFrames) + " " + name +
                        ": " + std::strerror(error) + "\n");
    }
    throw failure;
  }
  const std::string header = format_frame_trace_header(bands);
  if (std::fputs(header.c_str(), file_) < 0) write_failure();
}

FrameTraceFile::~FrameTraceFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void FrameTraceFile::write_failure() {
  const int error = errno;
  RunFailure failure(write_error_text(FileRole::kFrames, name_));
  if (error != 0) {
    failure.with_note("tarvik: cannot write the frame trace file " + name_ + ": " +
                      std::strerror(error) + "\n");
  }
  throw failure;
}

void FrameTraceFile::write(const FrameRecord& record) {
  const double start =
      static_cast<double>(record.first_sample + reference_offset_) / sampling_frequency_;
  const std::string row = format_frame_trace_row(record, start);
  if (std::fwrite(row.data(), 1, row.size(), file_) != row.size()) write_failure();
}

void FrameTraceFile::close() {
  std::FILE* f = file_;
  file_ = nullptr;
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) write_failure();
}

void FrameTraceFile::commit() {
  if (!temporary_.empty() && std::rename(temporary_.c_str(), name_.c_str()) != 0) {
    write_failure();
  }
  committed_ = true;
}

}  // namespace tarvik
