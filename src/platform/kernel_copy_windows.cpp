// Moves in the kernel on Windows (kernel_copy.h): Winsock has no call that
// moves bytes from one socket to another without a buffer in user space, so
// every move is refused and the callers keep to their copy loops.
#include "platform/kernel_copy.h"

bool kernelCopyAvailable() { return false; }

void releaseThreadPipes() {}

KernelLane::KernelLane() = default;

KernelLane::~KernelLane() = default;

std::ptrdiff_t KernelLane::fill(Socket&, size_t) {
    refused_ = true;
    return -1;
}

std::ptrdiff_t KernelLane::drain(Socket&) {
    refused_ = true;
    return -1;
}

size_t KernelLane::takeBack(char*, size_t) { return 0; }
