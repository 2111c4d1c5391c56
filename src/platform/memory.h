// Giving free heap memory back to the system. The allocator keeps what a large
// block leaves behind when it is freed (its threshold for handing large blocks
// back grows with the largest one freed), so a long-running process that once
// held a few large blocks would otherwise stay at that size for good. Threads
// that each get a heap of their own make it worse: what one thread's heap
// keeps, no other thread reuses.
#pragma once

// Returns the free memory of every heap to the system. Costs a walk over the
// heaps: for after a large block, not after every small one.
void returnFreeMemory();
// Makes every thread allocate from the one main heap, so that memory freed on
// one thread serves the next allocation on any other and returnFreeMemory
// gives it all back. Small blocks still come from each thread's own cache.
// Call before any other thread starts.
void useOneHeapForAllThreads();
