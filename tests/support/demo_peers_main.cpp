// demo_peers: the outside world of `make demo`. Starts a YP whose list names a
// raw data channel, a local PeerCast server that answers the session-id
// exchange and serves the channel, and the channel's tracker, all on
// 127.0.0.1; prints their addresses, then sends a new encrypted frame every
// second until it is killed or its time is up.
//
// Usage: demo_peers [seconds]   (at most and by default 60)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "support/fake_peercast.h"
#include "support/fake_stream.h"
#include "support/fake_tracker.h"
#include "support/fake_yp.h"
#include "support/live_stream.h"
#include "support/tvxp_encoder.h"

namespace {

constexpr int kMaxSeconds = 60;
const std::string kChannelId = "7D3A0F5E9C1B4826A5E0D7C3B9F14A62";
const std::string kCurrentKey = "demo-current-key";
const std::string kNextKey = "demo-next-key-00";
const std::string kPreviousKey = "demo-prev-key-00";

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A YP line of 19 fields joined by "<>".
std::string channelLine(const std::string& name, const std::string& id, const std::string& tip,
                        const std::string& genre, const std::string& description, const std::string& type) {
    return name + "<>" + id + "<>" + tip + "<><>" + genre + "<>" + description + "<>12<>3<>512<>" + type +
           "<><><><><>" + name + "<>2:05<>click<><>0\n";
}

std::string ypList(const std::string& trackerAddress) {
    return channelLine("news", "0123456789ABCDEF0123456789ABCDEF", "198.51.100.1:7144", "talk",
                       "from the YP, fetched over HTTP", "FLV") +
           channelLine("radio", "89ABCDEF0123456789ABCDEF01234567", "198.51.100.2:7144", "music", "all day", "MP3") +
           channelLine("index.txt", kChannelId, trackerAddress, "", "channel list", "RAW");
}

std::string clockText(uint32_t seconds) {
    std::time_t time = seconds;
    std::tm local{};
    localtime_r(&time, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// The channel list that the raw data channel carries; its first line tells
// the frames apart.
std::string liveList(int number, uint32_t sendTime) {
    return channelLine("live", "00112233445566778899AABBCCDDEEFF", "203.0.113.5:7144", "game",
                       "from the raw data channel, frame " + std::to_string(number) + " sent at " +
                           clockText(sendTime),
                       "FLV") +
           channelLine("news", "0123456789ABCDEF0123456789ABCDEF", "198.51.100.1:7144", "talk", "evening news",
                       "FLV") +
           channelLine("radio", "89ABCDEF0123456789ABCDEF01234567", "198.51.100.2:7144", "music", "all day", "MP3");
}

// A frame as a sender writes it: its send time, then the list compressed,
// digested and encrypted with the tracker's current key.
std::string liveFrame(int number, uint32_t sendTime) {
    return fake::frame({{"sndt", fake::dataBlock(fake::le32(sendTime))},
                        {"data", fake::dataBlock(liveList(number, sendTime), 7, kCurrentKey)}});
}

int secondsFromArguments(int argc, char** argv) {
    if (argc < 2) return kMaxSeconds;
    int seconds = std::atoi(argv[1]);
    return seconds > 0 && seconds < kMaxSeconds ? seconds : kMaxSeconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = secondsFromArguments(argc, argv);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    fake::LiveStream stream(fake::streamOkHead(kChannelId), std::chrono::seconds(seconds + 5));
    fake::FakePeerCast peercast(fake::PeerCastReply(),
                                [&](fake::Connection& connection, const std::string&) { stream.serve(connection); });
    fake::FakeTracker tracker(fake::TrackerReply::withKeys(peercast.port(), kCurrentKey, kNextKey, kPreviousKey));
    fake::FakeYp yp(ypList("127.0.0.1:" + std::to_string(tracker.port())));
    printLine("yp 127.0.0.1:" + std::to_string(yp.port()));
    printLine("peercast 127.0.0.1:" + std::to_string(peercast.port()));
    printLine("tracker 127.0.0.1:" + std::to_string(tracker.port()));

    // Frames go out in the middle of each second, so that the receiver reads
    // them in the second that their send time names.
    using SystemClock = std::chrono::system_clock;
    const auto end = SystemClock::now() + std::chrono::seconds(seconds);
    auto nextFrame = std::chrono::floor<std::chrono::seconds>(SystemClock::now()) + std::chrono::milliseconds(1500);
    for (int number = 1; !stopRequested && SystemClock::now() < end;) {
        if (SystemClock::now() >= nextFrame) {
            uint32_t sendTime = nowSeconds();
            stream.push(liveFrame(number, sendTime));
            printLine("frame " + std::to_string(number) + " sent at " + clockText(sendTime));
            ++number;
            nextFrame += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stream.stop();
    printLine("peers stopped");
    return 0;
}
