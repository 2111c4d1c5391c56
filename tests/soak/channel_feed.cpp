/*
 * Simulates a live channel for the soak: a YP list that points at a tracker, a PeerCast server
 * that hands each connection to one live stream, and a feeder thread that pushes frames. Each
 * frame carries a fresh channel list sealed with the current key and announces the next key, and
 * now and then one frame has a corrupted byte. Every list sent is recorded with its frame number
 * so `frameOf` can map what the proxy returns back to a frame. Call `start` after construction;
 * `stop` joins the feeder before it stops the stream.
 */
#include "soak/channel_feed.h"

#include "platform/clock.h"
#include "soak/wire.h"
#include "support/fake_stream.h"
#include "support/tvxp_encoder.h"
#include "tovix/tvxp.h"

namespace soak {

namespace {

const std::string kChannelId = "5A1C3E7092B4D6F8A0C2E4F6081A3C5E";
// The three tracker keys; the current one seals the lists of the first key period.
const std::string kTrackerCurrent = "soak-tracker-key";
const std::string kTrackerNext = "soak-tracker-nxt";
const std::string kTrackerPrevious = "soak-tracker-prv";
// Frames per key; every frame re-announces the current and the next key.
constexpr int kFramesPerKey = 25;
// Key lifetime announced in the stream, in seconds.
constexpr uint32_t kKeyLifetime = 60;
// No flipped frame while the handle settles, and never two within this many frames.
constexpr int kFirstFlipFrame = 60;
constexpr int kFramesBetweenFlips = 20;
// Lists are compressed, digested and encrypted; announced keys carry the same flags without
// compression.
constexpr uint32_t kFlagsSealed = kTvxpFlagCompressed | kTvxpFlagDigest | kTvxpFlagEncrypted;
constexpr uint32_t kFlagsKey = kTvxpFlagDigest | kTvxpFlagEncrypted;

// The "live" line names the frame number, so each frame's list text differs; for number 3 and n =
// 2 the line has id suffix "12" and "listeners 23" ((21 + 2) % 100).
std::string channelList(int number) {
    std::string list = channelLine("live", "00112233445566778899AABBCCDDEEFF", "203.0.113.5:7144", "game",
                                   "frame " + std::to_string(number), "FLV");
    for (int n = 0; n < 8; ++n) {
        list += channelLine("ch" + std::to_string(n), "FEDCBA9876543210FEDCBA98765432" + std::to_string(10 + n),
                            "203.0.113." + std::to_string(n) + ":7144", "music",
                            "listeners " + std::to_string((number * 7 + n) % 100), "MP3");
    }
    return list;
}

// The XOR mask is 1 to 255, so the chosen byte always changes; an empty string is left alone.
void flipByte(std::string& bytes, uint64_t& random) {
    if (bytes.empty()) return;
    bytes[nextRandom(random) % bytes.size()] ^= static_cast<char>(1 + nextRandom(random) % 255);
}

}  // namespace

std::string channelLine(const std::string& name, const std::string& id, const std::string& tip,
                        const std::string& genre, const std::string& description, const std::string& type) {
    return name + "<>" + id + "<>" + tip + "<><>" + genre + "<>" + description + "<>3<>1<>512<>" + type +
           "<><><><><>" + name + "<>1:23<>click<><>0\n";
}

// `peercast_` needs `live_` and `tracker_` needs `peercast_`'s port, which the header's member
// order provides; the YP's index.txt line sends clients to the tracker on its port.
ChannelFeed::ChannelFeed(uint64_t seed, int frameIntervalMs, int flipPercent, std::chrono::milliseconds limit)
    : seed_(seed),
      frameIntervalMs_(frameIntervalMs),
      flipPercent_(flipPercent),
      live_(fake::streamOkHead(kChannelId), limit),
      peercast_(fake::PeerCastReply(), [this](fake::Connection& connection, const std::string&) { live_.serve(connection); }),
      tracker_(fake::TrackerReply::withKeys(peercast_.port(), kTrackerCurrent, kTrackerNext, kTrackerPrevious)) {
    ypList_ = channelLine("news", "0123456789ABCDEF0123456789ABCDEF", "198.51.100.1:7144", "talk", "from the YP", "FLV") +
              channelLine("index.txt", kChannelId, "127.0.0.1:" + std::to_string(tracker_.port()), "", "list", "RAW");
    yp_.setContent(ypList_);
}

ChannelFeed::~ChannelFeed() { stop(); }

void ChannelFeed::start() { feeder_ = std::thread([this] { feed(); }); }

// `stopping_` is set before the join so the feed loop ends; the join comes before `live_.stop()`
// so no frame is pushed into a stopped stream.
void ChannelFeed::stop() {
    stopping_.store(true);
    if (feeder_.joinable()) feeder_.join();
    live_.stop();
}

// The key depends only on the seed and the period, so the key announced as "next" in one period is
// the same one that seals the lists of the following period.
std::string ChannelFeed::rotatingKey(int period) const {
    return patternBytes(seed_ ^ (0xC0FFEEull * static_cast<uint64_t>(period + 1)), 16);
}

// flip: 0 none; 1 a byte of the sealed list; 2 a byte of its digest; 3 the
// version byte; 4 the frame start id; 5 the sync marker (the frame is passed over).
std::string ChannelFeed::frameBytes(int number, uint32_t sendTime, int flip) {
    // Frames 1 to 25 are period 0 and frames 26 to 50 are period 1, because (26 - 1) / 25 = 1.
    int period = (number - 1) / kFramesPerKey;
    std::string current = period == 0 ? kTrackerCurrent : rotatingKey(period);
    std::string list = channelList(number);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lists_[list] = number;
    }
    // Seeded per frame, so a given seed and frame number always flip the same byte.
    uint64_t random = seed_ ^ static_cast<uint64_t>(number);
    fake::Elements sealed = fake::dataElements(list, kFlagsSealed, current);
    if (flip == 1) flipByte(sealed.back().second, random);
    if (flip == 2) flipByte(sealed[1].second, random);
    fake::Elements elements = {{"lift", fake::dataBlock(fake::le32(kKeyLifetime))},
                               {"sndt", fake::dataBlock(fake::le32(sendTime))},
                               {"data", fake::rawBlock(sealed)}};
    // From period 1 on, the current key is announced, sealed with itself; in period 0 it is the
    // tracker's key, which needs no announcement.
    if (period > 0) elements.emplace_back("keyn", fake::dataBlock(current, kFlagsKey, current));
    elements.emplace_back("keyn", fake::dataBlock(rotatingKey(period + 1), kFlagsKey, current));
    // Version 4 normally; flip 3 writes 5 instead.
    std::string bytes = fake::frame(elements, flip == 3 ? 5 : 4);
    // Toggles bit 0x20 in one of bytes 5 to 8.
    if (flip == 4) bytes[5 + nextRandom(random) % 4] ^= 0x20;
    // Toggles bit 0x01 in one of the first four bytes.
    if (flip == 5) bytes[nextRandom(random) % 4] ^= 0x01;
    return bytes;
}

