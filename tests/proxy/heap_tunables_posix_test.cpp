// Linux only: the proxy runs itself again at start with the C library's heap
// settings in its environment (platform/memory.h); the Windows heap has none.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "support/proxy_process.h"

namespace {

// The proxy runs itself again with its allocator's settings in its
// environment, keeping its process id, its arguments and the caller's own
// settings.
TEST(HeapTunablesTest, TheProxyRunsWithItsHeapTunables) {
    for (const std::string callers : {"", "glibc.malloc.check=0"}) {
        uint16_t port = 0;
        std::vector<std::string> env;
        if (!callers.empty()) env.push_back("GLIBC_TUNABLES=" + callers);
        auto proxy = fake::ProxyProcess::startProxy("localhost:7144", &port, env);
        std::ifstream file("/proc/" + std::to_string(proxy->pid()) + "/environ", std::ios::binary);
        std::string environment((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // (The C library may cut the variable at its separators as it reads it.)
        EXPECT_NE(environment.find("GLIBC_TUNABLES=" + (callers.empty() ? kHeapTunables : callers)), std::string::npos);
        EXPECT_NE(environment.find(kHeapTunables), std::string::npos) << callers;
        std::ifstream cmdline("/proc/" + std::to_string(proxy->pid()) + "/cmdline", std::ios::binary);
        std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        EXPECT_NE(arguments.find(std::to_string(port) + '\0' + "localhost:7144" + '\0'), std::string::npos);
        // Run again, it keeps its own name for ps, pgrep and killall.
        std::ifstream comm("/proc/" + std::to_string(proxy->pid()) + "/comm");
        std::string name;
        std::getline(comm, name);
        EXPECT_EQ(name, "tovix_proxy");
    }
}

}  // namespace
