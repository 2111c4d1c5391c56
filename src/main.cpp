// tovix_proxy: a local HTTP proxy beside a PeerCast server.
#include <cstdio>

#include "platform/process_end.h"
#include "proxy/serving/proxy.h"

int main(int argc, char** argv) {
    int status = runMain(argc, argv);
    // Stream handles are never closed and their receive threads may still
    // run: end the process without tearing down the objects they use.
    std::fflush(stdout);
    std::fflush(stderr);
    endProcess(status);
}
