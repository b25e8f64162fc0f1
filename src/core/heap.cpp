#include "core/heap.hpp"

#include <mutex>  // also defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace trelbo::core {

void grow_heaps_in_large_steps() {
#if defined(__GLIBC__)
  // glibc maps a thread's heap in 64 MiB reservations and makes the part in
  // use accessible as it grows; a new heap is made accessible up to the top
  // pad at once, so a pad of the whole reservation leaves nothing to grow.
  // The main heap grows by brk, in steps of the request plus the pad.
  constexpr int HEAP_RESERVATION = 64 << 20;
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_TOP_PAD, HEAP_RESERVATION); });
#endif
}

void free_small_blocks_as_they_go() {
#if defined(__GLIBC__)
  // No fast bins: the per-thread cache still takes the smallest frees.
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MXFAST, 0); });
#endif
}

void give_back_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace trelbo::core
