#include "proxy/serving/proxy.h"

#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/console_output.h"
#include "platform/conv.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/process_end.h"
#include "proxy/console.h"
#include "proxy/global.h"
#include "proxy/request_line.h"
#include "proxy/serving/server_thread.h"
#include "proxy/serving/stop.h"
#include "proxy/serving/worker_pool.h"
#include "tovix/common.h"

namespace {

// After a failed accept, the listener is tried again this much later.
constexpr uint32_t kAcceptRetryMs = 1000;

// A ServerThread as a worker of the pool serves it.
class PooledServerThread : public PooledConnection {
public:
    PooledServerThread(std::unique_ptr<Socket> client, RelayBuffer& buffer) : thread_(std::move(client), buffer) {}
    void serve() override { thread_.run(); }
    void shutDown() override { thread_.shutDown(); }

private:
    ServerThread thread_;
};

std::unique_ptr<PooledConnection> makeServerThread(std::unique_ptr<Socket> client, RelayBuffer& buffer) {
    return std::make_unique<PooledServerThread>(std::move(client), buffer);
}

// The listener as the workers' source of connections, non-blocking: the
// leader takes a connection when one waits and polls for one otherwise. A
// failed accept other than the stop's closing of the listener is an "Error: "
// line. A failure of the connection or a passing shortage (out of file
// handles or buffers, say) leaves the listener as it was: serving goes on
// after a pause, which keeps a shortage from filling the console. A listener
// that cannot accept at all ends the serving and stops the proxy.
class ListenerSource : public ConnectionSource {
public:
    explicit ListenerSource(SocketEx& listener) : listener_(listener) { listener_.setNonBlocking(); }

    bool wait(int timeoutMs) override { return poll(timeoutMs); }
    std::unique_ptr<Socket> take() override {
        try {
            return listener_.acceptIfWaiting();
        } catch (const SocketException& error) {
            if (stopRequested()) throw;
            printLine("Error: " + error.message());
            if (classifySocketError(error.code) == SocketFailure::kUnusable) {
                requestStop();
                throw;
            }
            sleepMilliseconds(kAcceptRetryMs);
            return nullptr;
        }
    }
    bool more() override { return poll(0); }
    // A failed accept here is the leader's to report: a shortage leaves the
    // connection in the backlog, where its take meets the same failure.
    std::unique_ptr<Socket> takeWaiting() override {
        try {
            return listener_.acceptIfWaiting();
        } catch (...) {
            return nullptr;
        }
    }
    void close() override { listener_.close(); }

private:
    // A failed poll counts as ready: the take that follows says why.
    bool poll(int timeoutMs) {
        SocketPoll entry{&listener_, kPollReadable, 0};
        return Socket::pollSockets(&entry, 1, timeoutMs) != 0;
    }

    SocketEx& listener_;
};

// Clients' connections start with the listener's time-outs.
void openListener(SocketEx& listener, uint16_t port) {
    listener.bind(Address::resolve(kListenAddress, port));
    listener.listen(kListenBacklog);
    setSocketTimeout(listener, kConnectionTimeoutMs);
}

}  // namespace

void usage() {
    printLine("Usage:");
    printLine("    tovix_proxy <Server port> <PeerCast address>");
    printLine("Example:");
    printLine("    tovix_proxy 8080 localhost:7144");
}

void runServer(uint16_t port) {
    SocketEx listener(IpFamily::kIpv4);
    openListener(listener, port);
    bool allEnded = false;
    {
        ListenerForStop stopCloses(listener);
        printLine("tovix_proxy startup.");
        ListenerSource source(listener);
        WorkerPool pool(source, makeServerThread);
        pool.start();
        pool.waitForStop(stopRequested);
        requestStop();
        allEnded = pool.stop(stopGraceMs());
        if (!allEnded) {
            // A worker still waits on a peer whose socket it owns alone; the
            // process ends without it.
            printLine("tovix_proxy terminated.");
            endProcess(0);
        }
    }
    printLine("tovix_proxy terminated.");
}

int runMain(int argc, char** argv) {
    restartWithHeapTunables(argv);
    prepareConsoleOutput();
    useOneHeapForAllThreads();
    keepLargeBlocksOutOfTheHeap();
    watchSystemStopRequests();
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
