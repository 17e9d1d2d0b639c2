#include "files/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "files/run_failure.h"

namespace tarvik {

namespace {

// The refusal of a file that cannot be opened: the fixed text, and the
// system's reason on standard error and in a batch record.
RunFailure open_failure(FileRole role, const std::string& name, int error) {
  RunFailure failure(open_error_text(role, name));
  if (error != 0) {
    failure.with_reason(std::strerror(error));
    failure.with_note(std::string("tarvik: ") + role_option(role) + " " + name + ": " +
                      std::strerror(error) + "\n");
  }
  return failure;
}

bool is_directory(std::FILE* f) {
  struct stat info;
  return fstat(fileno(f), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd(other.fd), name(std::move(other.name)), created(other.created) {
  other.fd = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    name = std::move(other.name);
    created = other.created;
    other.fd = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd >= 0) ::close(fd);
}

NamedFile open_input(const std::string& name, FileRole role) {
  FileHandle file(std::fopen(name.c_str(), "rb"));
  int error = file ? 0 : errno;
  if (file && is_directory(file.get())) {
    file.reset();
    error = EISDIR;
  }
  if (!file) throw open_failure(role, name, error);
  NamedFile named;
  named.file = std::move(file);
  named.name = name;
  return named;
}

namespace {

// One open of an existing file, or the creation of a missing one; never
// blocks (a FIFO without a reader gives ENXIO).
int open_once(const char* name, bool& created) {
  for (;;) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(name, flags);
    if (fd >= 0 || errno != ENOENT) {
      created = false;
      return fd;
    }
    fd = ::open(name, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST) {
      created = fd >= 0;
      return fd;
    }
    // Created by another process in between: opened as it stands.
  }
}

}  // namespace

AppendFile open_append(const std::string& name, FileRole role) {
  AppendFile file;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(kFifoReaderSeconds);
  for (;;) {
    // A directory fails here with EISDIR.
    file.fd = open_once(name.c_str(), file.created);
    if (file.fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != ENXIO) throw open_failure(role, name, errno);
    if (Clock::now() >= give_up) {
      struct stat info;
      RunFailure failure(open_error_text(role, name));
      if (stat(name.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
        failure.with_note(std::string("tarvik: ") + role_option(role) + " " + name +
                          " is a FIFO that no process opened for reading within " +
                          std::to_string(kFifoReaderSeconds) + " s; start its reader first\n");
      }
      throw failure;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Writes block as they always did; only the open must not.
  const int flags = fcntl(file.fd, F_GETFL);
  if (flags == -1 || fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    throw RunFailure(open_error_text(role, name));
  }
  file.name = name;
  return file;
}

RunFiles open_run_files(const RunFileNames& names) {
  RunFiles files;
  files.reference = open_input(names.reference, FileRole::kReference);
  files.evaluated = open_input(names.evaluated, FileRole::kEvaluated);
  files.results = open_append(names.results, FileRole::kResults);
  if (!names.vad.empty()) files.vad = open_input(names.vad, FileRole::kVad);
  if (!names.mask.empty()) files.mask = open_input(names.mask, FileRole::kMask);
  if (!names.json.empty()) files.json = open_append(names.json, FileRole::kJson);
  return files;
}

void open_readers(RunFiles& files, int sampling_frequency, int64_t pipe_memory_bytes,
                  const std::string& rate_origin) {
  files.reference_reader = open_signal_reader(files.reference, FileRole::kReference,
                                              sampling_frequency, pipe_memory_bytes, rate_origin);
  files.evaluated_reader = open_signal_reader(files.evaluated, FileRole::kEvaluated,
                                              sampling_frequency, pipe_memory_bytes, rate_origin);
  if (files.vad) files.vad_reader = open_pcm_reader(files.vad, FileRole::kVad);
  if (files.mask) files.mask_reader = open_pcm_reader(files.mask, FileRole::kMask);
}

}  // namespace tarvik
