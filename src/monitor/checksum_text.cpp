#include "monitor/checksum_text.h"

#include <cstring>

#include "util/file_info.h"

namespace tilvo::monitor {

namespace {

constexpr std::size_t HEX_LENGTH = 2 * monitor_const::CHECKSUM_BYTES;

// The value of a lower-case hex digit; -1 for any other character.
int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

ChecksumText& ChecksumText::operator=(const ChecksumText& other) {
    if (this != &other) assign(other.str());
    return *this;
}

std::string* ChecksumText::other() const {
    std::string* text = nullptr;
    std::memcpy(&text, bytes_.data(), sizeof text);
    return text;
}

void ChecksumText::set_other(std::string* text) { std::memcpy(bytes_.data(), &text, sizeof text); }

void ChecksumText::release() {
    if (kind_ == Kind::other) delete other();
    kind_ = Kind::empty;
}

void ChecksumText::assign(std::string_view text) {
    std::array<unsigned char, monitor_const::CHECKSUM_BYTES> bytes{};
    bool canonical = text.size() == HEX_LENGTH;
    for (std::size_t i = 0; canonical && i < bytes.size(); ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        canonical = high >= 0 && low >= 0;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    // The new value is made before the old goes: `text` may view the old one.
    std::string* other = (canonical || text.empty()) ? nullptr : new std::string(text);
    release();
    if (canonical) {
        bytes_ = bytes;
        kind_ = Kind::bytes;
    } else if (other) {
        set_other(other);
        kind_ = Kind::other;
    }
}

std::string ChecksumText::str() const {
    switch (kind_) {
        case Kind::bytes:
            return util::hex_text(bytes_.data(), bytes_.size());
        case Kind::other:
            return *other();
        case Kind::empty:
            break;
    }
    return {};
}

bool ChecksumText::operator==(std::string_view text) const {
    switch (kind_) {
        case Kind::bytes:
            return text.size() == HEX_LENGTH && str() == text;
        case Kind::other:
            return *other() == text;
        case Kind::empty:
            break;
    }
    return text.empty();
}

}  // namespace tilvo::monitor
