// A buffer of bytes read from an input, shared by the readers and the
// look-ahead that sniffs an input's kind.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tarvik {

// Makes new elements without a value: a byte buffer that reads fill before
// anything reads it need not be zeroed first, and is then touched page by
// page only as the file fills it (a short file never touches most of a
// block's pages).
template <typename T>
struct LeftUninitialised : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = LeftUninitialised<U>;
  };
  LeftUninitialised() = default;
  template <typename U>
  LeftUninitialised(const LeftUninitialised<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Bytes read from a file.
using Bytes = std::vector<unsigned char, LeftUninitialised<unsigned char>>;

}  // namespace tarvik
