// The allocator behind the program's growable byte blocks (packet buffers and
// byte rings). It is plain malloc; tests swap in a failing one to check that a
// failed growth never lets a caller write past a block.
#pragma once

#include <cstddef>

void* block_alloc(size_t size);

using block_alloc_fn = void* (*)(size_t size);
// Replaces the allocator (nullptr restores malloc); returns the previous one.
block_alloc_fn set_block_alloc(block_alloc_fn fn);
