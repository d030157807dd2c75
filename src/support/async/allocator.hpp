#pragma once
// The memory allocator's policy, in one place: its process-wide settings, made once at start-up, and the giving back
// of freed memory to the system, which the HTTP server's body budget asks for after a large request.

namespace tavrel::async {

// Blocks of a MiB or more always come from the system and go back to it when freed (the allocator would otherwise
// raise that bound to the largest block freed so far and keep such blocks in its arenas, so that the memory of a
// few large request bodies stayed resident). Once per process; later calls change nothing.
void tune_allocator();

// Returns the free pages of every arena to the system: this thread's own arena's at once, every arena's through a
// trim on the blocking pool (at most one at a time: skipped while one is under way), so that the loop that calls
// it never walks the allocator's arenas itself. `trim` (tests) runs on the blocking pool in place of the trim.
void give_back_freed_memory(void (*trim)() = nullptr);

}  // namespace tavrel::async
