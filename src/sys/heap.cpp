#include "sys/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zarn::sys {

std::size_t heap_held() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // Summed over every arena (each lane thread may have its own).
  return mallinfo2().arena;
#else
  return 0;
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace zarn::sys
