// Writes the seed inputs of the fuzz drivers, one directory per driver, so
// that each driver starts from well-formed messages that reach its deeper
// paths (valid digests, blocks encrypted with the scenario keys, compressed
// payloads, complete frames). The committed seeds under fuzz/corpus/ come from
// here:  ./build-fuzz/fuzz/fuzz_seed_corpus fuzz/corpus
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "http/http_get.h"
#include "support/tvxp_encoder.h"
#include "tovix/pcp.h"
#include "tovix/tvxp.h"

namespace {

namespace fs = std::filesystem;

using fake::le16;
using fake::le32;

// Raw deflate data (the inside of a gzip member).
std::string deflateRaw(const std::string& data) {
    // Negative window bits make zlib write raw deflate with no zlib header or trailer, so the
    // result can sit between a hand-built gzip header and trailer; return codes are not checked
    // here.
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the most bytes the whole input can take, so the single Z_FINISH call
    // below can finish in one pass, and total_out then trims the buffer to what was written.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// --- TVXP (built with the encoder of the tests) ----------------------------

struct Element {
    std::string_view id;
    std::string content;
};

// Copies each id into its own string for fake::Elements, then lets the tests' encoder lay out the
// raw block.
std::string block(const std::vector<Element>& elements) {
    fake::Elements converted;
    for (const Element& element : elements) converted.emplace_back(std::string(element.id), element.content);
    return fake::rawBlock(converted);
}

std::string plainBlock(const std::string& payload) { return fake::dataBlock(payload); }

// The digest flag alone, or together with the compressed flag; encryptedBlock adds the encrypted
// flag and the key on top of the same two.
std::string digestBlock(const std::string& payload, bool compress) {
    return fake::dataBlock(payload, kTvxpFlagDigest | (compress ? kTvxpFlagCompressed : 0));
}

std::string encryptedBlock(const std::string& key, const std::string& payload, bool compress) {
    return fake::dataBlock(payload, kTvxpFlagDigest | kTvxpFlagEncrypted | (compress ? kTvxpFlagCompressed : 0),
                           key);
}

// An element as the reader meets it: its id, then its block.
std::string element(std::string_view id, const std::string& dataBlock) { return std::string(id) + dataBlock; }

// An element of a frame.
std::pair<std::string, std::string> entry(std::string_view id, const std::string& dataBlock) {
    return {std::string(id), dataBlock};
}

std::string frame(const fake::Elements& elements) { return fake::frame(elements); }

// One index line ending in LF, used as the payload in most drivers, and doubled where a longer
// compressed payload is wanted.
const std::string kList = "index.txt<>0123456789ABCDEF<>192.0.2.7:7145<><><><><><><>RAW<><><><><><><><><>\n";
// The length is given so the key is exactly 16 bytes; seeds announce it with a kKeyNext element
// before any block encrypted with it.
const std::string kFreshKey("fresh-key-000002", 16);

// The one-byte settings prefix that a driver reads before its stream; each driver gives its bits
// their own meaning.
std::string config(uint8_t byte) { return std::string(1, static_cast<char>(byte)); }

// --- PCP -------------------------------------------------------------------

std::string pcpAtom(std::string_view id, const std::string& content) {
    // A 4-byte id, then the content length as little-endian 32 bits, then the content: the 8-byte
    // header plus content that pcp_atoms_fuzz expects readBin to consume.
    return std::string(id) + le32(static_cast<uint32_t>(content.size())) + content;
}

std::string pcpParent(std::string_view id, uint32_t children) {
    // A parent is the 8-byte header only: the id, then the child count with kPcpParentFlag set,
    // which the driver checks is cleared again in the parsed count.
    return std::string(id) + le32(children | kPcpParentFlag);
}

// --- gzip ------------------------------------------------------------------

std::string gzipMember(const std::string& text, uint8_t flags, const std::string& optional) {
    // The fixed ten-byte gzip header with `flags` in its fourth byte and a zero modification time;
    // `optional` must already hold the fields the flags call for, in order.
    std::string out{'\x1F', '\x8B', '\x08', static_cast<char>(flags), 0, 0, 0, 0, 0, '\x03'};
    out += optional + deflateRaw(text);
    // The trailer is the CRC-32 and the length of the uncompressed text, both little-endian; an
    // empty text gives a zero length.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    return out + le32(static_cast<uint32_t>(crc)) + le32(static_cast<uint32_t>(text.size()));
}

// --- output ----------------------------------------------------------------

void writeSeed(const fs::path& root, const char* driver, const char* name, const std::string& bytes) {
    // Creates the driver's directory on every call, which is harmless once it exists; an existing
    // seed of the same name is overwritten.
    fs::create_directories(root / driver);
    std::ofstream(root / driver / name, std::ios::binary) << bytes;
}

void writeTvxpSeeds(const fs::path& root) {
    const char* d = "tvxp_reader";
    const std::string& key0 = fuzz::kKeys[0];
    const std::string& key1 = fuzz::kKeys[1];
    writeSeed(root, d, "plain", config(0) + element(tvxp_id::kData, plainBlock("abc")));
    writeSeed(root, d, "digest", config(0) + element(tvxp_id::kData, digestBlock(kList, false)));
    writeSeed(root, d, "digest_zlib", config(0x10) + element(tvxp_id::kData, digestBlock(kList + kList, true)));
    writeSeed(root, d, "zlib_only",
              config(0) + element(tvxp_id::kData, block({{tvxp_id::kFlag, le32(kTvxpFlagCompressed)},
                                                         {tvxp_id::kData, fake::zlibCompress(kList)}})));
    writeSeed(root, d, "encrypted_second_key",
              config(0) + element(tvxp_id::kData, encryptedBlock(key1, kList, false)) +
                  element(tvxp_id::kData, encryptedBlock(key1, "again", false)));
    writeSeed(root, d, "encrypted_zlib_zero_lifetime",
              config(3) + element(tvxp_id::kData, encryptedBlock(key0, kList, true)));
    // The reader meets the fresh key, a lifetime of 60, a send time equal to the fuzz clock, an
    // element with an id it has no use for, then data encrypted with the fresh key.
    writeSeed(root, d, "stream_keys",
              config(0) + element(tvxp_id::kKeyNext, plainBlock(kFreshKey)) +
                  element(tvxp_id::kLifetime, plainBlock(le32(60))) +
                  element(tvxp_id::kSendTime, plainBlock(le32(fuzz::kClockSeconds))) +
                  element("abcd", block({{"note", "skipped"}})) +
                  element(tvxp_id::kData, encryptedBlock(kFreshKey, kList, true)));
    // Both seeds end in a block the reader must decrypt, under settings bytes 1 and 2 that set up
    // the key store otherwise.
    writeSeed(root, d, "expired_keys", config(1) + element(tvxp_id::kData, encryptedBlock(kFreshKey, "x", false)));
    writeSeed(root, d, "empty_store", config(2) + element(tvxp_id::kData, encryptedBlock(key0, "x", false)));
}

void writeFrameSeeds(const fs::path& root) {
    const char* d = "frame_loop";
    std::string plain;
    for (int n = 0; n < 4; ++n) plain += frame({entry(tvxp_id::kData, plainBlock("list " + std::to_string(n)))});
    // Five bytes of noise come before the first frame, so the loop has to find the start of a
    // frame before it can read any.
    writeSeed(root, d, "plain_frames", config(0) + "noise" + plain);

    std::string timed;
    for (int n = 0; n < 5; ++n) {
        // Send time ten seconds before the fuzz clock; n % 2 == 0 compresses frames 0, 2 and 4, so
        // three of the five digests are compressed.
        timed += frame({entry(tvxp_id::kSendTime, plainBlock(le32(fuzz::kClockSeconds - 10))),
                        entry(tvxp_id::kData, digestBlock(kList, n % 2 == 0)), entry("info", plainBlock("x"))});
    }
    writeSeed(root, d, "timed_frames", config(0x10) + timed);

    // The first frame announces the fresh key with a lifetime of 600; the data frames after it use
    // the second scenario key for n == 0 and the fresh key for n == 1 and 2.
    std::string keyed = frame({entry(tvxp_id::kKeyNext, plainBlock(kFreshKey)),
                               entry(tvxp_id::kLifetime, plainBlock(le32(600)))});
    for (int n = 0; n < 3; ++n) {
        keyed += frame({entry(tvxp_id::kData, encryptedBlock(n == 0 ? fuzz::kKeys[1] : kFreshKey, kList, true))});
    }
    writeSeed(root, d, "encrypted_frames", config(0) + keyed);

    std::string badVersions;
    // Three copies of the sync marker, each followed by the byte 3 and four filler bytes.
    for (int n = 0; n < 3; ++n) badVersions += std::string(kTvxpSyncMarker) + '\x03' + "ssss";
    writeSeed(root, d, "bad_versions", config(2) + badVersions);
}

void writeHttpSeeds(const fs::path& root) {
    const char* d = "http_message";
    writeSeed(root, d, "get_request",
              config(0) + "GET http://yp.example/index.txt HTTP/1.1\r\nHost: yp.example\r\nAccept: */*\r\n\r\n");
    writeSeed(root, d, "post_request", config(1) + "POST /cgi HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
    writeSeed(root, d, "response_to_end",
              config(0) + "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + kList);
    // A lowercase content-length of 2 matches the two body bytes "hi", after header lines with
    // leading colons, inner blanks and an empty value.
    writeSeed(root, d, "odd_headers",
              config(0) + "HTTP/1.0 404 Not Found\r\n::a:b\r\n x :y\r\ncontent-length: 2\r\nEmpty:\r\n\r\nhi");
    // Leading zeros still give a length of 7, and seven body bytes follow.
    writeSeed(root, d, "leading_zeros", config(0) + "POST / HTTP/1.1\r\nContent-Length: 007\r\n\r\n1234567");
}

void writePcpSeeds(const fs::path& root) {
    const char* d = "pcp_atoms";
    const std::string sessionId(16, '\x5A');
    // readBin, readParent, then readBin for the rest: the greeting as a client sends it.
    writeSeed(root, d, "greeting",
              config(0x02) + pcpAtom(pcp_id::kPcp, le32(1)) + pcpParent(pcp_id::kHelo, 2) +
                  pcpAtom(pcp_id::kSid, sessionId) + pcpAtom(pcp_id::kPing, le16(7144)));
    // The tracker's answer: a parent, then its children and the atom after them.
    writeSeed(root, d, "tracker_answer",
              config(0x01) + pcpParent(pcp_id::kOleh, 4) + pcpAtom(pcp_id::kSid, sessionId) +
                  pcpAtom(pcp_id::kAgent, "PeerCast/0.1218") + pcpAtom(pcp_id::kPort, le16(7144)) +
                  pcpAtom(pcp_id::kKeyCurrent, fuzz::kKeys[0]) + pcpAtom(pcp_id::kKeyNext, fuzz::kKeys[1]));
    // 0xAA is 10101010 in binary, so the pattern alternates readBin and readParent starting with
    // readBin, matching the atom, parent, atom, parent order of this seed.
    writeSeed(root, d, "empty_atoms", config(0xAA) + pcpAtom(pcp_id::kOk, "") + pcpParent(pcp_id::kRoot, 0) +
                                          pcpAtom(pcp_id::kQuit, le32(1000)) + pcpParent(pcp_id::kHelo, 0x7FFFFFFF));
}

void writeIndexSeeds(const fs::path& root) {
    const char* d = "index_entry";
    const std::string channel =
        "Some channel<>00112233445566778899AABBCCDDEEFF<>198.51.100.4:7144<>http://example.org/<>Game<>desc<>"
        "12<>34<>500<>FLV<><><><><>chat<>1:02<>click<><>0\r\n";
    writeSeed(root, d, "raw_entry", channel + kList);
    // Ends its first line with CR alone and names a tracker with no port, ahead of a full channel
    // line.
    writeSeed(root, d, "cr_lines_default_port",
              "index_abc.txt<>FEDC<>tracker.example<><><><><><><>RAW<><><><><><><><><>\r" + channel);
    writeSeed(root, d, "empty_tip_then_good",
              "index.txt<>AAAA<><><><><><><><>RAW<><><><><><><><><>\n"
              "index_b.txt<>BBBB<>:7145<><><><><><><>RAW<><><><><><><><><>");
    // The port 99999 is above 65535.
    writeSeed(root, d, "port_overflow", "index.txt<>CCCC<>host:99999<><><><><><><>RAW<><><><><><><><><>\n");
}

void writeGzipSeeds(const fs::path& root) {
    const char* d = "gzip_body";
    writeSeed(root, d, "plain_member", gzipMember(kList, 0, ""));
    // The length of 10 keeps the NUL after the nine characters, which ends the name field that
    // kFlagName announces.
    writeSeed(root, d, "named_member", gzipMember(kList + kList, gzip::kFlagName, std::string("index.txt", 10)));
    writeSeed(root, d, "all_fields",
              gzipMember("short", gzip::kFlagText | gzip::kFlagExtra | gzip::kFlagName | gzip::kFlagComment |
                                      gzip::kFlagHeaderCrc,
                         le16(4) + "abcd" + std::string("n", 2) + std::string("comment", 8) + "cc"));
    writeSeed(root, d, "empty_text", gzipMember("", 0, ""));
}

void writeChunkedSeeds(const fs::path& root) {
    const char* d = "chunked_body";
    // Chunk sizes are hex: 5 for "hello", 6 for " world", then the zero chunk and the final CRLF.
    writeSeed(root, d, "two_chunks", config(0x0C) + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    // Bare LF line ends: "A;name=x" is ten bytes with an extension, "b " is eleven with a trailing
    // blank, each matched by that many data bytes.
    writeSeed(root, d, "extension_bare_lf", config(0x03) + "A;name=x\n0123456789\nb \n" + kList.substr(0, 11) + "\n0\n\n");
    // Hex 1f declares 31 data bytes but only 20 follow, so the input ends inside the chunk.
    writeSeed(root, d, "cut_inside_data", config(0x08) + "1f\r\n" + kList.substr(0, 20));
    // After the three data bytes comes "X" where the chunk's line end should be.
    writeSeed(root, d, "missing_line_end", config(0x04) + "3\r\nabcX\r\n3\r\ndef\r\n");
    // Sixteen hex digits still give 15, and exactly 15 data bytes follow.
    writeSeed(root, d, "sixteen_digits", config(0x0E) + "000000000000000F\r\n" + kList.substr(0, 15) + "\r\n0\r\n\r\n");
}

// One subject of each kind that the matchers meet, and the shapes where the
// backtracking of their patterns shows.
void writePatternSeeds(const fs::path& root) {
    const char* d = "pattern_matchers";
    const std::pair<const char*, std::string> seeds[] = {
        {"status_line", "HTTP/1.1 200 OK"},
        {"status_line_later_version", "junk\nHTTP/x HTTP/1.0 301 Moved\r"},
        {"header_line", "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0"},
        {"header_line_odd", std::string("::a\nb: c\r\0\xff\nd", 13)},
        {"yp_url", "http://yp.example.org/index.txt"},
        {"yp_url_gives_back", "http://yp.example:8080"},
        {"yp_url_ipv6", "http://[::1]:7144/yp/index.txt"},
        {"yp_url_lf_host", "see http://\nhttp://h/x"},
        {"stream_url", "http://localhost:7144/stream/0123456789ABCDEF0123456789ABCDEF?tip=192.0.2.7:7144"},
        {"stream_url_second_start", "http://a b:/ <http://127.0.0.1:8/x/ABC?tip=t:&name=x>"},
        {"tip", "::tracker:7145x"},
        {"index_name", "index_abc.txt"},
        {"connect", "CONNECT example.org:443 HTTP/1.1"},
        {"connect_ipv6", "CONNECT [2001:db8::7]:00443 HTTP/1.1"},
        {"authority", "[::1]:65535"},
        {"absolute_form", "GET http://yp.example.org/index.txt HTTP/1.1"},
        {"absolute_form_ipv6", "GET http://[::ffff:127.0.0.1]:81/a HTTP/1.1"},
        {"absolute_form_odd_host", "GET http://[:81x HTTP/1.1"},
        {"prefixed_form", "GET /http://yp.example.org:8080/index.txt HTTP/1.0"},
        {"local_form", "GET /?status HTTP/1.1"},
        {"local_form_lf", "GET / HTTP/1.1\n"},
        {"blanks", " \t\r\n value \r\n"},
    };
    for (const auto& [name, bytes] : seeds) writeSeed(root, d, name, bytes);
}

// A selector byte (bits 0 and 1: a Host line each, bit 2: Origin, bit 3:
// Sec-Fetch-Site), then the request line and the three values.
void writeGuardSeeds(const fs::path& root) {
    const char* d = "own_page_guard";
    writeSeed(root, d, "quit_from_curl", std::string("\x01") + "GET /?quit HTTP/1.1\n127.0.0.1:8080\n\n");
    // Selector 0x0D sets bits 0, 2 and 3: one Host line, an Origin and a Sec-Fetch-Site, in that
    // order after the request line.
    writeSeed(root, d, "quit_from_another_site",
              std::string("\x0D") + "GET /?quit HTTP/1.1\nlocalhost:8080\nhttp://evil.example\ncross-site");
    writeSeed(root, d, "rebound_prefixed",
              std::string("\x01") + "GET /http://127.0.0.1:9000/secret.txt HTTP/1.1\nrebound.example:8080\n\n");
    writeSeed(root, d, "absolute_to_listener",
              std::string("\x05") + "GET http://rebound.example:8080/http://localhost:8080/?status HTTP/1.1\n"
                                     "[::1]:8080\nhttp://app.localhost:8080\n");
    // 0x03 sets bits 0 and 1, giving two Host lines; 0x08 below sets only bit 3, so its two empty
    // lines stand for nothing and the last value is Sec-Fetch-Site.
    writeSeed(root, d, "two_hosts", std::string("\x03") + "GET / HTTP/1.0\nA.localhost.:08080\n\n");
    writeSeed(root, d, "escapes", std::string("\x08") + "GET /?st\x1b[2J\x7f\xe3\x81\x82 HTTP/1.1\n\n\nsame-origin");
}

void writeAcceptSeeds(const fs::path& root) {
    const char* d = "accept_header";
    writeSeed(root, d, "chromium",
              "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
              "application/signed-exchange;v=b3;q=0.7");
    writeSeed(root, d, "curl", "*/*");
    writeSeed(root, d, "json", "application/json;charset=\"UTF-8\", text/plain;q=0.5");
    writeSeed(root, d, "quoted", "text/*;q=0.250;ext=\"a,\\\"b\", TEXT/HTML ; Q=1.000");
}

// An index URL, a last error and a PeerCast address, separated by LF.
void writeWriterSeeds(const fs::path& root) {
    const char* d = "status_page_writers";
    writeSeed(root, d, "markup", "http://yp.example/index.txt?<script>alert('1')</script>&x\n"
                                 "Fatal Error: <img src=x> \"quoted\"\nlocalhost:7144");
    writeSeed(root, d, "bytes", std::string("http://yp.example/\xff\xc3(\xed\xa0\x80\n\x01\x1b[31m\x7f\t\r\n") +
                                    "\xe3\x81\x82\xf0\x9f\x98\x80");
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 marks a usage error; each writer below fills only its own driver's directory
    // under the root.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const fs::path root(argv[1]);
    writeTvxpSeeds(root);
    writeFrameSeeds(root);
    writeHttpSeeds(root);
    writePcpSeeds(root);
    writeIndexSeeds(root);
    writeGzipSeeds(root);
    writeChunkedSeeds(root);
    writePatternSeeds(root);
    writeGuardSeeds(root);
    writeAcceptSeeds(root);
    writeWriterSeeds(root);
    return 0;
}
