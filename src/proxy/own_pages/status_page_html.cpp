/*
 * Renders a ProgramStatus as one self-contained HTML page and builds the Content-Security-Policy
 * that must go with it. Each section function appends to one HtmlWriter, in the order
 * formatStatusHtml calls them. Literals go through markup, and every value goes through text, the
 * only escaping path. kStyle is both written into the page and hashed into the policy, so the two
 * agree only because both read the same constant. Nothing is kept between calls; the policy string
 * is built once and then shared read-only.
 */
#include "proxy/own_pages/status_page_html.h"

#include <iterator>

#include "platform/format.h"
#include "platform/sha256.h"
#include "platform/utf8.h"

namespace {

// The page's one style block. Its hash is in the page's policy, so a change
// here changes the policy with it.
constexpr std::string_view kStyle =
    "body{font:14px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif;margin:1.2em 1.6em;color:#1f2328;"
    "background:#f6f8fa}"
    "h1{font-size:1.35em;margin:0 0 .1em}h2{font-size:1.05em;margin:1.2em 0 .45em}"
    ".cards{display:flex;flex-wrap:wrap;gap:0 2.2em;align-items:flex-start}"
    "p.sub{margin:0;color:#59636e}"
    "table{border-collapse:collapse;background:#fff;border:1px solid #d1d9e0}"
    "th,td{padding:.3em .7em;text-align:left;vertical-align:top;border-bottom:1px solid #d1d9e0}"
    "thead th{background:#eef1f4;font-weight:600;white-space:nowrap}"
    "table.facts th{font-weight:normal;color:#59636e;white-space:nowrap}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".url{font-family:ui-monospace,'SFMono-Regular',Menlo,Consolas,monospace;font-size:.92em;overflow-wrap:anywhere}"
    "td.url{min-width:16em}time{white-space:nowrap}"
    ".small{font-size:.86em;color:#59636e}"
    ".badge{display:inline-block;padding:.05em .55em;border-radius:1em;font-weight:600;white-space:nowrap}"
    ".live{background:#dafbe1;color:#116329}.cached{background:#ddf4ff;color:#0a3069}"
    ".failing{background:#ffebe9;color:#a40e26}.waiting{background:#fff8c5;color:#7d4e00}"
    ".idle{background:#eef1f4;color:#59636e}"
    "meter{width:12em;vertical-align:middle}"
    "footer{margin-top:2em;color:#59636e;font-size:.9em}";

// Standard base64 with '=' padding, used here only on the style digest. Each 3-byte group becomes
// four characters and a short last group is padded, so a 32-byte SHA-256 digest gives 44
// characters ending in one '='.
std::string base64(std::string_view bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t at = 0; at < bytes.size(); at += 3) {
        // Bytes go through unsigned char first so that a byte of 0x80 or more is not sign-extended
        // into the group's high bits.
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
        if (at + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        if (at + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[at + 2]);
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        text += at + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
        text += at + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return text;
}

// Writes the page. Markup comes from this file alone: tags, attribute names
// and classes are literals here. Every text, whatever its source, goes through
// `text`, which escapes it for an element or a quoted attribute and makes it
// well-formed UTF-8 without control characters.
class HtmlWriter {
public:
    // Appends as is, so it must only get literals from this file; anything that can hold outside
    // text goes through text instead.
    void markup(std::string_view literal) { out_ += literal; }
    void text(std::string_view anyBytes);
    // <tag class="cls">text</tag>; no class attribute for an empty `cls`.
    void element(std::string_view tag, std::string_view cls, std::string_view content) {
        open(tag, cls);
        text(content);
        close(tag);
    }
    // `tag` and `cls` are written unescaped, so callers pass literals or the fixed strings of
    // sourceClass and stateClass.
    void open(std::string_view tag, std::string_view cls = {}) {
        out_ += '<';
        out_ += tag;
        if (!cls.empty()) {
            out_ += " class=\"";
            out_ += cls;
            out_ += '"';
        }
        out_ += '>';
    }
    void close(std::string_view tag) {
        out_ += "</";
        out_ += tag;
        out_ += '>';
    }
    // Moves the buffer out, leaving the writer's content unspecified; call it once, last.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Decodes one character at a time, advancing by what decodeUtf8 consumed, and re-encodes it, so
// the output is built from decoded characters rather than copied bytes. The five escapes cover
// element content and both kinds of quoted attribute, which is why age can put utcText inside
// title="…".
void HtmlWriter::text(std::string_view anyBytes) {
    for (size_t at = 0; at < anyBytes.size();) {
        char32_t character;
        at += decodeUtf8(anyBytes, at, character);
        switch (character) {
            case '&': out_ += "&amp;"; break;
            case '<': out_ += "&lt;"; break;
            case '>': out_ += "&gt;"; break;
            case '"': out_ += "&quot;"; break;
            case '\'': out_ += "&#39;"; break;
            default: {
                // Tab and newline stay. Other C0 controls, DEL and the C1 range 0x80–0x9F become
                // kReplacementCharacter, so an ESC byte in a peer's error text shows as the
                // replacement mark.
                bool control = (character < 0x20 && character != '\t' && character != '\n') ||
                               (character >= 0x7F && character < 0xA0);
                appendUtf8(out_, control ? kReplacementCharacter : character);
            }
        }
    }
}

// A moment as "3 s ago", its time in UTC as the title.
void age(HtmlWriter& html, uint32_t time, uint32_t now) {
    // The title gives the exact UTC time on hover while the body gives the age. A time after `now`
    // is shown as no time ago through secondsBefore.
    html.markup("<time title=\"");
    html.text(utcText(time));
    html.markup("\">");
    html.text(durationText(secondsBefore(now, time)) + " ago");
    html.markup("</time>");
}

// A row of a two-column table of facts.
void fact(HtmlWriter& html, std::string_view label, std::string_view value) {
    html.open("tr");
    html.element("th", "", label);
    html.element("td", "", value);
    html.close("tr");
}

// The refresh figure here comes from the same constant as the meta refresh in formatStatusHtml, so
// the words and the behaviour agree.
void heading(HtmlWriter& html, uint32_t now) {
    html.element("h1", "", "tovix_proxy " TOVIX_PROXY_VERSION);
    html.element("p", "sub", "status at " + utcText(now) + ", refreshed every " +
                                 format("%u", kStatusPageRefreshSeconds) + " s");
}

void programSection(HtmlWriter& html, const ProgramStatus& status) {
    html.open("section");
    html.element("h2", "", "Proxy");
    html.open("table", "facts");
    fact(html, "listening on", format("127.0.0.1:%u", status.port));
    fact(html, "PeerCast server", status.peercastAddress);
    fact(html, "up for", durationText(status.uptimeSeconds) + ", since " + utcText(status.startTime));
    html.close("table");
    html.close("section");
}

void connectionsSection(HtmlWriter& html, const ConnectionCounts& counts) {
    // counts.now is indexed by the Activity's numeric value; the lambda formats one slot, so each
    // row below names its activity once.
    auto now = [&counts](Activity activity) { return format("%u", counts.now[static_cast<size_t>(activity)]); };
    html.open("section");
    html.element("h2", "", "Connections");
    html.open("table", "facts");
    fact(html, "in service now", format("%u", counts.inServiceNow));
    fact(html, "waiting for a request head", now(Activity::kWaitingForHead));
    fact(html, "relaying", now(Activity::kRelaying));
    fact(html, "answering locally", now(Activity::kAnsweringLocally));
    fact(html, "answering from an index", now(Activity::kAnsweringIndex));
    fact(html, "most at once", format("%u", counts.mostAtOnce));
    // 64-bit counters are cast to unsigned long long because %llu needs that exact type, whatever
    // uint64_t is defined as.
    fact(html, "served since start", format("%llu", static_cast<unsigned long long>(counts.servedSinceStart)));
    fact(html, "tunnels open now", now(Activity::kTunnelling));
    fact(html, "tunnels since start", format("%llu", static_cast<unsigned long long>(counts.tunnelsSinceStart)));
    html.close("table");
    html.close("section");
}

void workersSection(HtmlWriter& html, const WorkerCounts& workers) {
    html.open("section");
    html.element("h2", "", "Workers");
    html.open("table", "facts");
    fact(html, "threads now", workerThreadsText(workers));
    fact(html, "most serving at once", format("%zu", workers.mostBusy));
    fact(html, "started since start", format("%llu", static_cast<unsigned long long>(workers.startedSinceStart)));
    fact(html, "gone since start", format("%llu", static_cast<unsigned long long>(workers.retiredSinceStart)));
    html.close("table");
    html.close("section");
}

void indexCacheSection(HtmlWriter& html, const IndexCopyTotals& copies) {
    html.open("section");
    html.element("h2", "", "Index cache");
    html.open("table", "facts");
    html.open("tr");
    html.element("th", "", "downloaded copies");
    html.open("td");
    html.text(format("%zu, %s of at most %s ", copies.count, sizeText(copies.bytes).c_str(),
                     sizeText(copies.budget).c_str()));
    // The meter's max and value are the raw byte counts, so the bar fills to bytes/budget. For
    // example, 128 MiB of a 256 MiB budget shows half full.
    html.markup("<meter min=\"0\" max=\"");
    html.text(format("%zu", copies.budget));
    html.markup("\" value=\"");
    html.text(format("%zu", copies.bytes));
    html.markup("\"></meter>");
    html.close("td");
    html.close("tr");
    fact(html, "downloads in flight", sizeText(copies.downloading) + ", within the same budget");
    html.close("table");
    html.close("section");
}

// The colour of an answer's source: live from the channel, cached from the
// YP, failing.
const char* sourceClass(IndexSource source) {
    // Maps a source onto a badge colour class from kStyle. kNone, or any value outside the
    // enumeration, falls through to the neutral idle badge.
    switch (source) {
        case IndexSource::kTovixData: return "badge live";
        case IndexSource::kYpData:
        case IndexSource::kYpCache: return "badge cached";
        case IndexSource::kFailure: return "badge failing";
        case IndexSource::kNone: break;
    }
    return "badge idle";
}

// Code 0 is green, codes 1 and 2 are yellow, and every other code, negative ones included, is red.
// The words beside the badge come from stateText, so colour and words are chosen separately.
const char* stateClass(int32_t lastError) {
    switch (lastError) {
        case 0: return "badge live";
        case 1:
        case 2: return "badge waiting";
    }
    return "badge failing";
}

void lastAnswerCell(HtmlWriter& html, const IndexStatus& index, uint32_t now) {
    html.open("td");
    html.element("span", sourceClass(index.lastSource), sourceText(index.lastSource));
    // A zero time leaves the badge alone, with no age after it.
    if (index.lastAnswerTime != 0) {
        html.markup(" ");
        age(html, index.lastAnswerTime, now);
    }
    html.close("td");
}

void copyCell(HtmlWriter& html, const IndexStatus& index, uint32_t now) {
    html.open("td");
    // fetchTime 0 means nothing was ever downloaded. Otherwise a kept copy reads like "12 KiB, 3 s
    // ago" and a dropped one reads "dropped, downloaded 3 s ago", with the age taken from
    // fetchTime either way.
    if (index.fetchTime == 0) {
        html.text("none");
    } else {
        html.text(index.hasCopy ? sizeText(index.dataSize) + ", " : std::string("dropped, downloaded "));
        age(html, index.fetchTime, now);
    }
    html.close("td");
}

void handleCells(HtmlWriter& html, const IndexStatus& index, uint32_t now) {
    // Without a handle it still writes four cells, so the row keeps the seven columns of the
    // header. The keys cell keeps class n so it stays right-aligned.
    if (!index.hasHandle) {
        html.open("td");
        html.element("span", "badge idle", "none");
        html.close("td");
        html.element("td", "", "");
        html.element("td", "n", "");
        html.element("td", "", "");
        return;
    }
    const TovixStatus& handle = index.handle;
    html.open("td");
    // The badge holds the state's words and the raw code together, so a code that stateText calls
    // unknown is still readable as a number.
    html.element("span", stateClass(handle.lastError),
                 format("%s (%d)", stateText(handle.lastError), handle.lastError));
    html.element("div", "url small", handle.url);
    html.close("td");
    html.open("td");
    if (handle.storeTime == 0) {
        html.text("none yet");
    } else {
        html.text(sizeText(handle.length) + ", ");
        age(html, handle.storeTime, now);
    }
    html.close("td");
    html.element("td", "n", format("%u", handle.keyCount));
    html.element("td", "", handle.lastMessage);
}

void indexesSection(HtmlWriter& html, const std::vector<IndexStatus>& indexes, uint32_t now) {
    html.element("h2", "", "Indexes");
    if (indexes.empty()) {
        html.element("p", "small", "No index asked for recently.");
        return;
    }
    // The header is one literal because it holds no outside text. Its seven columns match the url
    // cell, lastAnswerCell, copyCell and the four cells of handleCells.
    html.markup("<table class=\"indexes\"><thead><tr><th>index</th><th>last answer</th><th>downloaded copy</th>"
                "<th>stream handle</th><th>newest frame</th><th>keys</th><th>last error</th></tr></thead><tbody>");
    for (const IndexStatus& index : indexes) {
        html.open("tr");
        html.element("td", "url", index.url);
        lastAnswerCell(html, index, now);
        copyCell(html, index, now);
        handleCells(html, index, now);
        html.close("tr");
    }
    html.markup("</tbody></table>");
}

// A give-up counter against its limit, failing once it is reached.
void giveUpFact(HtmlWriter& html, std::string_view label, uint32_t count, std::string_view meaning) {
    html.open("tr");
    html.element("th", "", label);
    html.open("td");
    // The badge turns red once the count reaches the limit; a count equal to
    // tovix::kGlobalGiveUpLimit already shows as failing.
    html.element("span", count >= tovix::kGlobalGiveUpLimit ? "badge failing" : "badge live",
                 format("%u of %u", count, tovix::kGlobalGiveUpLimit));
    html.markup(" ");
    html.element("span", "small", meaning);
    html.close("td");
    html.close("tr");
}

void librarySection(HtmlWriter& html, const ProgramStatus& status) {
    html.open("section");
    html.element("h2", "", "Stream library");
    html.open("table", "facts");
    giveUpFact(html, "sync give-ups", status.syncLimitCount, "since the last good data element; the limit stops new handles");
    giveUpFact(html, "stream type give-ups", status.streamTypeErrorCount, "the limit stops new handles for good");
    html.close("table");
    html.close("section");
}

void footer(HtmlWriter& html, uint16_t port) {
    html.element("footer", "",
                 format("The same facts for scripts: curl http://127.0.0.1:%u/?status (text), or with "
                        "Accept: application/json (JSON).",
                        port));
}

}  // namespace

// Writes the head with refresh, title and style, then the heading, the index table at full width,
// the fact sections inside the flexing cards div, and the footer.
std::string formatStatusHtml(const ProgramStatus& status, uint32_t now) {
    HtmlWriter html;
    // The empty icon keeps the browser from asking for /favicon.ico with every refresh.
    html.markup("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                "<link rel=\"icon\" href=\"data:,\">");
    html.markup("<meta http-equiv=\"refresh\" content=\"");
    html.text(format("%u", kStatusPageRefreshSeconds));
    html.markup("\"><title>");
    html.text(format("tovix_proxy on 127.0.0.1:%u", status.port));
    html.markup("</title><style>");
    // kStyle must be written byte for byte as statusPageHtmlPolicy hashes it. Any change in how it
    // is emitted here, such as escaping or added whitespace, would make the browser refuse the
    // style.
    html.markup(kStyle);
    html.markup("</style></head>\n<body>");
    heading(html, now);
    indexesSection(html, status.indexes, now);
    html.open("div", "cards");
    programSection(html, status);
    connectionsSection(html, status.connections);
    workersSection(html, status.workers);
    indexCacheSection(html, status.indexCopies);
    librarySection(html, status);
    html.close("div");
    footer(html, status.port);
    html.markup("</body></html>\n");
    return html.take();
}

// Built on the first call, under C++'s thread-safe initialisation of function statics, then
// returned by reference for every response. Everything is blocked by default except the one style
// block whose SHA-256 matches kStyle and data: images for the empty icon.
const std::string& statusPageHtmlPolicy() {
    static const std::string policy = "default-src 'none'; style-src 'sha256-" + base64(sha256Digest(kStyle)) +
                                      "'; img-src data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
    return policy;
}

// Uses binary units. Sizes under 1024 are given exactly in B; larger ones are divided by 1024
// until below 1024 or at TiB. 1536 gives 1.5, printed "1.5 KiB"; 12288 gives 12, printed "12 KiB".
std::string sizeText(uint64_t bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return format("%llu B", static_cast<unsigned long long>(bytes));
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    // One decimal is shown only below 9.95, so a value that would round to "10.0" prints without a
    // decimal; 9.97 KiB shows as "10 KiB".
    return format(value < 9.95 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
}
