#pragma once
// A record's checksum text in the space of one text object and without a block of its own: a
// SHA-224 in lower-case hex (every checksum this system computes) is kept as its bytes, any
// other text (a row may hold one) as it came, on the heap. It reads back, and compares, as
// exactly the text it was given.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "const/monitor_const.h"

namespace tilvo::monitor {

class ChecksumText {
public:
    ChecksumText() = default;
    explicit ChecksumText(std::string_view text) { assign(text); }
    ChecksumText(const ChecksumText& other) { assign(other.str()); }
    ChecksumText& operator=(const ChecksumText& other);
    ChecksumText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    ~ChecksumText() { release(); }

    std::string str() const;
    bool empty() const { return kind_ == Kind::empty; }
    bool operator==(std::string_view text) const;

private:
    void assign(std::string_view text);
    void release();

    std::string* other() const;
    void set_other(std::string* text);

    enum class Kind : std::uint8_t { empty, bytes, other };
    // The checksum's bytes, or (other) the address of its text. Bytes only, so that the object
    // sits among a record's small members without padding.
    std::array<unsigned char, monitor_const::CHECKSUM_BYTES> bytes_{};
    Kind kind_ = Kind::empty;
    static_assert(sizeof(std::string*) <= monitor_const::CHECKSUM_BYTES);
};

}  // namespace tilvo::monitor
