// What the fuzz drivers share: how a driver reports a broken contract (it
// aborts, so libFuzzer keeps the input as a crash), the frozen clock and the
// fixed keys of the key store scenarios, and a loopback port that refuses
// every connection, so that a port check started by a fuzzed block never
// leaves this process for a real peer. Each driver runs on libFuzzer's thread.
#pragma once

#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

#include "platform/errors.h"
#include "tovix/channelparams.h"
#include "tovix/key.h"

namespace fuzz {

// 2020-09-13 12:26:40 UTC; every driver freezes the clock here so that key
// ages, purges and the backlog test do not depend on when an input runs.
constexpr uint32_t kClockSeconds = 1600000000;

// The two keys of the filled key store scenarios, in store order. The seed
// generator encrypts blocks with them.
inline const std::string kKeys[2] = {
    std::string("fuzz-key-zero-00", 16),
    std::string("fuzz-key-one-001", 16),
};

[[noreturn]] inline void contractBreak(const char* driver, const std::string& what) {
    std::fprintf(stderr, "%s: contract broken: %s\n", driver, what.c_str());
    std::fflush(stderr);
    std::abort();
}

// With FUZZ_VERBOSE set in the environment, drivers say what each input did;
// handy when replaying a single input.
inline void note(const char* driver, const std::string& what) {
    static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "%s: %s\n", driver, what.c_str());
}

inline void expect(bool condition, const char* driver, const std::string& what) {
    if (!condition) contractBreak(driver, what);
}

inline std::string typeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? name.get() : type.name();
}

// The message must be one of `allowed` exactly.
inline void expectMessage(const char* driver, const Exception& error,
                          std::initializer_list<std::string_view> allowed) {
    for (std::string_view message : allowed) {
        if (error.message() == message) return;
    }
    contractBreak(driver, typeName(typeid(error)) + " with an unexpected message: " + error.message());
}

inline bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Runs one input's body. The body catches the exception types that the
// function under test documents; whatever else leaves it is a contract break.
template <class Body>
void guard(const char* driver, Body body) {
    try {
        body();
    } catch (const Exception& error) {
        contractBreak(driver, "undocumented " + typeName(typeid(error)) + ": " + error.message());
    } catch (const std::exception& error) {
        contractBreak(driver, "undocumented " + typeName(typeid(error)) + ": " + error.what());
    } catch (...) {
        contractBreak(driver, "an exception that is not a std::exception");
    }
}

// A port on 127.0.0.1 that is bound for the life of the process and never
// listens: every connection to it is refused at once.
inline uint16_t refusedPort() {
    static const uint16_t port = [] {
        int handle = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (handle < 0 || ::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::fprintf(stderr, "fuzz: cannot reserve a loopback port\n");
            std::abort();
        }
        return ntohs(address.sin_port);
    }();
    return port;
}

// Key store scenarios, chosen by the low two bits of a driver's first byte.
enum class KeyStoreScenario : uint8_t {
    kTwoKeys = 0,         // both keys fresh, one hour of lifetime
    kExpiredKeys = 1,     // both keys an hour old with a minute of lifetime: a purge empties the store
    kEmpty = 2,           // no key: an encrypted block starts the port check (refused)
    kZeroLifetime = 3,    // both keys stamped now with lifetime 0: they survive a purge at the frozen second
};

inline KeyStoreScenario keyStoreScenario(uint8_t selector) { return static_cast<KeyStoreScenario>(selector & 3); }

inline void fillKeyStore(KeyManager& keys, KeyStoreScenario scenario) {
    keys.clear();
    switch (scenario) {
    case KeyStoreScenario::kTwoKeys:
        keys.lifetime = 3600;
        for (const std::string& key : kKeys) keys.add(key, kClockSeconds);
        break;
    case KeyStoreScenario::kExpiredKeys:
        keys.lifetime = 60;
        for (const std::string& key : kKeys) keys.add(key, kClockSeconds - 3600);
        break;
    case KeyStoreScenario::kEmpty:
        break;
    case KeyStoreScenario::kZeroLifetime:
        for (const std::string& key : kKeys) keys.add(key, kClockSeconds);
        break;
    }
}

// The local server and the tracker both sit on the refused port.
inline ChannelParams channelParams(KeyManager& keys) {
    return ChannelParams{&keys, refusedPort(), "127.0.0.1", refusedPort(), "127.0.0.1"};
}

// Every key in the store is a 16-byte key.
inline void checkKeyStore(const char* driver, const KeyManager& keys) {
    for (const Key& key : keys.entries) {
        expect(key.value.size() == kKeySize, driver, "a key of " + std::to_string(key.value.size()) + " bytes");
    }
}

}  // namespace fuzz
