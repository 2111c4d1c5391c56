// Decoding one encrypted, digest-checked, compressed block with the TVXP
// reader, against its three costly parts alone (RC4, MD5, inflate) on the same
// bytes. Every rate counts the carried bytes: the compressed, encrypted payload
// of the block. scripts/bench.sh turns the results into one summary line.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inflate.h"
#include "platform/md5.h"
#include "platform/stream.h"
#include "support/tvxp_encoder.h"
#include "tovix/arcfour.h"
#include "tovix/key.h"
#include "tovix/tvxp.h"

namespace {

// Reads a fixed byte string again and again without copying it first.
class RewindableStream : public Stream {
public:
    explicit RewindableStream(std::string_view bytes) : bytes_(bytes) {}
    void rewind() { position_ = 0; }

protected:
    size_t readSome(char* buffer, size_t size) override {
        size_t count = std::min(size, bytes_.size() - position_);
        std::memcpy(buffer, bytes_.data() + position_, count);
        position_ += count;
        return count;
    }
    void writeAll(const char*, size_t) override {}

private:
    std::string_view bytes_;
    size_t position_ = 0;
};

std::string hexId(std::mt19937& random) {
    static const char digits[] = "0123456789ABCDEF";
    std::string id;
    for (int n = 0; n < 32; ++n) id.push_back(digits[random() % 16]);
    return id;
}

// About `size` bytes of index.txt-like lines: 19 fields joined by "<>".
std::string channelList(size_t size) {
    static const std::vector<std::string> genres{"ゲーム", "雑談", "音楽", "Game", "Talk", "プログラミング"};
    static const std::vector<std::string> words{"配信", "テスト", "まったり", "live", "stream", "night", "RPG", "作業"};
    std::mt19937 random(7144);
    std::string list;
    for (int line = 0; list.size() < size; ++line) {
        std::string name = words[random() % words.size()] + words[random() % words.size()] + std::to_string(line);
        std::string comment;
        for (int n = 0; n < 6; ++n) comment += words[random() % words.size()] + " ";
        std::vector<std::string> fields{
            name, hexId(random), "192.168." + std::to_string(random() % 256) + "." + std::to_string(random() % 256) + ":7144",
            "http://bbs.example.jp/read/" + std::to_string(random() % 100000) + "/", genres[random() % genres.size()],
            comment + "&lt;初見歓迎&gt;", std::to_string(random() % 500), std::to_string(random() % 20),
            std::to_string(300 + random() % 2000), (random() % 3) ? "FLV" : "RAW", "", "", "", "",
            "%E9%85%8D%E4%BF%A1" + std::to_string(line), std::to_string(random() % 48) + ":" + std::to_string(10 + random() % 50),
            "click", comment, "0"};
        std::string joined = fields[0];
        for (size_t n = 1; n < fields.size(); ++n) joined += "<>" + fields[n];
        list += joined + "\n";
    }
    return list;
}

struct Fixture {
    Fixture() {
        text = channelList(100 * 1000);
        key = std::string("\x13\x57\x9b\xdf\x02\x46\x8a\xce\x11\x33\x55\x77\x99\xbb\xdd\xff", 16);
        block = fake::dataBlock(text, kTvxpFlagDigest | kTvxpFlagEncrypted | kTvxpFlagCompressed, key);
        compressed = fake::zlibCompress(text, 6);
        carried = fake::rc4(compressed, key);
    }
    std::string text;
    std::string key;
    std::string block;
    std::string compressed;  // the payload once decrypted
    std::string carried;     // as the block carries it
};

const Fixture& fixture() {
    static const Fixture instance;
    return instance;
}

void countCarriedBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(fixture().carried.size()));
    state.counters["payload_bytes"] = static_cast<double>(fixture().text.size());
    state.counters["carried_bytes"] = static_cast<double>(fixture().carried.size());
}

// readData with the working key at index state.range(0) of a 3-key store.
void BM_ReadData(benchmark::State& state) {
    const Fixture& f = fixture();
    std::vector<Key> initial{{std::string(16, 'a'), 0}, {std::string(16, 'b'), 0}, {std::string(16, 'c'), 0}};
    initial[static_cast<size_t>(state.range(0))].value = f.key;
    KeyManager keys;
    keys.lifetime = 0xFFFFFFFFu;  // nothing expires during the run
    ChannelParams params;
    params.keys = &keys;
    RewindableStream source(f.block);
    for (auto _ : state) {
        keys.entries = initial;
        keys.lastIndex = -1;
        source.rewind();
        TVXP reader(source, params);
        std::string payload = reader.readData();
        benchmark::DoNotOptimize(payload.data());
        if (payload.size() != f.text.size()) state.SkipWithError("wrong payload");
    }
    countCarriedBytes(state);
}
BENCHMARK(BM_ReadData)->Arg(0)->Arg(2);

void BM_Arcfour(benchmark::State& state) {
    const Fixture& f = fixture();
    std::string output(f.carried.size(), '\0');
    Arcfour cipher;
    for (auto _ : state) {
        cipher.setKey(f.key);
        cipher.crypt(f.carried.data(), output.data(), f.carried.size());
        benchmark::DoNotOptimize(output.data());
    }
    countCarriedBytes(state);
}
BENCHMARK(BM_Arcfour);

void BM_Md5(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::string digest = md5Digest(f.compressed);
        benchmark::DoNotOptimize(digest.data());
    }
    countCarriedBytes(state);
}
BENCHMARK(BM_Md5);

void BM_Inflate(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::string text = inflateBytes(f.compressed.data(), f.compressed.size(), DeflateWrapper::kZlib);
        benchmark::DoNotOptimize(text.data());
    }
    countCarriedBytes(state);
}
BENCHMARK(BM_Inflate);

}  // namespace

int main(int argc, char** argv) {
    // Keep freed blocks in the heap: otherwise each buffer above the mmap
    // threshold costs fresh page faults, which on a virtual machine outweigh
    // the decoding and swamp every rate with noise.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
