#pragma once
// Tuning of the process's heap for readers that build a large value from many
// small allocations on several threads at once. Each is set once per process,
// before the reader threads start.

namespace trelbo::core {

// Every heap the allocator creates from now on takes its whole size from the
// system at once, and the main heap grows in large steps. Without it a
// thread's heap grows one page or so at a time, and each step takes the lock on
// the process's memory map that every page fault of the other threads waits
// on: readers building a value on a dozen threads spent half their time in the
// kernel.
// What it costs: each heap takes 64 MiB of address space (memory only as its
// pages are first written), and up to 64 MiB freed at the top of a heap is kept
// for reuse rather than given back.
void grow_heaps_in_large_steps();

// Small blocks are merged with their free neighbours as they are freed, rather
// than kept on per-size lists and merged all at once whenever a large free
// block forms. Freeing a value built on several threads met such a merge over
// and over (a third of the time to free it); freed as it goes, the whole value
// is freed in about two thirds of the time.
// What it costs: small blocks freed beyond the per-thread cache cost a merge
// each.
void free_small_blocks_as_they_go();

// Hands the memory freed so far back to the system. The allocator keeps what a
// thread freed for that thread's heap, so a large value built and dropped on
// each of several threads in turn would otherwise stay resident once per thread.
void give_back_freed_memory();

}  // namespace trelbo::core
