// Placeholder until the stream handle lands.
#include "tovix/tovix.h"

namespace tovix {
Global global;
}

int RecvThread::run() { return 0; }
void RecvThread::connectLoop() {}
void RecvThread::syncLoop(Stream&) {}
void RecvThread::processTVXP(Stream&) {}

Tovix::Tovix(const std::string&) { throw TovixException("Tovix URL不正."); }
Tovix::~Tovix() {}
void Tovix::close() {}
uint32_t Tovix::getLength() { return 0; }
std::string Tovix::getData() { return {}; }
int32_t Tovix::getLastError() { return lastError.load(); }
uint32_t Tovix::getUpdateTime() { return 0; }
void Tovix::dataLock() {}
void Tovix::dataUnlock() {}
ChannelParams Tovix::channelParams() { return {}; }
