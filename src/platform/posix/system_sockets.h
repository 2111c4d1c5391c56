// The system's socket headers for the platform's own sources on POSIX systems
// (net_address.cpp, net_posix.cpp): the address code shared with Windows
// includes this file and finds the other system's one there.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Nothing to start: the sockets are ready.
inline void startSockets() {}
