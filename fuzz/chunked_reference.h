// A plain reference for where a chunked body ends, written from the chunked
// copier's documented rules: size lines of 1 to 16 hex digits followed by
// nothing or by ";" extensions of visible bytes (after optional blanks), every
// line ended by CR LF with no other CR, lines up to 4096 bytes with their end,
// data followed by CR LF, the last chunk of size 0, then trailer lines (a name,
// a colon, visible bytes) up to the empty line, 64 KiB of trailers at most.
// Shared by the fuzz drivers that pass chunked bodies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace fuzz {

class ChunkedReference {
public:
    explicit ChunkedReference(const std::string& wire) : wire_(wire) {}

    // The length of the whole body at the front of the bytes, or nothing when
    // the framing breaks or the bytes end first.
    std::optional<size_t> end() {
        for (;;) {
            std::optional<std::string> size = line();
            if (!size) return std::nullopt;
            std::optional<uint64_t> value = chunkSize(*size);
            if (!value) return std::nullopt;
            if (*value == 0) break;
            if (*value > wire_.size() - at_) return std::nullopt;
            at_ += static_cast<size_t>(*value);
            std::optional<std::string> after = line();
            if (!after || !after->empty()) return std::nullopt;
        }
        size_t trailers = 0;
        for (;;) {
            std::optional<std::string> trailer = line();
            if (!trailer) return std::nullopt;
            trailers += trailer->size() + 2;
            if (trailers > 64 * 1024) return std::nullopt;
            if (trailer->empty()) return at_;
            size_t colon = trailer->find(':');
            if (colon == std::string::npos || colon == 0 || !visible(*trailer, 0)) return std::nullopt;
        }
    }

private:
    static bool visible(const std::string& text, size_t from) {
        for (size_t i = from; i < text.size(); ++i) {
            auto byte = static_cast<unsigned char>(text[i]);
            if (byte != '\t' && (byte < 0x20 || byte == 0x7F)) return false;
        }
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    static std::optional<uint64_t> chunkSize(const std::string& text) {
        uint64_t value = 0;
        size_t digits = 0;
        while (digits < text.size() && hex(text[digits]) >= 0) {
            if (digits == 16) return std::nullopt;
            value = value * 16 + static_cast<uint64_t>(hex(text[digits]));
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        size_t at = digits;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at == text.size() && at == digits) return value;
        if (at == text.size() || text[at] != ';' || !visible(text, at)) return std::nullopt;
        return value;
    }

    // One line without its CR LF; nothing when it is not ended by CR LF within
    // 4096 bytes or holds another CR.
    std::optional<std::string> line() {
        size_t lf = wire_.find('\n', at_);
        if (lf == std::string::npos || lf - at_ + 1 > 4096 || lf == at_ || wire_[lf - 1] != '\r') return std::nullopt;
        std::string text = wire_.substr(at_, lf - 1 - at_);
        if (text.find('\r') != std::string::npos) return std::nullopt;
        at_ = lf + 1;
        return text;
    }

    const std::string& wire_;
    size_t at_ = 0;
};

}  // namespace fuzz
