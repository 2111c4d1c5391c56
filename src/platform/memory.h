// Giving free heap memory back to the system. The allocator keeps what a large
// block leaves behind when it is freed (its threshold for handing large blocks
// back grows with the largest one freed), so a long-running process that once
// held a few large blocks would otherwise stay at that size for good. Threads
// that each get a heap of their own make it worse: what one thread's heap
// keeps, no other thread reuses. Also an allocator for buffers whose memory
// counts only once they are used, and the wiping of secrets. The allocator's
// settings are the C library's on Linux (memory_posix.cpp); the Windows heap
// has none of them, and its side (memory_windows.cpp) says what it does instead.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

// Returns the free memory of every heap to the system. Costs a walk over the
// heaps: for after a large block, not after every small one. Safe on any
// thread, several at once, the first call included.
void returnFreeMemory();
// Makes every thread allocate from the one main heap, so that memory freed on
// one thread serves the next allocation on any other and returnFreeMemory
// gives it all back. Small blocks still come from each thread's own cache.
// Call before any other thread starts. (The Windows heap is one for all threads.)
void useOneHeapForAllThreads();
// Keeps every block of kLargeBlockBytes or more out of the heap, in pages of
// its own that go back to the system when it is freed, however large the
// blocks freed before (the allocator would otherwise raise that threshold to
// the largest one freed). Relay buffers and held bodies then never spread the
// heap, whose small long-lived blocks would pin the pages they leave behind.
// Call before any other thread starts. (Linux only: the Windows heap gives
// blocks of 512 KiB or more pages of their own and has no such setting.)
constexpr size_t kLargeBlockBytes = 128 * 1024;
void keepLargeBlocksOutOfTheHeap();
// The allocator's settings that only the environment gives, read when a
// program starts: each thread keeps its own cache of freed blocks only up to
// 128 bytes. A cache of larger ones (up to about 1 KiB, the default) holds
// blocks that no other thread can reuse; with many workers the heap then
// spreads, and the few long-lived blocks placed at its end pin pages for good.
constexpr char kHeapTunables[] = "glibc.malloc.tcache_max=128";
// Runs the program again (same process, same arguments) with kHeapTunables
// added to GLIBC_TUNABLES, unless that already names a tcache setting; returns
// only when it is set already, or when the program cannot be run again (it
// then goes on without). Call first thing in main, before any thread starts.
// (Linux only: on Windows it returns at once, there being no such setting.)
void restartWithHeapTunables(char** argv);

// Gives the whole pages inside [data, data + size) back to the system; the
// bytes in them are lost. For a buffer kept while it is not in use.
void releasePages(void* data, size_t size);

// Zeroes `size` bytes of a secret (a key) so that the compiler cannot leave the
// writes out, even when the memory is freed right after.
void wipeMemory(void* data, size_t size);

// An allocator for byte buffers that leaves new elements as the heap gives
// them (default-initialised, not zeroed): a large buffer's pages are then
// touched only once something is written to them.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};
