/*
 * Linux heap settings through mallopt, and free memory back through malloc_trim.
 */
#include "platform/memory.h"

#include <malloc.h>

void returnFreeMemory() { malloc_trim(0); }

void useOneHeapForAllThreads() { mallopt(M_ARENA_MAX, 1); }

void keepLargeBlocksOutOfTheHeap() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)); }
