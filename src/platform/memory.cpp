#include "platform/memory.h"

#include <malloc.h>

void returnFreeMemory() { malloc_trim(0); }

void useOneHeapForAllThreads() { mallopt(M_ARENA_MAX, 1); }
