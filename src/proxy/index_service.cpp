// Placeholder until the YP index service lands.
#include "proxy/server_thread.h"

bool ServerThread::serveIndex(Stream&, const std::string&, uint16_t, const std::string&) { return false; }
