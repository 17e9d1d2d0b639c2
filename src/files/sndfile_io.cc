/*
 * Answers libsndfile's virtual file calls from bytes that came through a pipe, with the `user`
 * pointer carrying the record whose position seek and read share. MemoryFile is filled by append
 * before decoding starts, and its reads then copy across chunk borders. PipeStream takes bytes
 * from the pipe only as a seek or read asks for them, and after a read lets go of old ones, so a
 * seek back before `base` is refused.
 */
#include "files/sndfile_io.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tarvik {

SF_VIRTUAL_IO MemoryFile::calls() { return {get_length, seek, read, write, tell}; }

void MemoryFile::append(const unsigned char* bytes, size_t count) {
  while (count > 0) {
    // A new chunk starts only when the last is full, so that read can find a byte by dividing its
    // offset by kChunkBytes.
    if (chunks.empty() || chunks.back().size() == kChunkBytes) {
      chunks.emplace_back();
      chunks.back().reserve(kChunkBytes);
    }
    Bytes& last = chunks.back();
    const size_t n = std::min(count, kChunkBytes - last.size());
    last.insert(last.end(), bytes, bytes + n);
    bytes += n;
    count -= n;
    size += static_cast<sf_count_t>(n);
  }
}

Bytes MemoryFile::whole() {
  Bytes out;
  out.reserve(static_cast<size_t>(size));
  for (Bytes& chunk : chunks) {
    out.insert(out.end(), chunk.begin(), chunk.end());
    // Swapping frees the chunk's storage at once, where clear() would keep it. `size` stays as it
    // was, so nothing may be read through the calls afterwards.
    Bytes().swap(chunk);
  }
  return out;
}

sf_count_t MemoryFile::get_length(void* user) { return static_cast<MemoryFile*>(user)->size; }

sf_count_t MemoryFile::seek(sf_count_t offset, int whence, void* user) {
  MemoryFile& m = *static_cast<MemoryFile*>(user);
  sf_count_t target = offset;
  if (whence == SEEK_CUR) target += m.position;
  if (whence == SEEK_END) target += m.size;
  if (target < 0 || target > m.size) return -1;
  m.position = target;
  return m.position;
}

sf_count_t MemoryFile::read(void* dst, sf_count_t count, void* user) {
  MemoryFile& m = *static_cast<MemoryFile*>(user);
  const sf_count_t n = std::max<sf_count_t>(0, std::min(count, m.size - m.position));
  auto* out = static_cast<unsigned char*>(dst);
  // With position 1048570 and 10 bytes wanted, the first pass takes 6 from chunk 0 and the second
  // 4 from chunk 1.
  for (sf_count_t done = 0; done < n;) {
    const size_t at = static_cast<size_t>(m.position + done);
    const Bytes& chunk = m.chunks[at / kChunkBytes];
    const size_t from = at % kChunkBytes;
    const size_t take = std::min(static_cast<size_t>(n - done), chunk.size() - from);
    std::memcpy(out + done, chunk.data() + from, take);
    done += static_cast<sf_count_t>(take);
  }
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
    // fread comes back short only at the end or on an error, and either ends the filling for good.
    if (got < kReadBytes) {
      at_end = true;
      failed = std::ferror(file) != 0;
    }
  }
}

void PipeStream::compact() {
  const int64_t keep_from = position - kBehindBytes;
  // At least 1 MiB must be droppable, which keeps the moves made by erase rare: from base 0 the
  // first drop comes at position 1310720 and sets base to 1048576.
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
    // Within the first 1 MiB a seek may wait for the pipe.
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
  // A position beyond the end leaves here, before it is used to index `kept`.
  if (n == 0) return 0;
  std::memcpy(dst, p.kept.data() + (p.position - p.base), static_cast<size_t>(n));
  p.position += n;
  // Only after the copy, since compact shifts the bytes in `kept`.
  p.compact();
  return n;
}

sf_count_t PipeStream::tell(void* user) { return static_cast<PipeStream*>(user)->position; }

}  // namespace tarvik
