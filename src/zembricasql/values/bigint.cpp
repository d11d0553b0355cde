#include "zembricasql/values/bigint.h"

#include <gmp.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zembrica {

namespace {

constexpr unsigned __int128 kTenPow19 = 10000000000000000000ULL;

// 2^127: every value whose magnitude is below it is held in the __int128.
constexpr unsigned __int128 kSmallLimit = static_cast<unsigned __int128>(1) << 127;

unsigned __int128 magnitude(__int128 value) {
    return value < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
                     : static_cast<unsigned __int128>(value);
}

// Powers of ten that fit an unsigned 128-bit number, 10^0 to 10^38.
constexpr auto kPowersOfTen = [] {
    std::array<unsigned __int128, 39> powers{};
    powers[0] = 1;
    for (size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
    return powers;
}();

size_t digitCount128(unsigned __int128 value) {
    size_t count = 1;
    while (count < kPowersOfTen.size() && value >= kPowersOfTen[count]) ++count;
    return count;
}

}  // namespace

namespace {

// "00" to "99", two characters each.
constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// Writes the 8 digits of a value below 10^8 backwards from p.
char* writeEightDigitsBackwards(char* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        const uint32_t pair = (value % 100) * 2;
        value /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    }
    return p;
}

// Writes the digits of value backwards from p, at least minDigits of them (zero-padded).
// Blocks of 8 digits are cut off first, so that each is worked in 32 bits apart from the rest.
char* writeUint64Backwards(char* p, uint64_t value, int minDigits) {
    char* const end = p;
    while (value >= 100000000) {
        const auto block = static_cast<uint32_t>(value % 100000000);
        value /= 100000000;
        p = writeEightDigitsBackwards(p, block);
    }
    while (value >= 100) {
        const size_t pair = static_cast<size_t>(value % 100) * 2;
        value /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    }
    if (value >= 10) {
        *--p = kDigitPairs[static_cast<size_t>(value) * 2 + 1];
        *--p = kDigitPairs[static_cast<size_t>(value) * 2];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    while (end - p < minDigits) *--p = '0';
    return p;
}

}  // namespace

char* formatUint128Backwards(char* end, unsigned __int128 value) {
    char* p = end;
    // Peel 19-digit chunks so that all but the last chunk use 64-bit arithmetic.
    while (value >= kTenPow19) {
        const unsigned __int128 quotient = value / kTenPow19;
        p = writeUint64Backwards(p, static_cast<uint64_t>(value - quotient * kTenPow19), 19);
        value = quotient;
    }
    return writeUint64Backwards(p, static_cast<uint64_t>(value), 1);
}

struct BigInt::Gmp {
    mpz_t z;
    Gmp() { mpz_init(z); }
    Gmp(const Gmp& other) { mpz_init_set(z, other.z); }
    Gmp& operator=(const Gmp&) = delete;
    ~Gmp() { mpz_clear(z); }
};

BigInt::BigInt() = default;
BigInt::BigInt(int64_t value) : m_small(value) {}

BigInt BigInt::fromInt128(__int128 value) {
    BigInt result;
    if (magnitude(value) < kSmallLimit) {
        result.m_small = value;
        return result;
    }
    // Only -2^127 lands here.
    result.m_big = std::make_unique<Gmp>();
    mpz_set_ui(result.m_big->z, 1);
    mpz_mul_2exp(result.m_big->z, result.m_big->z, 127);
    mpz_neg(result.m_big->z, result.m_big->z);
    return result;
}

BigInt::BigInt(const BigInt& other)
    : m_small(other.m_small), m_big(other.m_big ? std::make_unique<Gmp>(*other.m_big) : nullptr) {}

BigInt& BigInt::operator=(const BigInt& other) {
    if (this != &other) {
        m_small = other.m_small;
        m_big = other.m_big ? std::make_unique<Gmp>(*other.m_big) : nullptr;
    }
    return *this;
}

BigInt::BigInt(BigInt&& other) noexcept = default;
BigInt& BigInt::operator=(BigInt&& other) noexcept = default;
BigInt::~BigInt() = default;

void BigInt::normalize() {
    if (!m_big || mpz_sizeinbase(m_big->z, 2) >= 128) return;
    // |value| < 2^127 now: export the magnitude as 16 big-endian bytes.
    uint8_t bytes[16] = {};
    size_t count = 0;
    mpz_export(bytes, &count, 1, 1, 1, 0, m_big->z);
    unsigned __int128 mag = 0;
    for (size_t i = 0; i < count; ++i) mag = (mag << 8) | bytes[i];
    if (mag >= kSmallLimit) return;
    m_small = mpz_sgn(m_big->z) < 0 ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
    m_big.reset();
}

std::optional<BigInt> BigInt::parse(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Up to 38 digits always fit the fast path.
    size_t firstNonZero = text.find_first_not_of('0');
    std::string_view significant =
        firstNonZero == std::string_view::npos ? std::string_view{} : text.substr(firstNonZero);
    BigInt result;
    if (significant.size() <= 38) {
        unsigned __int128 value = 0;
        for (char c : significant) value = value * 10 + static_cast<unsigned>(c - '0');
        result.m_small = negative ? -static_cast<__int128>(value) : static_cast<__int128>(value);
        return result;
    }
    result.m_big = std::make_unique<Gmp>();
    std::string digits(significant);
    mpz_set_str(result.m_big->z, digits.c_str(), 10);
    if (negative) mpz_neg(result.m_big->z, result.m_big->z);
    result.normalize();
    return result;
}

BigInt BigInt::fromTwosComplement(std::span<const uint8_t> bytes) {
    BigInt result;
    if (bytes.empty()) return result;
    const bool negative = (bytes[0] & 0x80) != 0;
    // Sign bytes in front carry no value; after dropping them, 16 bytes or fewer fit the fast path.
    const uint8_t signByte = negative ? 0xFF : 0x00;
    size_t skip = 0;
    while (skip + 1 < bytes.size() && bytes[skip] == signByte && ((bytes[skip + 1] & 0x80) != 0) == negative) ++skip;
    bytes = bytes.subspan(skip);
    if (bytes.size() <= 16) return fromInt128(int128FromTwosComplement(bytes));
    result.m_big = std::make_unique<Gmp>();
    if (!negative) {
        mpz_import(result.m_big->z, bytes.size(), 1, 1, 1, 0, bytes.data());
    } else {
        // -x - 1 is the bytes inverted; x is then -(inverted + 1).
        std::vector<uint8_t> inverted(bytes.begin(), bytes.end());
        for (uint8_t& b : inverted) b = static_cast<uint8_t>(~b);
        mpz_import(result.m_big->z, inverted.size(), 1, 1, 1, 0, inverted.data());
        mpz_add_ui(result.m_big->z, result.m_big->z, 1);
        mpz_neg(result.m_big->z, result.m_big->z);
    }
    result.normalize();
    return result;
}

std::span<const uint8_t> shortestTwosComplement(__int128 value, std::array<uint8_t, 16>& buffer) {
    // Sign-extended 16 bytes, then drop the sign bytes that the next byte's top bit repeats.
    auto raw = static_cast<unsigned __int128>(value);
    for (int i = 15; i >= 0; --i) {
        buffer[static_cast<size_t>(i)] = static_cast<uint8_t>(raw);
        raw >>= 8;
    }
    const bool negative = value < 0;
    const uint8_t signByte = negative ? 0xFF : 0x00;
    size_t skip = 0;
    while (skip < 15 && buffer[skip] == signByte && ((buffer[skip + 1] & 0x80) != 0) == negative) ++skip;
    return std::span<const uint8_t>(buffer).subspan(skip);
}

std::vector<uint8_t> BigInt::toTwosComplement() const {
    if (!m_big) {
        std::array<uint8_t, 16> buffer;
        std::span<const uint8_t> bytes = shortestTwosComplement(m_small, buffer);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    // Big values: the magnitude of x, or of -x - 1 for a negative x, then inverted.
    const bool negative = mpz_sgn(m_big->z) < 0;
    mpz_t work;
    mpz_init(work);
    if (negative) {
        mpz_neg(work, m_big->z);
        mpz_sub_ui(work, work, 1);
    } else {
        mpz_set(work, m_big->z);
    }
    const size_t size = (mpz_sizeinbase(work, 2) + 7) / 8;
    std::vector<uint8_t> bytes(size + 1, 0);
    size_t count = 0;
    mpz_export(bytes.data() + 1, &count, 1, 1, 1, 0, work);
    mpz_clear(work);
    bytes.resize(count + 1);
    if (negative) {
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(~b);
    }
    // Keep the leading sign byte only when the next byte's top bit disagrees with the sign.
    if (((bytes[1] & 0x80) != 0) == negative) bytes.erase(bytes.begin());
    return bytes;
}

int BigInt::sign() const {
    if (m_big) return mpz_sgn(m_big->z);
    return m_small < 0 ? -1 : (m_small > 0 ? 1 : 0);
}

size_t BigInt::digitCount() const {
    if (!m_big) return digitCount128(magnitude(m_small));
    std::string digits;
    appendAbsDigits(digits);
    return digits.size();
}

void BigInt::appendAbsDigits(std::string& out) const {
    if (!m_big) {
        char buffer[40];
        char* end = buffer + sizeof buffer;
        char* begin = formatUint128Backwards(end, magnitude(m_small));
        out.append(begin, end);
        return;
    }
    const size_t start = out.size();
    out.resize(start + mpz_sizeinbase(m_big->z, 10) + 2);
    mpz_t absolute;
    mpz_init(absolute);
    mpz_abs(absolute, m_big->z);
    mpz_get_str(out.data() + start, 10, absolute);
    mpz_clear(absolute);
    out.resize(start + std::char_traits<char>::length(out.data() + start));
}

std::string BigInt::toString() const {
    std::string text;
    if (sign() < 0) text.push_back('-');
    appendAbsDigits(text);
    return text;
}

void BigInt::multiplyByPowerOfTen(unsigned exponent) {
    if (exponent == 0 || isZero()) return;
    if (!m_big && digitCount128(magnitude(m_small)) + exponent <= 38) {
        // The product stays below 10^38 < 2^127.
        m_small *= static_cast<__int128>(kPowersOfTen[exponent]);
        return;
    }
    if (!m_big) {
        auto big = std::make_unique<Gmp>();
        const unsigned __int128 mag = magnitude(m_small);
        uint8_t bytes[16];
        for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(mag >> (8 * (15 - i)));
        mpz_import(big->z, 16, 1, 1, 1, 0, bytes);
        if (m_small < 0) mpz_neg(big->z, big->z);
        m_big = std::move(big);
    }
    mpz_t factor;
    mpz_init(factor);
    mpz_ui_pow_ui(factor, 10, exponent);
    mpz_mul(m_big->z, m_big->z, factor);
    mpz_clear(factor);
    normalize();
}

std::optional<__int128> BigInt::toInt128() const {
    if (!m_big) return m_small;
    if (mpz_sgn(m_big->z) < 0 && mpz_sizeinbase(m_big->z, 2) == 128 && mpz_scan1(m_big->z, 0) == 127) {
        return static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);  // -2^127
    }
    return std::nullopt;
}

bool operator==(const BigInt& a, const BigInt& b) {
    if (!a.m_big && !b.m_big) return a.m_small == b.m_small;
    if (a.m_big && b.m_big) return mpz_cmp(a.m_big->z, b.m_big->z) == 0;
    return false;  // normalised: a small and a big value always differ
}

namespace {

void appendWithScale(std::string& out, bool negative, std::string_view digits, int scale) {
    if (negative) out.push_back('-');
    if (scale <= 0) {
        out.append(digits);
        out.append(static_cast<size_t>(-static_cast<int64_t>(scale)), '0');
    } else if (static_cast<size_t>(scale) < digits.size()) {
        const size_t split = digits.size() - static_cast<size_t>(scale);
        out.append(digits.substr(0, split));
        out.push_back('.');
        out.append(digits.substr(split));
    } else {
        out.push_back('.');
        out.append(static_cast<size_t>(scale) - digits.size(), '0');
        out.append(digits);
    }
}

}  // namespace

void appendScaledInt128(std::string& out, __int128 value, int scale) {
    // The sign, up to 39 digits, the point and up to 40 zeros before the digits: the whole text
    // is laid out backwards here and appended at once. A scale outside 0 to 40 (a NUMBER's)
    // goes the general way.
    constexpr int kMaxInlineScale = 40;
    char buffer[2 + kMaxInlineScale + 40];
    char* const end = buffer + sizeof buffer;
    char* begin = formatUint128Backwards(end, magnitude(value));
    if (scale < 0 || scale > kMaxInlineScale) {
        appendWithScale(out, value < 0, std::string_view(begin, static_cast<size_t>(end - begin)), scale);
        return;
    }
    const auto digits = static_cast<size_t>(end - begin);
    const auto fraction = static_cast<size_t>(scale);
    if (fraction == 0) {
        // nothing to place
    } else if (fraction < digits) {
        // The integer digits move one place to the left to make room for the point.
        const size_t integerDigits = digits - fraction;
        std::memmove(begin - 1, begin, integerDigits);
        --begin;
        begin[integerDigits] = '.';
    } else {
        while (static_cast<size_t>(end - begin) < fraction) *--begin = '0';
        *--begin = '.';
    }
    if (value < 0) *--begin = '-';
    out.append(begin, end);
}

std::string formatBigIntWithScale(const BigInt& value, int scale) {
    std::string out;
    if (auto small = value.toInt128()) {
        appendScaledInt128(out, *small, scale);
        return out;
    }
    std::string digits;
    value.appendAbsDigits(digits);
    appendWithScale(out, value.sign() < 0, digits, scale);
    return out;
}

}  // namespace zembrica
