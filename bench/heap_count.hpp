// Heap accounting for a benchmark program: every operator new/delete of the
// process goes through here, so the peak seen during one run is everything
// it allocated. Include from exactly one file of each benchmark program (it
// defines the replacement operators).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench_heap {

inline std::atomic<std::size_t> g_live{0};
inline std::atomic<std::size_t> g_peak{0};
inline std::atomic<std::size_t> g_allocs{0};

inline void note_alloc(void* p) {
  g_allocs.fetch_add(1);
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

inline void* counted_new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}

inline void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

/// Starts a peak measurement; returns the bytes live now.
inline std::size_t start_peak() {
  const std::size_t now = g_live.load();
  g_peak.store(now);
  return now;
}

}  // namespace bench_heap

void* operator new(std::size_t n) { return bench_heap::counted_new(n); }
void* operator new[](std::size_t n) { return bench_heap::counted_new(n); }
void operator delete(void* p) noexcept { bench_heap::counted_delete(p); }
void operator delete[](void* p) noexcept { bench_heap::counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { bench_heap::counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { bench_heap::counted_delete(p); }
