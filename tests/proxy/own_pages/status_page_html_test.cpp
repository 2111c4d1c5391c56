// The status page as HTML: the facts of the text page, colour by state, sizes
// and ages a person reads, every text from outside escaped, and a policy that
// names exactly the page's one style block.
#include "proxy/own_pages/status_page_html.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sha256.h"

namespace {

constexpr uint32_t kNow = 1797483600;  // 2026-12-17T05:00:00Z

// One index entry whose last answer came 3 s before kNow and whose kept 4000-byte copy was fetched
// 75 s before; tests then change only the fields they check.
IndexStatus indexAt(std::string url, IndexSource source) {
    IndexStatus index;
    index.url = std::move(url);
    index.lastSource = source;
    index.lastAnswerTime = kNow - 3;
    index.hasCopy = true;
    index.dataSize = 4000;
    index.fetchTime = kNow - 75;
    return index;
}

// Fixed numbers so every figure on the page can be checked against a known value: uptime is 3725
// s, with startTime set to match.
ProgramStatus programWith(std::vector<IndexStatus> indexes) {
    ProgramStatus status;
    status.port = 8080;
    status.peercastAddress = "localhost:7144";
    status.startTime = kNow - 3725;
    status.uptimeSeconds = 3725;
    // Order is bytes held, copies, bytes downloading, budget: the page turns 12345 into 12 KiB,
    // 4096 into 4.0 KiB and 268435456 into 256 MiB.
    status.indexCopies = {12345, 3, 4096, 268435456};
    status.connections.inServiceNow = 2;
    status.connections.mostAtOnce = 7;
    status.connections.servedSinceStart = 1234;
    // Order is threads now, serving, idle, most serving at once, started and gone since start.
    status.workers = {5, 3, 2, 6, 9, 4};
    status.syncLimitCount = 3;
    status.indexes = std::move(indexes);
    return status;
}

// The part of `page` between `open` and the next `close`.
std::string between(const std::string& page, const std::string& open, const std::string& close) {
    // A missing opener gives a marker naming it instead of an error, so a failed expectation
    // prints what was absent; a missing close makes substr run to the end of page.
    size_t start = page.find(open);
    if (start == std::string::npos) return "<no " + open + ">";
    start += open.size();
    return page.substr(start, page.find(close, start) - start);
}

// Decodes base64 six bits at a time, emitting a byte whenever eight or more bits have gathered,
// and stops at the first '=' padding; input is expected to use only the 64-character alphabet.
std::string decodeBase64(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        bits = bits << 6 | static_cast<uint32_t>(alphabet.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            // For example, after two characters count is 12, so one byte takes the top 8 of those
            // bits and count drops to 4; older bits still in `bits` are dropped by the mask.
            bytes += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return bytes;
}

TEST(StatusPageHtmlTest, ShowsTheFactsWithStateByColour) {
    IndexStatus live = indexAt("http://yp.example/index.txt", IndexSource::kTovixData);
    live.hasHandle = true;
    live.handle.url = "http://localhost:7144/stream/0A1B?tip=tracker.example:7144";
    live.handle.storeTime = kNow - 1;
    live.handle.length = 424;
    live.handle.keyCount = 3;
    IndexStatus failing = indexAt("http://other.example/index.txt", IndexSource::kFailure);
    failing.hasCopy = false;
    std::string page = formatStatusHtml(
        programWith({live, indexAt("http://cached.example/index.txt", IndexSource::kYpCache), failing}), kNow);
    SCOPED_TRACE(page);

    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    EXPECT_NE(page.find("<h1>tovix_proxy " TOVIX_PROXY_VERSION "</h1>"), std::string::npos);
    EXPECT_NE(page.find("<th>listening on</th><td>127.0.0.1:8080</td>"), std::string::npos);
    EXPECT_NE(page.find("<th>PeerCast server</th><td>localhost:7144</td>"), std::string::npos);
    // 3725 s is 1 h 2 min 5 s; the page shows hours and two-digit minutes and drops the seconds.
    EXPECT_NE(page.find("<td>1 h 02 min, since 2026-12-17T03:57:55Z</td>"), std::string::npos);
    EXPECT_NE(page.find("<th>most at once</th><td>7</td>"), std::string::npos);
    EXPECT_NE(page.find("<th>served since start</th><td>1234</td>"), std::string::npos);
    // "5 (3 serving, 2 idle)" is built from the first three worker figures.
    EXPECT_NE(page.find("<th>threads now</th><td>5 (3 serving, 2 idle)</td>"), std::string::npos);
    EXPECT_NE(page.find("<th>most serving at once</th><td>6</td>"), std::string::npos);
    EXPECT_NE(page.find("3, 12 KiB of at most 256 MiB"), std::string::npos);
    EXPECT_NE(page.find("<th>downloads in flight</th><td>4.0 KiB, within the same budget</td>"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"badge live\">Tovix data</span> <time title=\"2026-12-17T04:59:57Z\">3 s ago</time>"),
              std::string::npos);
    EXPECT_NE(page.find("<span class=\"badge cached\">YP cache</span>"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"badge failing\">failure</span>"), std::string::npos);
    // 4000 bytes / 1024 is 3.9 KiB and 75 s reads as 1 min 15 s, while the time element's title
    // keeps the exact ISO moment.
    EXPECT_NE(page.find("<td>3.9 KiB, <time title=\"2026-12-17T04:58:45Z\">1 min 15 s ago</time></td>"),
              std::string::npos);
    // An index whose copy is gone shows "dropped" but still its download time.
    EXPECT_NE(page.find("<td>dropped, downloaded <time"), std::string::npos);
    // A handle whose lastError is left unset shows as receiving with code 0 in the live colour.
    EXPECT_NE(page.find("<span class=\"badge live\">receiving (0)</span>"), std::string::npos);
    EXPECT_NE(page.find("<td>424 B, <time title=\"2026-12-17T04:59:59Z\">1 s ago</time></td><td class=\"n\">3</td>"),
              std::string::npos);
    // syncLimitCount 3 reaches the limit of 3, so the give-ups show in the failing colour.
    EXPECT_NE(page.find("<span class=\"badge failing\">3 of 3</span>"), std::string::npos);  // sync give-ups
    // One row per index, in the order given.
    EXPECT_LT(page.find("yp.example"), page.find("cached.example"));
    EXPECT_LT(page.find("cached.example"), page.find("other.example"));
}

// Outside text here covers an index URL, the handle's URL and last message, and the upstream
// address.
TEST(StatusPageHtmlTest, EveryTextFromOutsideShowsAsText) {
    IndexStatus index = indexAt("http://yp.example/index.txt?<script>alert(1)</script>&a='b'", IndexSource::kYpData);
    index.hasHandle = true;
    index.handle.lastError = -1;
    index.handle.url = "http://localhost:7144/stream/\"><b>x";
    index.handle.lastMessage = "Fatal Error: <img src=x onerror=alert(1)> \x1b[31m\x01\xff\xc3 \xe3\x81\x82";
    ProgramStatus status = programWith({index});
    status.peercastAddress = "<i>peer</i>";
    std::string page = formatStatusHtml(status, kNow);
    SCOPED_TRACE(page);

    // All five special characters are escaped: < > & and both quotes become &lt; &gt; &amp; &#39;
    // and &quot;.
    EXPECT_NE(page.find("index.txt?&lt;script&gt;alert(1)&lt;/script&gt;&amp;a=&#39;b&#39;"), std::string::npos);
    EXPECT_NE(page.find("/stream/&quot;&gt;&lt;b&gt;x"), std::string::npos);
    // Beyond markup, ESC, \x01, \xff and the lone \xc3 before the space each become one
    // replacement sequence, while "[31m" and the valid three-byte sequence stay as they were.
    EXPECT_NE(page.find("Fatal Error: &lt;img src=x onerror=alert(1)&gt; \xef\xbf\xbd[31m\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd "
                        "\xe3\x81\x82"),
              std::string::npos);
    EXPECT_NE(page.find("&lt;i&gt;peer&lt;/i&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_EQ(page.find('\x1b'), std::string::npos);
    // lastError -1 shows as "ended" in the failing colour.
    EXPECT_NE(page.find("<span class=\"badge failing\">ended (-1)</span>"), std::string::npos);
}

TEST(StatusPageHtmlTest, ThePolicyNamesThePagesOneStyleBlockByItsHash) {
    std::string page = formatStatusHtml(programWith({}), kNow);
    // With no indexes, the table gives way to a one-line note.
    EXPECT_NE(page.find("<p class=\"small\">No index asked for recently.</p>"), std::string::npos);
    const std::string& policy = statusPageHtmlPolicy();
    // style-src names the style block by the base64 of its SHA-256, so the decoded hash must equal
    // the digest of the exact text between the tags; any CSS change without a new policy fails
    // here.
    std::string hash = between(policy, "style-src 'sha256-", "'");
    EXPECT_EQ(decodeBase64(hash), sha256Digest(between(page, "<style>", "</style>")));
    // Everything else is denied: nothing by default, images only from data: URLs, no framing, and
    // no base or form targets.
    EXPECT_EQ(policy, "default-src 'none'; style-src 'sha256-" + hash +
                          "'; img-src data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    // One style block, no style attribute, no script, nothing from outside:
    // the one link is the empty icon.
    EXPECT_EQ(page.find("<style>"), page.rfind("<style>"));
    // Style attributes, scripts, src attributes and CSS url() or @import would each need a source
    // the policy does not allow.
    for (const char* banned : {"style=", "<script", "src=", "url(", "@import"}) {
        EXPECT_EQ(page.find(banned), std::string::npos) << banned;
    }
    // 17 is the length of `<link rel="icon" `, so the first href= must be the icon link's own; the
    // next check makes it the only one.
    EXPECT_EQ(page.find("href="), page.find("<link rel=\"icon\" href=\"data:,\">") + 17);
    EXPECT_EQ(page.find("href="), page.rfind("href="));
}

// Under 1024 bytes show whole; above that, sizes are divided by 1024 per unit, with one decimal
// for small values such as 1.5 KiB or 5.0 GiB and whole numbers from 12 KiB up. 1048575 reads 1024
// KiB because the unit is picked before rounding.
TEST(StatusPageHtmlTest, SizesReadAsAPersonReadsThem) {
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "0 B"},           {407, "407 B"},        {1023, "1023 B"},       {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},    {12345, "12 KiB"},     {1048575, "1024 KiB"},  {1048576, "1.0 MiB"},
        {268435456, "256 MiB"}, {5368709120, "5.0 GiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(sizeText(bytes), text) << bytes;
}

}  // namespace
