// Fuzzes the receive thread's frame loop (marker search, version byte, frames
// and their elements, backlog skipping, storing payloads) over bytes in
// memory, on libFuzzer's own thread. The handle that the loop reports to is
// opened once on the refused loopback port and closed at once, so its own
// receive thread is gone before the first input; each input then runs a fresh
// RecvThread object's syncLoop against it without starting that thread.
// Input: byte 0 picks the key store scenario (bits 0-1) and byte-by-byte
// reads (bit 4); the rest is the stream after the HTTP head.
// Over memory the loop can only end by giving up: the bytes run out, every
// further pass fails, and the third failure in a row raises "同期エラー限界."
// An AbortException from the reader (port check, lost keys) may end it first.
// Anything else, or a return without a stop request, aborts.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "fuzz_support.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/stream.h"
#include "tovix/exception.h"
#include "tovix/tovix.h"

namespace {

const char kDriver[] = "frame_loop";
const char kSyncLimit[] = "同期エラー限界.";

Tovix& handle() {
    static Tovix* owner = [] {
        std::string url = format("http://127.0.0.1:%d/stream/0123456789ABCDEF0123456789ABCDEF?tip=127.0.0.1:%d",
                                 fuzz::refusedPort(), fuzz::refusedPort());
        auto* opened = new Tovix(url);
        opened->close();
        return opened;
    }();
    return *owner;
}

void resetHandle(Tovix& owner, fuzz::KeyStoreScenario scenario) {
    fuzz::fillKeyStore(*owner.keys, scenario);
    std::lock_guard<std::mutex> guard(owner.lock);
    owner.data.clear();
    owner.updateTime = 0;
    owner.lastError = 0;
}

void checkEnd(const AbortException& error, const RecvThread& thread) {
    if (error.message() == kSyncLimit) {
        fuzz::expect(thread.syncErrors >= 3, kDriver,
                     "gave up after " + std::to_string(thread.syncErrors) + " failures");
        return;
    }
    if (fuzz::startsWith(error.message(), "Portcheck error. ")) return;
    fuzz::expectMessage(kDriver, error, {"TVXP.readData() Lost keys."});
}

// What the handle shows afterwards must agree with what the loop counted.
void checkHandle(Tovix& owner, const RecvThread& thread) {
    int32_t lastError = owner.lastError;
    fuzz::expect(lastError == 0 || lastError == 1, kDriver, "lastError " + std::to_string(lastError));
    std::lock_guard<std::mutex> guard(owner.lock);
    if (thread.dataCount < 3) {
        fuzz::expect(owner.updateTime == 0 && owner.data.empty(), kDriver,
                     "a payload stored before the third data element");
    }
    fuzz::checkKeyStore(kDriver, *owner.keys);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    testing_seams::freezeClock(fuzz::kClockSeconds);
    handle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t config = data[0];
    Tovix& owner = handle();
    resetHandle(owner, fuzz::keyStoreScenario(config));
    RecvThread thread;
    thread.owner = &owner;
    MemoryStream stream(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), (config & 0x10) ? 1 : 0);
    fuzz::guard(kDriver, [&] {
        try {
            thread.syncLoop(stream);
            fuzz::contractBreak(kDriver, "syncLoop returned without a stop request");
        } catch (const AbortException& error) {
            fuzz::note(kDriver, error.message() + " after " + std::to_string(thread.dataCount) + " data elements");
            checkEnd(error, thread);
        }
    });
    checkHandle(owner, thread);
    return 0;
}
