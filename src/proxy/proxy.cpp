/*
 * Handles the command line and runs a single-threaded accept loop. runMain checks the arguments
 * and stores the port and PeerCast address in global. runServer then opens the listener and serves
 * connections one after another on the main thread, each to its end, all sharing one RelayBuffer.
 */
#include "proxy/proxy.h"

#include <csignal>
#include <memory>
#include <string>

#include "platform/conv.h"
#include "platform/errors.h"
#include "proxy/console.h"
#include "proxy/global.h"
#include "proxy/request_line.h"
#include "proxy/server_thread.h"
#include "tovix/common.h"

namespace {

void openListener(uint16_t port) {
    global.listener = std::make_unique<SocketEx>(AF_INET, SOCK_STREAM);
    // Setting SO_REUSEADDR before bind lets a restart bind the port while old connections still
    // linger in TIME_WAIT.
    global.listener->setIntOption(SOL_SOCKET, SO_REUSEADDR, 1);
    global.listener->bind(Address::resolve(kListenAddress, port));
    global.listener->listen(kListenBacklog);
}

// Accepts one connection and serves it to its end on this thread.
void serveNextConnection(RelayBuffer& buffer) {
    ServerThread connection(global.listener->accept(), buffer);
    connection.run();
}

}  // namespace

void usage() {
    printLine("Usage:");
    printLine("    tovix_proxy <Server port> <PeerCast address>");
    printLine("Example:");
    printLine("    tovix_proxy 8080 localhost:7144");
}

void runServer(uint16_t port) {
    openListener(port);
    printLine("tovix_proxy startup.");
    RelayBuffer buffer(kRelayBufferSize);
    try {
        while (!global.quit) serveNextConnection(buffer);
    } catch (const SocketException& error) {
        trace("Error: %s", error.message().c_str());
    }
    printLine("tovix_proxy terminated.");
}

int runMain(int argc, char** argv) {
    // A peer that closes while we write must end its connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        if (argc != 3) {
            usage();
            return 0;
        }
        global.serverPort = toUint16(argv[1]);
        global.peercastAddress = argv[2];
        runServer(global.serverPort);
        return 0;
    } catch (const Exception& error) {
        printErrorLine("Error: " + error.message());
    } catch (const std::exception& error) {
        printErrorLine(std::string("Error: ") + error.what());
    }
    return 1;
}
