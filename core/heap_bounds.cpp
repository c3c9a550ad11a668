/*
 * Limits and trims the heap through glibc's mallopt and malloc_trim.
 */
#include "core/heap_bounds.h"

#include <malloc.h>

#include <cstdlib>

void bound_heap_arenas()
{
    if (!getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, heap_arena_count);
}

void release_free_heap() { malloc_trim(0); }
