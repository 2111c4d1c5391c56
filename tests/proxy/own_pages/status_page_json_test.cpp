// The status page as JSON, read back with a strict reader: the names a
// monitoring script uses, numbers as numbers, times as seconds and ISO text,
// and strings that hold any bytes (markup, control bytes, invalid UTF-8).
#include "proxy/own_pages/status_page_json.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json_value.h"

namespace {

using fake::JsonValue;
using fake::parseJson;

constexpr uint32_t kNow = 1797483600;  // 2026-12-17T05:00:00Z

// The first index has every optional part filled and the second has none, so the output shows both
// full objects and nulls.
ProgramStatus sampleStatus() {
    ProgramStatus status;
    status.port = 8080;
    status.peercastAddress = "localhost:7144";
    status.startTime = kNow - 3725;
    status.uptimeSeconds = 3725;
    status.connections.inServiceNow = 2;
    // One connection is marked as tunnelling in the per-activity array; the test expects it both
    // under connections.tunnelling and as tunnels_open_now.
    status.connections.now[static_cast<size_t>(Activity::kTunnelling)] = 1;
    status.connections.mostAtOnce = 7;
    // 5000000000 is above 2^32 (4294967296), so served_since_start must go out as a full 64-bit
    // number, not wrapped.
    status.connections.servedSinceStart = 5000000000ULL;
    status.connections.tunnelsSinceStart = 4;
    status.workers = {5, 3, 2, 6, 9, 4};
    // Same order as the HTML test: bytes, copies, downloading bytes, budget.
    status.indexCopies = {407, 1, 4096, 268435456};
    status.syncLimitCount = 1;
    IndexStatus live;
    live.url = "http://yp.example/index.txt";
    live.lastSource = IndexSource::kTovixData;
    live.lastAnswerTime = kNow - 3;
    live.hasCopy = true;
    live.dataSize = 407;
    live.fetchTime = kNow - 15;
    live.hasHandle = true;
    live.handle.url = "http://localhost:7144/stream/0A1B?tip=tracker.example:7144";
    // State code 2 must read as "reconnecting".
    live.handle.lastError = 2;
    live.handle.lastMessage = "connect 127.0.0.1:7144: refused";
    live.handle.storeTime = kNow - 1;
    live.handle.length = 424;
    live.handle.keyCount = 3;
    // An index with only a URL: no answer yet, no copy and no handle.
    IndexStatus never;
    never.url = "http://down.example/index.txt";
    status.indexes = {live, never};
    return status;
}

TEST(StatusPageJsonTest, NamesEveryFactForScripts) {
    // The strict reader rejects trailing commas, raw control bytes and invalid UTF-8, so malformed
    // output fails here before any field is checked.
    const std::string text = formatStatusJson(sampleStatus(), kNow);
    SCOPED_TRACE(text);
    JsonValue page = parseJson(text);
    EXPECT_EQ(page["program"].string(), "tovix_proxy");
    EXPECT_EQ(page["version"].string(), TOVIX_PROXY_VERSION);
    EXPECT_EQ(page["listening_on"].string(), "127.0.0.1:8080");
    EXPECT_EQ(page["port"].integer(), 8080);
    EXPECT_EQ(page["peercast_server"].string(), "localhost:7144");
    // Each time goes out twice, as integer seconds and as ISO text.
    EXPECT_EQ(page["started_at"].integer(), kNow - 3725);
    EXPECT_EQ(page["started_at_iso"].string(), "2026-12-17T03:57:55Z");
    EXPECT_EQ(page["uptime_seconds"].integer(), 3725);
    EXPECT_EQ(page["now"].integer(), kNow);
    EXPECT_EQ(page["now_iso"].string(), "2026-12-17T05:00:00Z");

    const JsonValue& connections = page["connections"];
    EXPECT_EQ(connections["in_service_now"].integer(), 2);
    // waiting_for_head is 0 because only the tunnelling slot was set.
    EXPECT_EQ(connections["waiting_for_head"].integer(), 0);
    EXPECT_EQ(connections["tunnelling"].integer(), 1);
    EXPECT_EQ(connections["most_at_once"].integer(), 7);
    EXPECT_EQ(connections["served_since_start"].integer(), 5000000000LL);
    EXPECT_EQ(connections["tunnels_open_now"].integer(), 1);
    EXPECT_EQ(connections["tunnels_since_start"].integer(), 4);
    const JsonValue& workers = page["workers"];
    EXPECT_EQ(workers["threads_now"].integer(), 5);
    EXPECT_EQ(workers["serving"].integer(), 3);
    EXPECT_EQ(workers["idle"].integer(), 2);
    EXPECT_EQ(workers["most_serving_at_once"].integer(), 6);
    EXPECT_EQ(workers["started_since_start"].integer(), 9);
    EXPECT_EQ(workers["gone_since_start"].integer(), 4);
    // downloaded_copies and bytes come from the second and first indexCopies figures.
    EXPECT_EQ(page["index_cache"]["downloaded_copies"].integer(), 1);
    EXPECT_EQ(page["index_cache"]["bytes"].integer(), 407);
    EXPECT_EQ(page["index_cache"]["downloading_bytes"].integer(), 4096);
    EXPECT_EQ(page["index_cache"]["budget_bytes"].integer(), 268435456);

    ASSERT_EQ(page["indexes"].items.size(), 2u);
    const JsonValue& live = page["indexes"][0];
    EXPECT_EQ(live["url"].string(), "http://yp.example/index.txt");
    EXPECT_EQ(live["last_answer"]["source"].string(), "tovix_data");
    EXPECT_EQ(live["last_answer"]["at"].integer(), kNow - 3);
    EXPECT_EQ(live["last_answer"]["at_iso"].string(), "2026-12-17T04:59:57Z");
    // Ages are now minus the time: kNow - (kNow - 3) gives 3, and the copy's fetch 15 s earlier
    // gives 15.
    EXPECT_EQ(live["last_answer"]["age_seconds"].integer(), 3);
    EXPECT_TRUE(live["downloaded_copy"]["kept"].boolean);
    EXPECT_EQ(live["downloaded_copy"]["bytes"].integer(), 407);
    EXPECT_EQ(live["downloaded_copy"]["age_seconds"].integer(), 15);
    const JsonValue& handle = live["stream_handle"];
    EXPECT_EQ(handle["url"].string(), "http://localhost:7144/stream/0A1B?tip=tracker.example:7144");
    EXPECT_EQ(handle["state"].string(), "reconnecting");
    EXPECT_EQ(handle["state_code"].integer(), 2);
    EXPECT_EQ(handle["newest_frame"]["bytes"].integer(), 424);
    EXPECT_EQ(handle["newest_frame"]["age_seconds"].integer(), 1);
    EXPECT_EQ(handle["last_error"].string(), "connect 127.0.0.1:7144: refused");
    EXPECT_EQ(handle["keys"].integer(), 3);
    const JsonValue& never = page["indexes"][1];
    // Parts an index lacks go out as null rather than as missing names or zeros.
    EXPECT_TRUE(never["last_answer"].isNull());
    EXPECT_TRUE(never["downloaded_copy"].isNull());
    EXPECT_TRUE(never["stream_handle"].isNull());

    EXPECT_EQ(page["stream_library"]["sync_give_ups"].integer(), 1);
    EXPECT_EQ(page["stream_library"]["stream_type_give_ups"].integer(), 0);
    // Neither stream_type_give_ups nor give_up_limit is set in the sample.
    EXPECT_EQ(page["stream_library"]["give_up_limit"].integer(), 3);
}

TEST(StatusPageJsonTest, StringsHoldAnyBytes) {
    ProgramStatus status = sampleStatus();
    // A quote, a backslash and markup: JSON must escape the quote and backslash but keep the
    // markup as it is.
    status.indexes[0].url = "http://yp.example/index.txt?<script>alert(\"1\")</script>\\";
    std::string controls;
    // All 32 control bytes from 0x00 to 0x1F, which a JSON string may hold only escaped.
    for (int byte = 0; byte < 0x20; ++byte) controls += static_cast<char>(byte);
    // After the controls come DEL, a stray \xff, a lone \xc3 lead byte, a valid three-byte
    // sequence and a three-byte encoded surrogate.
    status.indexes[0].handle.lastMessage = "Fatal Error: <b>" + controls + "\x7f\xff\xc3\xe3\x81\x82\xed\xa0\x80";
    status.indexes[0].handle.lastError = -1;
    const std::string text = formatStatusJson(status, kNow);
    SCOPED_TRACE(text);
    JsonValue page = parseJson(text);
    const std::string bad = "\xef\xbf\xbd";
    EXPECT_EQ(page["indexes"][0]["url"].string(), "http://yp.example/index.txt?<script>alert(\"1\")</script>\\");
    EXPECT_EQ(page["indexes"][0]["stream_handle"]["last_error"].string(),
              "Fatal Error: <b>" + controls + "\x7f" + bad + bad + "\xe3\x81\x82" + bad + bad + bad);
    EXPECT_EQ(page["indexes"][0]["stream_handle"]["state"].string(), "ended");
    EXPECT_EQ(page["indexes"][0]["stream_handle"]["state_code"].integer(), -1);
    // ESC is among the controls yet never appears raw in the text, so it went out as an escape.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(StatusPageJsonTest, TheReaderTakesNothingButStrictJson) {
    // Each input breaks one rule: trailing comma in an object or array, raw control byte, invalid
    // UTF-8, lone surrogate escape, duplicate name, leading zero, two top-level values, single
    // quotes and an unknown escape.
    for (const char* broken : {"{\"a\":1,}", "[1,]", "{\"a\":\"\x01\"}", "\"\xff\"", "\"\\ud800\"", "{\"a\":1,\"a\":2}",
                               "01", "{} {}", "'a'", "\"\\x41\""}) {
        EXPECT_THROW(parseJson(broken), fake::JsonError) << broken;
    }
    EXPECT_EQ(parseJson("\"\\ud83d\\ude00\\u00e9\"").string(), "\xf0\x9f\x98\x80\xc3\xa9");
}

}  // namespace
