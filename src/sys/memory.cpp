#include "sys/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zarn::sys {

void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
  // Setting the threshold turns glibc's dynamic adjustment off.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace zarn::sys
