#include "files/sndfile_io.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tarvik {

SF_VIRTUAL_IO MemoryFile::calls() { return {get_length, seek, read, write, tell}; }

sf_count_t MemoryFile::get_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->data.size());
}

sf_count_t MemoryFile::seek(sf_count_t offset, int whence, void* user) {
  MemoryFile& m = *static_cast<MemoryFile*>(user);
  const sf_count_t size = static_cast<sf_count_t>(m.data.size());
  sf_count_t target = offset;
  if (whence == SEEK_CUR) target += m.position;
  if (whence == SEEK_END) target += size;
  if (target < 0 || target > size) return -1;
  m.position = target;
  return m.position;
}

sf_count_t MemoryFile::read(void* dst, sf_count_t count, void* user) {
  MemoryFile& m = *static_cast<MemoryFile*>(user);
  const sf_count_t left = static_cast<sf_count_t>(m.data.size()) - m.position;
  const sf_count_t n = std::max<sf_count_t>(0, std::min(count, left));
  std::memcpy(dst, m.data.data() + m.position, static_cast<size_t>(n));
  m.position += n;
  return n;
}

sf_count_t MemoryFile::tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

void PipeStream::fill(int64_t upto) {
  while (!at_end && received < upto) {
    const size_t old = kept.size();
    kept.resize(old + kReadBytes);
    const size_t got = std::fread(kept.data() + old, 1, kReadBytes, file);
    kept.resize(old + got);
    received += static_cast<int64_t>(got);
    if (got < kReadBytes) {
      at_end = true;
      failed = std::ferror(file) != 0;
    }
  }
}

void PipeStream::compact() {
  const int64_t keep_from = position - kBehindBytes;
  if (keep_from < kHeadBytes || keep_from < base + kHeadBytes) return;
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep_from - base));
  base = keep_from;
}

SF_VIRTUAL_IO PipeStream::calls() { return {get_length, seek, read, write, tell}; }

sf_count_t PipeStream::get_length(void* user) {
  const PipeStream& p = *static_cast<const PipeStream*>(user);
  return p.at_end ? p.received : static_cast<sf_count_t>(1) << 62;
}

sf_count_t PipeStream::seek(sf_count_t offset, int whence, void* user) {
  PipeStream& p = *static_cast<PipeStream*>(user);
  sf_count_t target = offset;
  if (whence == SEEK_CUR) target += p.position;
  if (whence == SEEK_END) return -1;
  if (target < p.base) return -1;
  if (target > p.received) {
    if (target > kHeadBytes && !p.at_end) return -1;
    p.fill(target);
    // Beyond the end of an ended pipe, as beyond the end of a file: the
    // seek stands and reads give nothing.
    if (target > p.received && !p.at_end) return -1;
  }
  p.position = target;
  return p.position;
}

sf_count_t PipeStream::read(void* dst, sf_count_t count, void* user) {
  PipeStream& p = *static_cast<PipeStream*>(user);
  if (p.position < p.base || count <= 0) return 0;
  p.fill(p.position + count);
  const sf_count_t n = std::max<sf_count_t>(0, std::min(count, p.received - p.position));
  if (n == 0) return 0;
  std::memcpy(dst, p.kept.data() + (p.position - p.base), static_cast<size_t>(n));
  p.position += n;
  p.compact();
  return n;
}

sf_count_t PipeStream::tell(void* user) { return static_cast<PipeStream*>(user)->position; }

}  // namespace tarvik
