// The system's socket headers for the platform's own sources on Windows
// (net_address.cpp, net_windows.cpp): the address code shared with POSIX
// systems includes this file and finds the other system's one there.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

// Starts Winsock 2.2 once for the process; later calls return at once. Every
// entry point of the platform's sockets calls it first (net_windows.cpp).
void startSockets();
