// A small signed big integer for DECIMAL and NUMBER values: exact decimal text in and out,
// big-endian two's complement bytes in and out, and scaling by powers of ten.
// Values below 2^127 in magnitude live in an __int128; larger ones (NUMBER allows them) in a
// GMP integer. Nothing here fails except parse(), which answers std::nullopt for bad text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_reader.h"

namespace zembrica {

class BigInt {
public:
    BigInt();  // zero
    explicit BigInt(int64_t value);
    static BigInt fromInt128(__int128 value);

    BigInt(const BigInt& other);
    BigInt& operator=(const BigInt& other);
    BigInt(BigInt&& other) noexcept;
    BigInt& operator=(BigInt&& other) noexcept;
    ~BigInt();

    // An optional "+" or "-" followed by one or more decimal digits, nothing else.
    static std::optional<BigInt> parse(std::string_view text);

    // Big-endian two's complement of any length; an empty span reads as zero.
    static BigInt fromTwosComplement(std::span<const uint8_t> bytes);

    // The shortest big-endian two's complement: at least one byte, and a sign byte in front
    // only when the top bit of the first byte would otherwise give the wrong sign.
    std::vector<uint8_t> toTwosComplement() const;

    int sign() const;  // -1, 0 or 1
    bool isZero() const { return sign() == 0; }

    // The number of decimal digits of the absolute value; 1 for zero.
    size_t digitCount() const;

    // The decimal digits of the absolute value, appended to out.
    void appendAbsDigits(std::string& out) const;
    std::string toString() const;  // with "-" for a negative value

    // Multiplies the value by 10^exponent in place.
    void multiplyByPowerOfTen(unsigned exponent);

    // The value as an __int128 when it fits.
    std::optional<__int128> toInt128() const;

    friend bool operator==(const BigInt& a, const BigInt& b);

private:
    struct Gmp;
    void normalize();  // moves a big value that fits back into m_small

    __int128 m_small = 0;
    std::unique_ptr<Gmp> m_big;  // set only while |value| >= 2^127
};

// The decimal digit count of a value's absolute value (1 for zero).
inline size_t bigIntDigitCount(const BigInt& value) { return value.digitCount(); }

// Shortest two's complement bytes of a value.
inline std::vector<uint8_t> convertBigIntToByteSlice(const BigInt& value) { return value.toTwosComplement(); }

// Reads big-endian two's complement bytes (at least one).
inline BigInt convertByteSliceToSignedBigInt(std::span<const uint8_t> bytes) {
    return BigInt::fromTwosComplement(bytes);
}

// Renders an unscaled integer with a scale: a negative scale appends zeros, a positive one
// puts a point before the last scale digits, with no zero in front of the point (.5, -.005).
std::string formatBigIntWithScale(const BigInt& value, int scale);

// The same rendering for values that fit 128 bits; appends to out and allocates nothing when
// out has room.
void appendScaledInt128(std::string& out, __int128 value, int scale);

// The value of big-endian two's complement bytes, 1 to 16 of them, sign-extended.
// The two 64-bit halves are gathered apart, so that the common short values cost no 128-bit
// shifts; a whole half is read in one step.
inline __int128 int128FromTwosComplement(std::span<const uint8_t> bytes) {
    const uint64_t fill = (bytes[0] & 0x80) != 0 ? ~uint64_t{0} : 0;
    const size_t highBytes = bytes.size() > 8 ? bytes.size() - 8 : 0;
    uint64_t high = fill;
    uint64_t low = fill;
    for (size_t i = 0; i < highBytes; ++i) high = (high << 8) | bytes[i];
    if (bytes.size() - highBytes == 8) {
        low = ByteReader(bytes.subspan(highBytes)).readU64();
    } else {
        for (size_t i = highBytes; i < bytes.size(); ++i) low = (low << 8) | bytes[i];
    }
    return static_cast<__int128>((static_cast<unsigned __int128>(high) << 64) | low);
}

// The shortest two's complement of a 128-bit value, written into the end of buffer; returns
// the view of the bytes used (1 to 16).
std::span<const uint8_t> shortestTwosComplement(__int128 value, std::array<uint8_t, 16>& buffer);

// The decimal digits of an unsigned 128-bit number, written backwards from end; returns the
// first digit's position. end must have room for 39 characters before it.
char* formatUint128Backwards(char* end, unsigned __int128 value);

inline const BigInt BIG_ONE{1};
inline const BigInt BIG_TEN{10};

}  // namespace zembrica
