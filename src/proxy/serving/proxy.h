// The program's entry point: the command line, the stop requests, the listener
// on 127.0.0.1 and the pool of workers that accept connections from it and
// serve each on a ServerThread. Runs on the main thread only.
#pragma once

#include <cstdint>

// Listen backlog: clients that wait while every worker is busy.
constexpr int kListenBacklog = 128;

// Writes the four lines of the usage text on standard output.
void usage();
// Opens the listener on 127.0.0.1:port and has the pool's workers accept and
// serve connections until the stop or a failed accept; then closes the
// listener at once, gives the connections in service their grace and writes
// "tovix_proxy terminated.".
// When a connection is still blocked on a peer after its sockets were shut
// down, the process ends there with status 0. Errors in opening the listener
// propagate.
void runServer(uint16_t port);
// The whole program: returns the exit status (0, or 1 after a fatal error
// written to standard error).
int runMain(int argc, char** argv);
