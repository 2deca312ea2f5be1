// Giving freed heap memory back to the system after a large job. glibc
// keeps the memory a job freed inside its arenas until told otherwise;
// musl (the router's C library) returns it by itself.
#pragma once

#include <cstddef>

namespace zarn::sys {

/// Bytes the C library's heap holds from the system (in use or free);
/// 0 where the library does not tell.
std::size_t heap_held();

/// Returns the heap's free memory to the system (glibc); nothing elsewhere.
void release_free_heap();

/// Notes heap_held() when made; when it ends and the heap grew by more
/// than `threshold` bytes meanwhile, calls release_free_heap().
class HeapTrim {
 public:
  explicit HeapTrim(std::size_t threshold = std::size_t{1} << 20)
      : start_(heap_held()), threshold_(threshold) {}
  ~HeapTrim() {
    if (heap_held() > start_ + threshold_) release_free_heap();
  }
  HeapTrim(const HeapTrim&) = delete;
  HeapTrim& operator=(const HeapTrim&) = delete;

 private:
  std::size_t start_;
  std::size_t threshold_;
};

}  // namespace zarn::sys
