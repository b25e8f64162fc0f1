#pragma once
// Tuning of the process's heap for readers that build a large value from many
// small allocations on several threads at once.

namespace trelbo::core {

// Makes every heap the allocator creates from now on take its whole size from
// the system at once, and the main heap grow in large steps. Without it a
// thread's heap grows one page or so at a time, and each step takes the lock
// on the process's memory map that every page fault of the other threads
// waits on: readers building a value on a dozen threads spent half their time
// in the kernel. Set once per process, before the threads start.
// What it costs: each heap takes 64 MiB of address space (memory only as its
// pages are first written), and up to 64 MiB freed at the top of a heap is
// kept for reuse rather than given back.
void grow_heaps_in_large_steps();

}  // namespace trelbo::core
