// The program's entry point and main thread: the command line, the listener on
// 127.0.0.1 and the accept loop that serves one connection at a time on a
// ServerThread. Runs on the main thread only.
#pragma once

#include <cstdint>

// Listen backlog: clients that wait while one connection is served.
constexpr int kListenBacklog = 10;

// Writes the four lines of the usage text on standard output.
void usage();
// Opens global.listener on 127.0.0.1:port and accepts connections until the
// quit command or a failed accept. Errors in opening the listener propagate.
void runServer(uint16_t port);
// The whole program: returns the exit status (0, or 1 after a fatal error
// written to standard error).
int runMain(int argc, char** argv);
