#include "files/run_files.h"

#include <fcntl.h>
#include <poll.h>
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
  // Without blocking (a FIFO's open would wait for a writer), then reads
  // block as they always did.
  FileHandle file;
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
  int error = fd >= 0 ? 0 : errno;
  if (fd >= 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1) {
      file.reset(fdopen(fd, "rb"));
    }
    if (!file) {
      error = errno;
      ::close(fd);
    }
  }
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

namespace {

// Waits until a FIFO input has a byte to read or has ended (its writer came
// and went), saying so once when that takes longer than kFifoWriterSeconds.
// Anything else is read at once. A FIFO opened before its writer came reads
// as ended until then, so its first read must wait here.
void wait_for_first_byte(const NamedFile& file, FileRole role,
                         const std::function<void(const std::string&)>& note) {
  const int fd = fileno(file.get());
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point said_at = Clock::now() + std::chrono::seconds(kFifoWriterSeconds);
  bool said = false;
  for (;;) {
    int timeout = -1;
    if (!said) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(said_at - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd wanted = {fd, POLLIN, 0};
    const int got = poll(&wanted, 1, timeout);
    if (got > 0) return;
    // A failed wait is left to the read, which tells a read error.
    if (got < 0 && errno != EINTR) return;
    if (got == 0 && !said) {
      said = true;
      if (note) {
        note("tarvik: waiting for the " + role_file_text(role) + " " + file.name +
             ": no byte in " + std::to_string(kFifoWriterSeconds) + " s\n");
      }
    }
  }
}

}  // namespace

void open_readers(RunFiles& files, int sampling_frequency, int64_t pipe_memory_bytes,
                  const std::string& rate_origin,
                  const std::function<void(const std::string&)>& note) {
  wait_for_first_byte(files.reference, FileRole::kReference, note);
  files.reference_reader = open_signal_reader(files.reference, FileRole::kReference,
                                              sampling_frequency, pipe_memory_bytes, rate_origin);
  wait_for_first_byte(files.evaluated, FileRole::kEvaluated, note);
  files.evaluated_reader = open_signal_reader(files.evaluated, FileRole::kEvaluated,
                                              sampling_frequency, pipe_memory_bytes, rate_origin);
  if (files.vad) {
    wait_for_first_byte(files.vad, FileRole::kVad, note);
    files.vad_reader = open_pcm_reader(files.vad, FileRole::kVad);
  }
  if (files.mask) {
    wait_for_first_byte(files.mask, FileRole::kMask, note);
    files.mask_reader = open_pcm_reader(files.mask, FileRole::kMask);
  }
}

}  // namespace tarvik
