// Giving memory back on Windows. The system heap serves every thread from one
// heap and gives blocks of 512 KiB or more pages of their own by itself, and it
// reads no settings from the environment: the Linux settings have nothing to do
// here. Free memory goes back with _heapmin; pages of a kept buffer leave the
// working set with MEM_RESET and VirtualUnlock.
#include "platform/memory.h"

#include <malloc.h>
#include <windows.h>

#include <cstdint>

void returnFreeMemory() { _heapmin(); }

void useOneHeapForAllThreads() {}

void keepLargeBlocksOutOfTheHeap() {}

void restartWithHeapTunables(char**) {}

void releasePages(void* data, size_t size) {
    static const uintptr_t pageSize = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return static_cast<uintptr_t>(info.dwPageSize);
    }();
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + pageSize - 1) & ~(pageSize - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(pageSize - 1);
    if (end <= begin) return;
    void* pages = reinterpret_cast<void*>(begin);
    // The contents are of no more interest; unlocking pages that were never
    // locked takes them out of the working set (it reports that they were not).
    VirtualAlloc(pages, end - begin, MEM_RESET, PAGE_READWRITE);
    VirtualUnlock(pages, end - begin);
}

void wipeMemory(void* data, size_t size) { SecureZeroMemory(data, size); }
