#pragma once
// The process-wide settings of the memory allocator, made once at start-up.

namespace tavrel::bootstrap {

// Blocks of a MiB or more always come from the system and go back to it when freed (the allocator would otherwise
// raise that bound to the largest block freed so far and keep such blocks in its arenas, so that the memory of a
// few large request bodies stayed resident). Once per process; later calls change nothing.
void tune_allocator();

}  // namespace tavrel::bootstrap
