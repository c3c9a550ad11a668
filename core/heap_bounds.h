// Bounds on what the C library's allocator keeps for the process. The unit runs for
// months and rebuilds encoders, muxers and whole pipelines on every settings change;
// each rebuild frees what it allocated, but the allocator keeps freed memory in its
// arenas (one per thread that ever allocated, up to eight per core) and gives little
// of it back. Fewer arenas and a trim after each rebuild keep the resident size at the
// level of what is in use.
#pragma once

// Caps the number of allocator arenas (heap_arena_count), unless MALLOC_ARENA_MAX is
// set in the environment. Called once at start, before the first thread.
void bound_heap_arenas();

const int heap_arena_count = 4;

// Gives the free memory of every arena back to the system (malloc_trim). Called after
// a rebuild, when a burst of large blocks has just been freed; it takes a few
// milliseconds, so never on a frame's path.
void release_free_heap();