void ChannelFeed::feed() {
    // Frames go out only once the handle listens: its key store starts from
    // the tracker's key, which the first period uses.
    while (!stopping_.load() && !live_.waitForRequests(1, 50)) {
    }
    // This random state is separate from the per-frame one, so the flip decisions do not disturb
    // each frame's own corruption.
    uint64_t random = seed_ * 31 + 7;
    int lastFlip = 0;
    for (int number = 1; !stopping_.load(); ++number) {
        int flip = 0;
        // Because `lastFlip` starts at 0, frame 60 is the first that may flip; after a flip at
        // frame 60, frame 80 is the next that may.
        if (number >= kFirstFlipFrame && number - lastFlip >= kFramesBetweenFlips &&
            static_cast<int>(nextRandom(random) % 100) < flipPercent_) {
            flip = 1 + static_cast<int>(nextRandom(random) % 5);
            lastFlip = number;
            flipped_.fetch_add(1);
        }
        live_.push(frameBytes(number, nowSeconds(), flip));
        // Stored after the push, so `lastFrame` counts only frames already handed to the stream.
        frames_.store(number);
        std::this_thread::sleep_for(std::chrono::milliseconds(frameIntervalMs_));
    }
}

int ChannelFeed::frameOf(const std::string& list) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = lists_.find(list);
    return found == lists_.end() ? -1 : found->second;
}

// Each counter is read on its own, so the values may come from slightly different moments.
ChannelFeed::Stats ChannelFeed::stats() const {
    Stats stats;
    stats.framesSent = frames_.load();
    stats.framesFlipped = flipped_.load();
    stats.streamRequests = static_cast<int>(live_.requests().size());
    stats.trackerConnections = tracker_.connectionCount();
    stats.sessionExchanges = peercast_.sessionExchanges();
    return stats;
}

}  // namespace soak
