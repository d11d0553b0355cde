/*
 * Builds, reads and adjusts the driver's typed values: each value holds a cooked type code, a
 * scale, a present flag, a byte count for NULLs, an error and its bytes in a ValueBytes that keeps
 * short byte strings inline and shares longer ones on the heap. The New… functions encode host
 * data in the wire layout of each type (big-endian integers, the bit pattern of a double, text
 * bytes, two's complement decimals), and the Parse… functions turn decimal and float texts into
 * those layouts, returning a failed value instead of throwing. Typed NULLs carry the byte width
 * the type takes on the wire. String, appendString and AsHostType decode the bytes back, falling
 * back to hex when the bytes do not match the type's layout. Binding later calls
 * adjustDecimalScale and adjustByteLength to fit a value to the parameter's declared precision,
 * scale and width.
 */
#include "zembricasql/values/ZembricaValue.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/byte_reader.h"
#include "zembricasql/values/bigint.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/values/datetime.h"
#include "zembricasql/errors/helpers.h"

namespace zembrica {

namespace tc = typecode;

// --- ValueBytes -----------------------------------------------------------------------------

ValueBytes::ValueBytes(std::span<const uint8_t> bytes) : m_size(bytes.size()) {
    // Short byte strings live in the value itself, so copying the value copies them; only longer
    // ones share a heap block.
    if (bytes.size() <= kInlineCapacity) {
        copyBytes(m_inline.data(), bytes.data(), bytes.size());
    } else {
        // One allocation for the count and the bytes together.
        std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
        // The block is filled without being zeroed first, since every byte is overwritten by the
        // copy below.
        uint8_t* first = block.get();
        std::copy(bytes.begin(), bytes.end(), first);
        // An aliasing pointer: it owns the array block but points at its first byte, so every
        // ValueBytes copy shares one block.
        m_heap = std::shared_ptr<const uint8_t>(std::move(block), first);
    }
}

// Taking a vector by rvalue lets a long byte string be kept without copying its bytes.
ValueBytes::ValueBytes(std::vector<uint8_t>&& bytes) : m_size(bytes.size()) {
    if (bytes.size() <= kInlineCapacity) {
        copyBytes(m_inline.data(), bytes.data(), bytes.size());
    } else {
        // The vector is moved into the shared block, so its buffer, and the data pointer taken
        // next, stay where they were.
        auto block = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        const uint8_t* first = block->data();
        // The pointer owns the vector and points into its buffer; the buffer stays alive as long
        // as any copy of the value.
        m_heap = std::shared_ptr<const uint8_t>(std::move(block), first);
    }
}

// The characters are taken as raw bytes; no encoding is checked or changed.
ValueBytes ValueBytes::fromText(std::string_view text) {
    return ValueBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Equal sizes first, so std::equal never reads past the end of the shorter one.
bool operator==(const ValueBytes& a, const ValueBytes& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// --- Building values ------------------------------------------------------------------------

ZembricaValue ZembricaValue::present(uint16_t cookedType, uint8_t scale, ValueBytes bytes) {
    // A present value; its byte count comes from its bytes, not from m_uByteCount.
    ZembricaValue value;
    value.m_bPresent = true;
    value.m_uCookedDataType = cookedType;
    value.m_uScale = scale;
    value.m_abyValue = std::move(bytes);
    return value;
}

// A typed NULL: only the type, scale and wire byte count are set, the bytes stay empty and the
// present flag is not set.
ZembricaValue ZembricaValue::absent(uint16_t cookedType, uint8_t scale, uint64_t byteCount) {
    ZembricaValue value;
    value.m_uCookedDataType = cookedType;
    value.m_uScale = scale;
    value.m_uByteCount = byteCount;
    return value;
}

// Only the error is set; callers report it rather than reading the type or bytes.
ZembricaValue ZembricaValue::failed(Error error) {
    ZembricaValue value;
    value.m_err = std::move(error);
    return value;
}

ZembricaValue newZembricaValue(uint16_t cookedType, uint8_t scale, ValueBytes bytes) {
    return ZembricaValue::present(cookedType, scale, std::move(bytes));
}

namespace {

// Every text type is built with scale 0; the scale of a character-form time follows from its
// length instead (see timeScale).
ZembricaValue textValue(uint16_t type, std::string_view text) {
    return newZembricaValue(type, 0, ValueBytes::fromText(text));
}

template <class Int>
ZembricaValue integerValue(uint16_t type, Int value) {
    // Big-endian, most significant byte first: the loop fills from the last index back. Example:
    // int16_t -2 gives raw 0xFFFE and the bytes FF FE.
    std::array<uint8_t, sizeof(Int)> bytes;
    auto raw = static_cast<std::make_unsigned_t<Int>>(value);
    for (size_t i = sizeof(Int); i-- > 0;) {
        bytes[i] = static_cast<uint8_t>(raw);
        // The shift is done on the unsigned value and cast back, so a negative input shifts in
        // zeros rather than sign bits and no bits are lost to promotion.
        raw = static_cast<std::make_unsigned_t<Int>>(raw >> 8);
    }
    return newZembricaValue(type, 0, ValueBytes(bytes));
}

}  // namespace

ZembricaValue NewZembricaValueVarchar(std::string_view text) { return textValue(tc::kVarchar, text); }
ZembricaValue NewZembricaValueChar(std::string_view text) { return textValue(tc::kChar, text); }
ZembricaValue NewZembricaValueLongVarchar(std::string_view text) { return textValue(tc::kLongVarchar, text); }
ZembricaValue NewZembricaValueXml(std::string_view text) { return textValue(tc::kXml, text); }
ZembricaValue NewZembricaValueJson(std::string_view text) { return textValue(tc::kJson, text); }
ZembricaValue NewZembricaValueDateANSI(std::string_view text) { return textValue(tc::kDateANSI, text); }
ZembricaValue NewZembricaValueTime(std::string_view text) { return textValue(tc::kTime, text); }
ZembricaValue NewZembricaValueTimestamp(std::string_view text) { return textValue(tc::kTimestamp, text); }
ZembricaValue NewZembricaValueTimeWithTimeZone(std::string_view text) { return textValue(tc::kTimeWithTimeZone, text); }
ZembricaValue NewZembricaValueTimestampWithTimeZone(std::string_view text) {
    return textValue(tc::kTimestampWithTimeZone, text);
}

ZembricaValue NewZembricaValueVarbyte(ValueBytes bytes) { return newZembricaValue(tc::kVarbyte, 0, std::move(bytes)); }
ZembricaValue NewZembricaValueByte(ValueBytes bytes) { return newZembricaValue(tc::kByte, 0, std::move(bytes)); }
ZembricaValue NewZembricaValueLongVarbyte(ValueBytes bytes) {
    return newZembricaValue(tc::kLongVarbyte, 0, std::move(bytes));
}
ZembricaValue NewZembricaValueBlobLocator(ValueBytes locator) {
    return newZembricaValue(tc::kBlobLocator, 0, std::move(locator));
}
ZembricaValue NewZembricaValueClobLocator(ValueBytes locator) {
    return newZembricaValue(tc::kClobLocator, 0, std::move(locator));
}
ZembricaValue NewZembricaValueXmlLocator(ValueBytes locator) {
    return newZembricaValue(tc::kXmlLocator, 0, std::move(locator));
}
ZembricaValue NewZembricaValueJsonLocator(ValueBytes locator) {
    return newZembricaValue(tc::kJsonLocator, 0, std::move(locator));
}

ZembricaValue NewZembricaValueByteint(int8_t value) { return integerValue(tc::kByteint, value); }
ZembricaValue NewZembricaValueSmallint(int16_t value) { return integerValue(tc::kSmallint, value); }
ZembricaValue NewZembricaValueInteger(int32_t value) { return integerValue(tc::kInteger, value); }
ZembricaValue NewZembricaValueBigint(int64_t value) { return integerValue(tc::kBigint, value); }

ZembricaValue NewZembricaValueFloat(double value) {
    // The double's IEEE bit pattern goes out as 8 big-endian bytes; readDouble reverses it through
    // signedFromBigEndian and bit_cast.
    ZembricaValue v = integerValue(tc::kFloat, std::bit_cast<int64_t>(value));
    return v;
}

ZembricaValue NewZembricaValueDecimal(uint8_t scale, ValueBytes unscaled) {
    return newZembricaValue(tc::kDecimal, scale, std::move(unscaled));
}
ZembricaValue NewZembricaValueNumber(ValueBytes numberBytes) {
    return newZembricaValue(tc::kNumber, 0, std::move(numberBytes));
}
ZembricaValue NewZembricaValueDateInteger(ValueBytes bytes) {
    return newZembricaValue(tc::kDateInteger, 0, std::move(bytes));
}
ZembricaValue NewZembricaValuePeriodDate(ValueBytes bytes) {
    return newZembricaValue(tc::kPeriodDate, 0, std::move(bytes));
}
ZembricaValue NewZembricaValuePeriodTime(uint8_t scale, ValueBytes bytes) {
    return newZembricaValue(tc::kPeriodTime, scale, std::move(bytes));
}
ZembricaValue NewZembricaValuePeriodTimeWithTimeZone(uint8_t scale, ValueBytes bytes) {
    return newZembricaValue(tc::kPeriodTimeWithTimeZone, scale, std::move(bytes));
}
ZembricaValue NewZembricaValuePeriodTimestamp(uint8_t scale, ValueBytes bytes) {
    return newZembricaValue(tc::kPeriodTimestamp, scale, std::move(bytes));
}
ZembricaValue NewZembricaValuePeriodTimestampWithTimeZone(uint8_t scale, ValueBytes bytes) {
    return newZembricaValue(tc::kPeriodTimestampWithTimeZone, scale, std::move(bytes));
}
// The cooked type is the caller's, so one builder serves every deferred LOB kind; the token bytes
// are kept as given.
ZembricaValue NewZembricaValueLobDeferred(uint16_t cookedType, ValueBytes token) {
    return newZembricaValue(cookedType, 0, std::move(token));
}

// --- Typed NULLs ----------------------------------------------------------------------------

namespace {

// The text width of a character-form type with fractional seconds: without a fraction, or
// with "." and s digits.
uint64_t withFraction(uint64_t plain, uint8_t s) { return s == 0 ? plain : plain + 1 + s; }

// The number of bytes a NULL of this type takes on the wire: d is the count of interval digits, s
// the fractional-second digits, precision that of a decimal. Types with no fixed width use the
// caller's byteCount. Examples: a TIMESTAMP with s 6 gives 19 + 1 + 6 = 26; a DAY TO SECOND
// interval with d 2 and s 3 gives withFraction(12, 3) = 16.
uint64_t nullByteCount(uint16_t type, uint16_t d, uint8_t s, uint8_t precision, uint64_t byteCount) {
    switch (type) {
        case tc::kBlobDeferred:
        case tc::kClobDeferred:
        case tc::kXmlDeferred:
        case tc::kJsonDeferred:
            return 4;
        case tc::kFloat:
        case tc::kBigint:
            return 8;
        case tc::kDecimal:
            // The decimal's width depends on its precision alone, not on its scale.
            return byteCountFromDecimalPrecision(precision);
        case tc::kInteger:
        case tc::kDateInteger:
            return 4;
        case tc::kSmallint:
            return 2;
        case tc::kByteint:
            return 1;
        case tc::kDateANSI:
            return 10;
        case tc::kTime:
            return withFraction(8, s);
        case tc::kTimestamp:
            return withFraction(19, s);
        case tc::kTimeWithTimeZone:
            return withFraction(14, s);
        case tc::kTimestampWithTimeZone:
            return withFraction(25, s);
        case tc::kIntervalYear:
        case tc::kIntervalMonth:
        case tc::kIntervalDay:
        case tc::kIntervalHour:
        case tc::kIntervalMinute:
            // The digits plus one sign character, e.g. d 4 gives 5.
            return d + 1u;
        case tc::kIntervalYearToMonth:
        case tc::kIntervalDayToHour:
        case tc::kIntervalHourToMinute:
            return d + 4u;
        case tc::kIntervalDayToMinute:
            return d + 7u;
        case tc::kIntervalDayToSecond:
            return withFraction(d + 10u, s);
        case tc::kIntervalHourToSecond:
            return withFraction(d + 7u, s);
        case tc::kIntervalMinuteToSecond:
            return withFraction(d + 4u, s);
        case tc::kIntervalSecond:
            return withFraction(d + 1u, s);
        case tc::kPeriodDate:
            return 8;
        case tc::kPeriodTime:
            return 12;
        case tc::kPeriodTimeWithTimeZone:
            return 16;
        default:
            return byteCount;
    }
}

// The four types whose fraction width is read from their byte count rather than kept as a scale.
bool isCharacterTimeType(uint16_t type) {
    return type == tc::kTime || type == tc::kTimestamp || type == tc::kTimeWithTimeZone ||
           type == tc::kTimestampWithTimeZone;
}

// A range check: it relies on the interval codes running without a gap from kIntervalYear to
// kIntervalSecond.
bool isIntervalType(uint16_t type) { return type >= tc::kIntervalYear && type <= tc::kIntervalSecond; }

}  // namespace

ZembricaValue newZembricaBoundNull(uint16_t cookedType, uint8_t precision, uint16_t intervalDigits, uint8_t scale,
                                   uint64_t byteCount) {
    // The byteCount argument matters only for types the switch does not know, such as CHAR and
    // BYTE.
    const uint64_t count = nullByteCount(cookedType, intervalDigits, scale, precision, byteCount);
    // A character-form time keeps scale 0, because Scale() derives its fraction digits from the
    // byte count computed above; other types keep the given scale.
    return ZembricaValue::absent(cookedType, isCharacterTimeType(cookedType) ? 0 : scale, count);
}

ZembricaValue NewZembricaNullVarchar() { return newZembricaBoundNull(tc::kVarchar, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullLongVarchar() { return newZembricaBoundNull(tc::kLongVarchar, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullXml() { return newZembricaBoundNull(tc::kXml, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullJson() { return newZembricaBoundNull(tc::kJson, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullFloat() { return newZembricaBoundNull(tc::kFloat, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullInteger() { return newZembricaBoundNull(tc::kInteger, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullSmallint() { return newZembricaBoundNull(tc::kSmallint, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullBigint() { return newZembricaBoundNull(tc::kBigint, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullNumber() { return newZembricaBoundNull(tc::kNumber, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullVarbyte() { return newZembricaBoundNull(tc::kVarbyte, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullLongVarbyte() { return newZembricaBoundNull(tc::kLongVarbyte, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullDateANSI() { return newZembricaBoundNull(tc::kDateANSI, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullDateInteger() { return newZembricaBoundNull(tc::kDateInteger, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullByteint() { return newZembricaBoundNull(tc::kByteint, 0, 0, 0, 0); }
ZembricaValue NewZembricaNullPeriodDate() { return newZembricaBoundNull(tc::kPeriodDate, 0, 0, 0, 0); }
// CHAR and BYTE NULLs must be given their width, since nullByteCount has no fixed width for them.
ZembricaValue NewZembricaNullChar(uint64_t byteCount) { return newZembricaBoundNull(tc::kChar, 0, 0, 0, byteCount); }
ZembricaValue NewZembricaNullByte(uint64_t byteCount) { return newZembricaBoundNull(tc::kByte, 0, 0, 0, byteCount); }
ZembricaValue NewZembricaNullDecimal(uint8_t precision, uint8_t scale) {
    return newZembricaBoundNull(tc::kDecimal, precision, 0, scale, 0);
}
ZembricaValue NewZembricaNullTime(uint8_t scale) { return newZembricaBoundNull(tc::kTime, 0, 0, scale, 0); }
ZembricaValue NewZembricaNullTimestamp(uint8_t scale) { return newZembricaBoundNull(tc::kTimestamp, 0, 0, scale, 0); }
ZembricaValue NewZembricaNullTimeWithTimeZone(uint8_t scale) {
    return newZembricaBoundNull(tc::kTimeWithTimeZone, 0, 0, scale, 0);
}
ZembricaValue NewZembricaNullTimestampWithTimeZone(uint8_t scale) {
    return newZembricaBoundNull(tc::kTimestampWithTimeZone, 0, 0, scale, 0);
}
ZembricaValue NewZembricaNullPeriodTime(uint8_t scale) { return newZembricaBoundNull(tc::kPeriodTime, 0, 0, scale, 0); }
ZembricaValue NewZembricaNullPeriodTimeWithTimeZone(uint8_t scale) {
    return newZembricaBoundNull(tc::kPeriodTimeWithTimeZone, 0, 0, scale, 0);
}
ZembricaValue NewZembricaNullPeriodTimestamp(uint8_t scale) {
    return newZembricaBoundNull(tc::kPeriodTimestamp, 0, 0, scale, 0);
}
ZembricaValue NewZembricaNullPeriodTimestampWithTimeZone(uint8_t scale) {
    return newZembricaBoundNull(tc::kPeriodTimestampWithTimeZone, 0, 0, scale, 0);
}
ZembricaValue NewZembricaNullLobDeferred(uint16_t cookedType) { return newZembricaBoundNull(cookedType, 0, 0, 0, 0); }

// --- Decimal and float texts ----------------------------------------------------------------

bool tooManyDecimalDigits(std::string_view digits) {
    // Every character counts but one leading "-": a "+" is counted like a digit.
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    // 38 digits is the most a decimal takes; e.g. "-" with 38 digits passes, "+" with 38 digits
    // does not.
    return digits.size() > 38;
}

// Sign-extends a two's complement integer to the width of the larger of precision and scale.
// Example: the single byte FF (-1) with a width of 4 becomes FF FF FF FF. Empty bytes, or bytes
// already that wide or wider, are returned unchanged.
ValueBytes adjustDecimalLength(std::span<const uint8_t> bytes, uint32_t precision, uint32_t scale) {
    const size_t width = byteCountFromDecimalPrecision(std::max(precision, scale));
    if (bytes.empty() || bytes.size() >= width) return ValueBytes(bytes);
    std::array<uint8_t, 16> widened;
    // The pad byte repeats the sign bit of the most significant byte, so the value does not
    // change.
    const uint8_t sign = (bytes[0] & 0x80) != 0 ? 0xFF : 0x00;
    const size_t pad = width - bytes.size();
    std::fill_n(widened.begin(), pad, sign);
    std::copy(bytes.begin(), bytes.end(), widened.begin() + static_cast<ptrdiff_t>(pad));
    return ValueBytes(std::span<const uint8_t>(widened.data(), width));
}

namespace {

bool allDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Splits a decimal text at its point into integer and fraction digits and returns the unscaled
// integer as two's complement bytes plus the scale. isDecimal selects DECIMAL rules (at most 38
// digits, widened to its precision) over NUMBER rules (trailing zeros dropped, scale may go
// negative, longer values through BigInt).
Result<ParsedDecimal> parseDecimal(std::string_view text, bool isDecimal) {
    const size_t point = text.find('.');
    if (point != std::string_view::npos && text.find('.', point + 1) != std::string_view::npos) {
        return formatError(Error(), "Value must contain one decimal point at most: {}", text);
    }
    std::string_view integerPart = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // The scale must fit in the uint8_t that ParseZembricaValueDecimal casts it to.
    if (fraction.size() > 255) return formatError(Error(), "Invalid decimal value {}", text);

    // The digit text is the integer piece followed by the fraction; a sign may lead it.
    bool negative = false;
    // A leading "+" is tracked because the DECIMAL size check counts it like a digit.
    bool plus = false;
    if (!integerPart.empty() && (integerPart.front() == '+' || integerPart.front() == '-')) {
        negative = integerPart.front() == '-';
        plus = !negative;
        integerPart.remove_prefix(1);
    }
    int scale = static_cast<int>(fraction.size());
    if (!isDecimal) {
        // NUMBER keeps no trailing zeros: each one taken off lowers the scale.
        while (integerPart.size() + fraction.size() > 1) {
            // Zeros come off the fraction first, then off the integer digits once the fraction is
            // empty. Example: "1200" ends as "12" with scale -2, "1.50" as "1.5" with scale 1; the
            // loop stops at one digit, so "0.00" becomes "0" with scale 0.
            std::string_view& last = fraction.empty() ? integerPart : fraction;
            if (last.back() != '0') break;
            last.remove_suffix(1);
            --scale;
        }
        // The scale is later stored as a 2-byte signed field, so a text with more trailing zeros
        // than that holds is refused.
        if (scale < std::numeric_limits<int16_t>::min()) return formatError(Error(), "Invalid decimal value {}", text);
    } else if (integerPart.size() + fraction.size() + (plus ? 1 : 0) > 38) {
        // As tooManyDecimalDigits counts: every character but one leading "-".
        return formatError(Error(), "Decimal value is too large: {}", text);
    }
    // Catches a text with no digits at all ("", "-", "."), and any other character, after the sign
    // has been removed.
    if (integerPart.size() + fraction.size() == 0 || !allDigits(integerPart) || !allDigits(fraction)) {
        return formatError(Error(), "Invalid decimal value {}", text);
    }

    // Up to 38 significant digits fit the 128-bit path.
    const size_t leadingZeros = std::min(integerPart.find_first_not_of('0'), integerPart.size());
    const size_t significant = integerPart.size() - leadingZeros + fraction.size();
    ParsedDecimal parsed;
    parsed.scale = scale;
    // DECIMAL always takes this path: its size check above already limits it to 38 characters,
    // which fit in 128 bits.
    if (significant <= 38 || isDecimal) {
        unsigned __int128 magnitude = 0;
        for (char c : integerPart.substr(leadingZeros)) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        for (char c : fraction) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        // Negating after the magnitude is built keeps the sign out of the accumulation. Example:
        // "-12.5" gives magnitude 125, scale 1 and value -125.
        const __int128 value = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
        std::array<uint8_t, 16> buffer;
        // The fewest bytes that hold the value: -125 fits in the single byte 83.
        std::span<const uint8_t> bytes = shortestTwosComplement(value, buffer);
        if (isDecimal) {
            // The width for the precision: the larger of the digit count and the scale.
            char digits[40];
            const size_t digitCount =
                static_cast<size_t>(digits + sizeof digits - formatUint128Backwards(digits + sizeof digits, magnitude));
            parsed.bytes = adjustDecimalLength(bytes, static_cast<uint32_t>(digitCount), static_cast<uint32_t>(scale));
        } else {
            parsed.bytes = ValueBytes(bytes);
        }
        return parsed;
    }
    // More than 38 significant digits for NUMBER: the digits, with their sign, go through BigInt
    // instead of 128-bit arithmetic.
    std::string digits;
    digits.reserve(1 + integerPart.size() + fraction.size());
    if (negative) digits.push_back('-');
    digits.append(integerPart).append(fraction);
    std::optional<BigInt> value = BigInt::parse(digits);
    if (!value) return formatError(Error(), "Invalid decimal value {}", text);
    parsed.bytes = ValueBytes(convertBigIntToByteSlice(*value));
    return parsed;
}

ZembricaValue ParseZembricaValueDecimal(std::string_view text) {
    Result<ParsedDecimal> parsed = parseDecimal(text, true);
    if (!parsed.ok()) return ZembricaValue::failed(parsed.error());
    // The scale is at most 255 here, since parseDecimal refused longer fractions.
    return NewZembricaValueDecimal(static_cast<uint8_t>(parsed.value().scale), std::move(parsed.value().bytes));
}

ZembricaValue ParseZembricaValueNumber(std::string_view text) {
    Result<ParsedDecimal> parsed = parseDecimal(text, false);
    if (!parsed.ok()) return ZembricaValue::failed(parsed.error());
    const ValueBytes& unscaled = parsed.value().bytes;
    // Zero is stored as empty bytes, which appendString shows as "0"; it relies on zero parsing to
    // the single byte 00.
    if (unscaled.size() == 1 && unscaled[0] == 0) return NewZembricaValueNumber(ValueBytes());
    // A 2-byte signed scale, then the unscaled integer.
    std::vector<uint8_t> bytes;
    bytes.reserve(2 + unscaled.size());
    // The signed scale is written as its 16-bit pattern, big-endian. Example: "1200" has scale -2
    // and unscaled 12, giving the bytes FF FE 0C.
    const auto scale = static_cast<uint16_t>(static_cast<int16_t>(parsed.value().scale));
    bytes.push_back(static_cast<uint8_t>(scale >> 8));
    bytes.push_back(static_cast<uint8_t>(scale));
    bytes.insert(bytes.end(), unscaled.begin(), unscaled.end());
    return NewZembricaValueNumber(ValueBytes(std::move(bytes)));
}

namespace {

// Whether an out-of-range decimal text is too large (rather than too small) for a double:
// the decimal exponent of its first significant digit is positive.
bool overflowsDouble(std::string_view text) {
    // Called only for texts the parser found out of range. The exponent's digits are summed with a
    // cap of one billion, so a long exponent cannot overflow.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    const size_t exponentAt = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, exponentAt);
    int64_t exponent = 0;
    if (exponentAt != std::string_view::npos) {
        std::string_view digits = text.substr(exponentAt + 1);
        const bool negativeExponent = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        for (char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (negativeExponent) exponent = -exponent;
    }
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return false;
    // The position is the power of ten just above the first significant digit: "123.4" gives 3,
    // "0.001" gives -2. Example: "0.001e-400" gives -2 - 400, not above zero, so it is too small
    // rather than too large.
    const int64_t position =
        first < point ? static_cast<int64_t>(point - first) : -static_cast<int64_t>(first - point - 1);
    return position + exponent > 0;
}

}  // namespace

ZembricaValue ParseZembricaValueFloat(std::string_view text) {
    std::string_view number = text;
    // from_chars takes a "-" but not a "+"; a sign after the "+" fails.
    const bool plus = !number.empty() && number.front() == '+';
    if (plus) number.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole text must be used; a "(" is refused, so the "nan(...)" form that from_chars
    // accepts does not parse.
    const bool consumed = end == number.data() + number.size() && !number.empty() &&
                          !(plus && (number.front() == '+' || number.front() == '-')) &&
                          number.find('(') == std::string_view::npos;
    if (!consumed || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return ZembricaValue::failed(formatError(Error(), "Invalid float value {}", text));
    }
    // from_chars leaves the value untouched when the result is out of range, so it is set here or
    // the text is refused.
    if (ec == std::errc::result_out_of_range) {
        if (overflowsDouble(number))
            return ZembricaValue::failed(formatError(Error(), "Float value out of range {}", text));
        // Too small for a double: zero of the text's sign.
        value = number.front() == '-' ? -0.0 : 0.0;
    }
    return NewZembricaValueFloat(value);
}

// Writes a double in its shortest round-trip form: NaN, +Inf and -Inf by name, plain digits for
// exponents from -4 to 5, the scientific text otherwise (1e6 stays "1e+06").
void appendShortestFloat(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    // The shortest round-trip digits in exponent form, "d[.ddd]e±XX", then laid out plain when
    // the exponent is from -4 to 5.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
    const size_t e = sci.find('e');
    int exponent = 0;
    // The exponent text follows the "e" and may carry a "+" that from_chars does not take, so it
    // is skipped.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    if (exponent < -4 || exponent >= 6) {
        out += sci;
        return;
    }
    std::string_view mantissa = sci.substr(0, e);
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    char digits[20];
    size_t count = 0;
    for (char c : mantissa) {
        if (c != '.') digits[count++] = c;
    }
    // Example: 0.00123 is "1.23e-03"; exponent -3 gives "0.", two zeros, then "123".
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out.append(digits, count);
        return;
    }
    const size_t integerDigits = static_cast<size_t>(exponent) + 1;
    // Example: 1500 is "1.5e+03": four integer digits but two digits written, so "15" is followed
    // by "00". With 12.5, "1.25e+01", the point goes after two digits, giving "12.5".
    if (count <= integerDigits) {
        out.append(digits, count);
        out.append(integerDigits - count, '0');
    } else {
        out.append(digits, integerDigits);
        out.push_back('.');
        out.append(digits + integerDigits, count - integerDigits);
    }
}

// --- Character-form times -------------------------------------------------------------------

TimeRanges timeRanges(uint16_t cookedType) {
    // The third field marks a type that may carry fractional seconds; the last two are the widths
    // with "." and one fraction digit over the minimum, and with six over the maximum. Example:
    // TIME gives 8, 8, true, 10, 15.
    const auto scaled = [](uint32_t minimum, uint32_t maximum) {
        return TimeRanges{minimum, maximum, true, minimum + 2, maximum + 7};
    };
    const auto plain = [](uint32_t minimum, uint32_t maximum) { return TimeRanges{minimum, maximum, false, 0, 0}; };
    switch (cookedType) {
        case tc::kTime:
            return scaled(8, 8);
        case tc::kTimestamp:
            return scaled(19, 19);
        case tc::kTimeWithTimeZone:
            return scaled(14, 14);
        case tc::kTimestampWithTimeZone:
            return scaled(25, 25);
        case tc::kIntervalYear:
        case tc::kIntervalMonth:
        case tc::kIntervalDay:
        case tc::kIntervalHour:
        case tc::kIntervalMinute:
            return plain(2, 5);
        case tc::kIntervalYearToMonth:
        case tc::kIntervalDayToHour:
        case tc::kIntervalHourToMinute:
            return plain(5, 8);
        case tc::kIntervalDayToMinute:
            return plain(8, 11);
        case tc::kIntervalDayToSecond:
            return scaled(11, 14);
        case tc::kIntervalHourToSecond:
            return scaled(8, 11);
        case tc::kIntervalMinuteToSecond:
            return scaled(5, 8);
        case tc::kIntervalSecond:
            return scaled(2, 5);
        default:
            // Types with no character-form time layout get an empty range.
            return TimeRanges{};
    }
}

// The fraction digits of a character-form time read from its width: a TIMESTAMP of 26 bytes has
// minimumScaled 21, so its scale is 26 - 21 + 1 = 6. A width below minimumScaled, such as 19 or
// 20, gives 0; other types always give 0.
uint32_t timeScale(uint16_t cookedType, uint64_t byteCount) {
    if (!isCharacterTimeType(cookedType)) return 0;
    const TimeRanges ranges = timeRanges(cookedType);
    if (byteCount < ranges.minimumScaled) return 0;
    const uint64_t scale = byteCount - ranges.minimumScaled + 1;
    return static_cast<uint32_t>(std::min<uint64_t>(scale, std::numeric_limits<uint32_t>::max()));
}

// --- Reading values -------------------------------------------------------------------------

uint32_t ZembricaValue::Scale() const {
    // Decimals and periods keep their scale, character-form times derive it from the byte count,
    // and intervals with seconds count the digits after the point in their text.
    switch (m_uCookedDataType) {
        case tc::kDecimal:
        case tc::kPeriodTime:
        case tc::kPeriodTimeWithTimeZone:
        case tc::kPeriodTimestamp:
        case tc::kPeriodTimestampWithTimeZone:
            return m_uScale;
        case tc::kTime:
        case tc::kTimestamp:
        case tc::kTimeWithTimeZone:
        case tc::kTimestampWithTimeZone:
            return timeScale(m_uCookedDataType, ByteCount());
        case tc::kIntervalDayToSecond:
        case tc::kIntervalHourToSecond:
        case tc::kIntervalMinuteToSecond:
        case tc::kIntervalSecond: {
            // An absent interval has no text, so it keeps the scale it was built with.
            if (!m_bPresent) return m_uScale;
            const std::string_view text = m_abyValue.text();
            const size_t point = text.find('.');
            // Example: the text "12:30.250" has three digits after the point, so its scale is 3.
            return point == std::string_view::npos ? 0 : static_cast<uint32_t>(text.size() - point - 1);
        }
        default:
            return 0;
    }
}

namespace {

// Types whose bytes are text and are shown as they are.
bool isTextType(uint16_t type) {
    switch (type) {
        case tc::kClob:
        case tc::kVarchar:
        case tc::kChar:
        case tc::kLongVarchar:
        case tc::kDateANSI:
        case tc::kXml:
        case tc::kJson:
            return true;
        default:
            return isCharacterTimeType(type) || isIntervalType(type);
    }
}

// Lowercase, two characters per byte; the string grows once and is then written in place.
void appendHex(std::string& out, std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    char* p = out.data() + start;
    for (uint8_t b : bytes) {
        *p++ = kDigits[b >> 4];
        *p++ = kDigits[b & 0x0F];
    }
}

// The byte width of each integer type; 0 for any other type, so an integer's bytes must match its
// type exactly.
size_t integerWidth(uint16_t type) {
    switch (type) {
        case tc::kByteint:
            return 1;
        case tc::kSmallint:
            return 2;
        case tc::kInteger:
            return 4;
        case tc::kBigint:
            return 8;
        default:
            return 0;
    }
}

void appendInteger(std::string& out, int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

double readDouble(std::span<const uint8_t> bytes) { return std::bit_cast<double>(signedFromBigEndian(bytes)); }

// A two's complement integer with a scale: the 128-bit path for up to 16 bytes.
void appendScaled(std::string& out, std::span<const uint8_t> unscaled, int scale) {
    if (unscaled.size() <= 16) {
        appendScaledInt128(out, int128FromTwosComplement(unscaled), scale);
        return;
    }
    out += formatBigIntWithScale(convertByteSliceToSignedBigInt(unscaled), scale);
}

}  // namespace

// Appends the value's text form: "NULL" when absent, text types as their bytes, numbers and dates
// decoded, anything else in hex.
void ZembricaValue::appendString(std::string& out) const {
    if (!m_bPresent) {
        out += "NULL";
        return;
    }
    const std::span<const uint8_t> bytes = m_abyValue.span();
    const uint16_t type = m_uCookedDataType;
    if (isTextType(type)) {
        out += m_abyValue.text();
        return;
    }
    // A fixed-width type whose bytes do not fit its layout shows as hex, like an unknown type.
    switch (type) {
        case tc::kFloat:
            // A float's bytes must be the 8 written by NewZembricaValueFloat.
            if (bytes.size() != 8) break;
            appendShortestFloat(out, readDouble(bytes));
            return;
        case tc::kDecimal:
            if (bytes.empty()) break;
            appendScaled(out, bytes, m_uScale);
            return;
        case tc::kInteger:
        case tc::kSmallint:
        case tc::kBigint:
        case tc::kByteint:
            if (bytes.size() != integerWidth(type)) break;
            appendInteger(out, signedFromBigEndian(bytes));
            return;
        case tc::kNumber: {
            if (bytes.empty()) {
                out += '0';
                return;
            }
            // A NUMBER needs its 2 scale bytes and at least one byte of the integer; empty bytes
            // are zero.
            if (bytes.size() < 3) break;
            ByteReader reader(bytes);
            // The scale is the signed 16-bit field ParseZembricaValueNumber writes, so -2 shows 12
            // as 1200.
            const auto scale = static_cast<int16_t>(reader.readU16());
            appendScaled(out, reader.rest(), scale);
            return;
        }
        case tc::kDateInteger:
        case tc::kPeriodDate:
        case tc::kPeriodTime:
        case tc::kPeriodTimeWithTimeZone:
        case tc::kPeriodTimestamp:
        case tc::kPeriodTimestampWithTimeZone:
            // appendDateTimeText reports whether the bytes had a usable layout; when it did not,
            // the value shows as hex.
            if (appendDateTimeText(out, type, m_uScale, bytes)) return;
            break;
        default:
            break;
    }
    appendHex(out, bytes);
}

std::string ZembricaValue::String() const {
    std::string text;
    // One allocation at most: the bytes of a text, or room for the hex or digits of a long
    // value. Numbers, dates and times of up to 8 bytes mostly fit the string's own buffer, so
    // reserving for them would allocate where nothing else does.
    if (m_bPresent && isTextType(m_uCookedDataType)) {
        // A text's length is its byte count.
        text.reserve(m_abyValue.size());
    } else if (m_bPresent && m_abyValue.size() > 8) {
        // Room for two hex digits per byte and some spare.
        text.reserve(2 * m_abyValue.size() + 48);
    }
    appendString(text);
    return text;
}

// True when String() would just return the value's own bytes as text.
bool ZembricaValue::textIsBytes() const { return m_bPresent && isTextType(m_uCookedDataType); }

// Reads the bytes as a big-endian signed integer of their own length.
int64_t ZembricaValue::hostInteger() const { return signedFromBigEndian(m_abyValue.span()); }

double ZembricaValue::hostDouble() const { return readDouble(m_abyValue.span()); }

bool ZembricaValue::HostTypeIsText() const { return hostKind() == HostKind::Text; }

// The host form depends on hostKind: bytes, a double, an integer narrowed to its width, or, for
// text kinds, the String() form; an absent value becomes monostate.
HostValue ZembricaValue::AsHostType() const {
    switch (hostKind()) {
        case HostKind::Null: return std::monostate{};
        case HostKind::Bytes: return m_abyValue;
        case HostKind::Double: return hostDouble();
        case HostKind::Int8: return static_cast<int8_t>(hostInteger());
        case HostKind::Int16: return static_cast<int16_t>(hostInteger());
        case HostKind::Int32: return static_cast<int32_t>(hostInteger());
        case HostKind::Int64: return hostInteger();
        case HostKind::Text: break;
    }
    // Only the Text kind reaches this point.
    return String();
}

// --- Binding adjustments --------------------------------------------------------------------

void ZembricaValue::adjustDecimalScale(uint8_t precision, uint8_t scale) {
    // Absent values and empty decimals are left as they are.
    if (!m_bPresent || m_abyValue.empty()) return;
    const uint32_t current = Scale();
    // Only a higher scale changes the value: a lower one keeps the current scale, so no digits are
    // rounded away.
    const uint32_t raise = scale > current ? scale - current : 0;
    const uint32_t newScale = std::max<uint32_t>(scale, current);
    BigInt unscaled = convertByteSliceToSignedBigInt(m_abyValue.span());
    // Checked before multiplying: the product has raise more digits than a non-zero value.
    if (!unscaled.isZero() && unscaled.digitCount() + raise > 38) {
        m_err = formatError(Error(), "Desired scale {} is too large for decimal value {}", scale, String());
        return;
    }
    unscaled.multiplyByPowerOfTen(raise);
    const std::vector<uint8_t> product = convertBigIntToByteSlice(unscaled);
    // The product is then widened to the width of the parameter's precision and the new scale.
    m_abyValue = adjustDecimalLength(product, precision, newScale);
    m_uScale = static_cast<uint8_t>(newScale);
}

// Returns a copy fitted to a parameter n bytes wide; the value itself does not change.
ZembricaValue ZembricaValue::adjustByteLength(uint64_t n, uint8_t precision) const {
    ZembricaValue copy = *this;
    // A NULL takes the parameter's byte width as its own byte count.
    if (!m_bPresent) {
        copy.m_uByteCount = n;
        return copy;
    }
    const uint16_t type = m_uCookedDataType;
    if (type == tc::kChar || isCharacterTimeType(type) || isIntervalType(type)) {
        // Character types, character-form times and intervals are made n bytes wide, with spaces
        // as the fill.
        copy.m_abyValue = ValueBytes(fixedWidthBytes(m_abyValue.text(), static_cast<size_t>(n), ' '));
    } else if (type == tc::kByte) {
        // BYTE values shorter than n are padded with zero bytes; longer ones are left as they are.
        if (m_abyValue.size() < n)
            copy.m_abyValue = ValueBytes(padByteSlice(m_abyValue.span(), static_cast<size_t>(n), 0x00));
    } else if (type == tc::kDecimal && !m_abyValue.empty()) {
        // A decimal is sign-extended to the width of the parameter's precision and its own scale.
        copy.m_abyValue = adjustDecimalLength(m_abyValue.span(), precision, m_uScale);
    }
    return copy;
}

}  // namespace zembrica
