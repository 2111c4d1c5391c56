// The allocator's settings and giving memory back on Linux, through the GNU C
// library (mallopt, malloc_trim, GLIBC_TUNABLES) and madvise.
#include "platform/memory.h"

#include <malloc.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

// The C library sets its heap up on the first call into it and does not guard
// that against a second thread: the heap is marked ready before its lists are
// made, and a trim that comes in between walks null lists (a crash in the
// library). Where malloc is the C library's own, its first call is long over
// before any thread starts; where it is another allocator's (the sanitizers',
// one preloaded), the first call into the C library's heap is a trim here, on
// workers that go at once. So the first trim runs alone and the others wait.
void returnFreeMemory() {
    static std::once_flag heapSetUp;
    std::call_once(heapSetUp, [] { malloc_trim(0); });
    malloc_trim(0);
}

void useOneHeapForAllThreads() { mallopt(M_ARENA_MAX, 1); }

void keepLargeBlocksOutOfTheHeap() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)); }

void releasePages(void* data, size_t size) {
    static const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + pageSize - 1) & ~(pageSize - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(pageSize - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void wipeMemory(void* data, size_t size) { explicit_bzero(data, size); }

void restartWithHeapTunables(char** argv) {
    const char* current = std::getenv("GLIBC_TUNABLES");
    std::string tunables = current ? current : "";
    if (tunables.find("glibc.malloc.tcache") != std::string::npos) return;
    // Run by the program file's own path, not by /proc/self/exe: the process
    // takes its name (ps, pgrep, killall) from the last part of that path.
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    self[length] = '\0';
    tunables += tunables.empty() ? kHeapTunables : std::string(":") + kHeapTunables;
    if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
    execv(self, argv);
    // Not run again: go on with the allocator's defaults, and tell no one
    // else about settings that do not hold here.
    if (current) {
        setenv("GLIBC_TUNABLES", current, 1);
    } else {
        unsetenv("GLIBC_TUNABLES");
    }
}
