// A value of a database data type, held in the exact byte form it travels in within a data
// parcel: its presence (a SQL NULL is absent), cooked type code, scale and, for a NULL, the
// bytes the NULL occupies. Binding builds values from host values and texts; row fetching
// hands them out. A value owns or shares its bytes, so it outlives the reply buffer it was
// read from. Failures of the parsers travel inside the value (Err()); nothing here throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/byte_reader.h"
#include "zembricasql/errors/errors.h"
#include "zembricasql/values/copy_bytes.h"

namespace zembrica {

// Immutable bytes of a value. Up to kInlineCapacity bytes (every fixed-width type: numbers,
// dates, PERIOD values, and the character-form times, intervals and timestamps with a zone
// and six fractional digits) are kept inside the object, so building, copying and rendering
// those allocates nothing and touches no reference count; longer runs live in one shared heap
// block that copies point to.
class ValueBytes {
public:
    static constexpr size_t kInlineCapacity = 32;

    ValueBytes() = default;
    ValueBytes(std::span<const uint8_t> bytes);  // copies
    ValueBytes(const std::vector<uint8_t>& bytes) : ValueBytes(std::span<const uint8_t>(bytes)) {}
    ValueBytes(std::vector<uint8_t>&& bytes);  // takes the vector over without copying long runs
    static ValueBytes fromText(std::string_view text);
    // Bytes that lie inside a block shared by many values (a received reply, the rows of one
    // segment read from a file): no copy, the value keeps the block alive. Short runs are
    // copied inline without touching the block's count; a null block copies.
    template <class Block>
    ValueBytes(const std::shared_ptr<Block>& block, std::span<const uint8_t> bytes) {
        assign(block, bytes);
    }
    // The same in place.
    template <class Block>
    void assign(const std::shared_ptr<Block>& block, std::span<const uint8_t> bytes) {
        if (bytes.size() <= kInlineCapacity) {
            if (m_heap) m_heap.reset();
            m_size = bytes.size();
            copyBytes(m_inline.data(), bytes.data(), bytes.size());
        } else if (block) {
            m_heap = std::shared_ptr<const uint8_t>(block, bytes.data());
            m_size = bytes.size();
        } else {
            *this = ValueBytes(bytes);
        }
    }

    ValueBytes(const ValueBytes& other) : m_heap(other.m_heap), m_size(other.m_size) {
        if (!m_heap) m_inline = other.m_inline;
    }
    ValueBytes(ValueBytes&& other) noexcept : m_heap(std::move(other.m_heap)), m_size(other.m_size) {
        if (!m_heap) m_inline = other.m_inline;
        other.m_size = 0;
    }
    ValueBytes& operator=(const ValueBytes& other) {
        if (this != &other) {
            m_heap = other.m_heap;
            m_size = other.m_size;
            if (!m_heap) m_inline = other.m_inline;
        }
        return *this;
    }
    ValueBytes& operator=(ValueBytes&& other) noexcept {
        if (this != &other) {
            m_heap = std::move(other.m_heap);
            m_size = other.m_size;
            if (!m_heap) m_inline = other.m_inline;
            other.m_size = 0;
        }
        return *this;
    }
    ~ValueBytes() = default;

    const uint8_t* data() const { return m_heap ? m_heap.get() : m_inline.data(); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::span<const uint8_t> span() const { return {data(), m_size}; }
    operator std::span<const uint8_t>() const { return span(); }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + m_size; }
    uint8_t operator[](size_t i) const { return data()[i]; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data()), m_size}; }
    std::vector<uint8_t> toVector() const { return {begin(), end()}; }

    friend bool operator==(const ValueBytes& a, const ValueBytes& b);

private:
    std::shared_ptr<const uint8_t> m_heap;  // the first byte, sharing ownership of its block
    size_t m_size = 0;
    std::array<uint8_t, kInlineCapacity> m_inline{};
};

// What AsHostType hands to the host: nothing for a NULL, the bytes of the byte and locator
// types, a double, a signed integer of the type's width, or a text.
using HostValue = std::variant<std::monostate, ValueBytes, double, int8_t, int16_t, int32_t, int64_t, std::string>;

class ZembricaValue {
public:
    // An absent value of type 0, as a failed parse leaves it (without the error).
    ZembricaValue() = default;

    const Error& Err() const { return m_err; }
    bool Valid() const { return m_bPresent; }
    uint16_t CookedDataType() const { return m_uCookedDataType; }

    // The length of the bytes when present, else the bytes the NULL occupies.
    uint64_t ByteCount() const { return m_bPresent ? m_abyValue.size() : m_uByteCount; }

    // The scale by type: DECIMAL and the time-based PERIOD types keep it in the value, the
    // character-form TIME and TIMESTAMP types derive it from the byte count, the INTERVAL
    // types with seconds from the digits after the point; every other type has scale 0.
    uint32_t Scale() const;

    // The scale as stored, without the rules of Scale().
    uint8_t storedScale() const { return m_uScale; }

    // The bytes in wire form (empty for a NULL).
    std::span<const uint8_t> Bytes() const { return m_abyValue.span(); }
    const ValueBytes& byteArray() const { return m_abyValue; }

    // The text form: "NULL" for an absent value, the text of the character types, numbers in
    // decimal, dates and PERIOD values in their layouts, lower-case hex for everything else
    // (and for a fixed-width value whose byte count does not match its layout).
    std::string String() const;
    // The same text appended to out; allocates nothing for fixed-width types when out has room.
    void appendString(std::string& out) const;

    // The host value of the type (see HostValue); an absent value gives std::monostate.
    HostValue AsHostType() const;
    // True when AsHostType gives the text form (a present value that is no byte array, float
    // or integer of its width): a caller may then append the text to a string it reuses.
    bool HostTypeIsText() const;

    // Which alternative of HostValue AsHostType gives, found by one switch on the type, so that
    // a caller can write the host value without building it: Null, the bytes (Bytes()), the
    // float (hostDouble()), an integer of 1, 2, 4 or 8 bytes (hostInteger()), or the text
    // (appendString()).
    enum class HostKind : uint8_t { Null, Bytes, Double, Int8, Int16, Int32, Int64, Text };
    HostKind hostKind() const;
    // True when the text form of a present value is its bytes as they are (the character
    // types and the character forms of dates, times, timestamps and intervals): a writer may
    // copy Bytes() instead of rendering the text.
    bool textIsBytes() const;
    // The value of the integer kinds and of Double; meaningful only for those kinds.
    int64_t hostInteger() const;
    double hostDouble() const;

    // For binding: multiplies the unscaled DECIMAL by 10 for each unit the desired scale
    // exceeds the current one and widens the bytes for max(precision, scale). A product of
    // more than 38 digits leaves the value as it was with Err() set. A desired scale below
    // the current one keeps the current scale (the value is never divided).
    void adjustDecimalScale(uint8_t precision, uint8_t scale);

    // For binding: a copy fitted to a column of n bytes. A NULL takes n as its byte count;
    // CHAR and the character-form time and interval types become exactly n bytes (cut at a
    // UTF-8 character boundary, padded with blanks); BYTE is padded with 0x00 up to n;
    // DECIMAL is widened for the precision. Nothing is ever cut from BYTE or DECIMAL.
    ZembricaValue adjustByteLength(uint64_t n, uint8_t precision) const;

    // Builders; the public constructors below are the way in.
    static ZembricaValue present(uint16_t cookedType, uint8_t scale, ValueBytes bytes);
    static ZembricaValue absent(uint16_t cookedType, uint8_t scale, uint64_t byteCount);

    // The same two in place, for a reader that refills the values of its row: the bytes are a
    // field of a block shared by the values (ValueBytes' block constructor), and nothing is
    // built only to be moved.
    template <class Block>
    void setPresent(uint16_t cookedType, uint8_t scale, const std::shared_ptr<Block>& block,
                    std::span<const uint8_t> bytes) {
        if (m_err) m_err = Error();
        m_bPresent = true;
        m_uCookedDataType = cookedType;
        m_uScale = scale;
        m_uByteCount = 0;
        m_abyValue.assign(block, bytes);
    }
    void setAbsent(uint16_t cookedType, uint8_t scale, uint64_t byteCount) {
        if (m_err) m_err = Error();
        m_bPresent = false;
        m_uCookedDataType = cookedType;
        m_uScale = scale;
        m_uByteCount = byteCount;
        m_abyValue = ValueBytes();
    }
    static ZembricaValue failed(Error error);

private:
    Error m_err;
    bool m_bPresent = false;
    uint16_t m_uCookedDataType = 0;
    uint8_t m_uScale = 0;
    uint64_t m_uByteCount = 0;
    ValueBytes m_abyValue;
};

// The scan type that row reading reports for every column when typed values are requested,
// by name as the SQL-driver framework's column types carry scan types.
inline constexpr std::string_view T_ZembricaValue = "ZembricaValue";

// Cooked type codes of the types the values hold.
namespace typecode {
inline constexpr uint16_t kBlob = 400;
inline constexpr uint16_t kBlobDeferred = 404;
inline constexpr uint16_t kBlobLocator = 408;
inline constexpr uint16_t kClob = 416;
inline constexpr uint16_t kClobDeferred = 420;
inline constexpr uint16_t kClobLocator = 424;
inline constexpr uint16_t kVarchar = 448;
inline constexpr uint16_t kChar = 452;
inline constexpr uint16_t kLongVarchar = 456;
inline constexpr uint16_t kFloat = 480;
inline constexpr uint16_t kDecimal = 484;
inline constexpr uint16_t kInteger = 496;
inline constexpr uint16_t kSmallint = 500;
inline constexpr uint16_t kBigint = 600;
inline constexpr uint16_t kNumber = 604;
inline constexpr uint16_t kVarbyte = 688;
inline constexpr uint16_t kByte = 692;
inline constexpr uint16_t kLongVarbyte = 696;
inline constexpr uint16_t kDateANSI = 748;
inline constexpr uint16_t kDateInteger = 752;
inline constexpr uint16_t kByteint = 756;
inline constexpr uint16_t kTime = 760;
inline constexpr uint16_t kTimestamp = 764;
inline constexpr uint16_t kTimeWithTimeZone = 768;
inline constexpr uint16_t kTimestampWithTimeZone = 772;
inline constexpr uint16_t kIntervalYear = 776;
inline constexpr uint16_t kIntervalYearToMonth = 780;
inline constexpr uint16_t kIntervalMonth = 784;
inline constexpr uint16_t kIntervalDay = 788;
inline constexpr uint16_t kIntervalDayToHour = 792;
inline constexpr uint16_t kIntervalDayToMinute = 796;
inline constexpr uint16_t kIntervalDayToSecond = 800;
inline constexpr uint16_t kIntervalHour = 804;
inline constexpr uint16_t kIntervalHourToMinute = 808;
inline constexpr uint16_t kIntervalHourToSecond = 812;
inline constexpr uint16_t kIntervalMinute = 816;
inline constexpr uint16_t kIntervalMinuteToSecond = 820;
inline constexpr uint16_t kIntervalSecond = 824;
inline constexpr uint16_t kPeriodDate = 832;
inline constexpr uint16_t kPeriodTime = 836;
inline constexpr uint16_t kPeriodTimeWithTimeZone = 840;
inline constexpr uint16_t kPeriodTimestamp = 844;
inline constexpr uint16_t kPeriodTimestampWithTimeZone = 848;
inline constexpr uint16_t kXml = 852;
inline constexpr uint16_t kXmlDeferred = 856;
inline constexpr uint16_t kXmlLocator = 860;
inline constexpr uint16_t kJson = 880;
inline constexpr uint16_t kJsonLocator = 884;
inline constexpr uint16_t kJsonDeferred = 888;
}  // namespace typecode

// The byte and locator types, whose host value is their bytes as they are.
inline bool isByteArrayType(uint16_t type) {
    using namespace typecode;
    switch (type) {
        case kBlob: case kBlobLocator: case kClobLocator: case kVarbyte: case kByte: case kLongVarbyte:
        case kXmlLocator: case kJsonLocator:
            return true;
        default:
            return false;
    }
}

// Inline: the row encoder of the exported interface asks it of every value it writes.
inline ZembricaValue::HostKind ZembricaValue::hostKind() const {
    if (!m_bPresent) return HostKind::Null;
    const size_t size = m_abyValue.size();
    switch (m_uCookedDataType) {
        case typecode::kFloat: return size == 8 ? HostKind::Double : HostKind::Text;
        case typecode::kByteint: return size == 1 ? HostKind::Int8 : HostKind::Text;
        case typecode::kSmallint: return size == 2 ? HostKind::Int16 : HostKind::Text;
        case typecode::kInteger: return size == 4 ? HostKind::Int32 : HostKind::Text;
        case typecode::kBigint: return size == 8 ? HostKind::Int64 : HostKind::Text;
        default: return isByteArrayType(m_uCookedDataType) ? HostKind::Bytes : HostKind::Text;
    }
}

// The signed integer of a big-endian two's complement of 1, 2, 4 or 8 bytes (8 for any other
// width), as the integer types and FLOAT's bits hold it. Inline: a row writer reads it for
// every integer field.
inline int64_t signedFromBigEndian(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    switch (bytes.size()) {
        case 1: return static_cast<int8_t>(reader.readU8());
        case 2: return static_cast<int16_t>(reader.readU16());
        case 4: return static_cast<int32_t>(reader.readU32());
        default: return static_cast<int64_t>(reader.readU64());
    }
}

// A present value with those fields.
ZembricaValue newZembricaValue(uint16_t cookedType, uint8_t scale, ValueBytes bytes);

// Texts (copied).
ZembricaValue NewZembricaValueVarchar(std::string_view text);
ZembricaValue NewZembricaValueChar(std::string_view text);
ZembricaValue NewZembricaValueLongVarchar(std::string_view text);
ZembricaValue NewZembricaValueXml(std::string_view text);
ZembricaValue NewZembricaValueJson(std::string_view text);
ZembricaValue NewZembricaValueDateANSI(std::string_view text);
ZembricaValue NewZembricaValueTime(std::string_view text);
ZembricaValue NewZembricaValueTimestamp(std::string_view text);
ZembricaValue NewZembricaValueTimeWithTimeZone(std::string_view text);
ZembricaValue NewZembricaValueTimestampWithTimeZone(std::string_view text);

// Bytes (shared with the caller's ValueBytes, or taken over from a vector).
ZembricaValue NewZembricaValueVarbyte(ValueBytes bytes);
ZembricaValue NewZembricaValueByte(ValueBytes bytes);
ZembricaValue NewZembricaValueLongVarbyte(ValueBytes bytes);
ZembricaValue NewZembricaValueBlobLocator(ValueBytes locator);
ZembricaValue NewZembricaValueClobLocator(ValueBytes locator);
ZembricaValue NewZembricaValueXmlLocator(ValueBytes locator);
ZembricaValue NewZembricaValueJsonLocator(ValueBytes locator);

// Numbers, stored big-endian.
ZembricaValue NewZembricaValueByteint(int8_t value);
ZembricaValue NewZembricaValueSmallint(int16_t value);
ZembricaValue NewZembricaValueInteger(int32_t value);
ZembricaValue NewZembricaValueBigint(int64_t value);
ZembricaValue NewZembricaValueFloat(double value);
ZembricaValue NewZembricaValueDecimal(uint8_t scale, ValueBytes unscaled);
ZembricaValue NewZembricaValueNumber(ValueBytes numberBytes);

// Binary dates and PERIOD values (layouts in datetime.h).
ZembricaValue NewZembricaValueDateInteger(ValueBytes bytes);
ZembricaValue NewZembricaValuePeriodDate(ValueBytes bytes);
ZembricaValue NewZembricaValuePeriodTime(uint8_t scale, ValueBytes bytes);
ZembricaValue NewZembricaValuePeriodTimeWithTimeZone(uint8_t scale, ValueBytes bytes);
ZembricaValue NewZembricaValuePeriodTimestamp(uint8_t scale, ValueBytes bytes);
ZembricaValue NewZembricaValuePeriodTimestampWithTimeZone(uint8_t scale, ValueBytes bytes);

// A deferred large object's 4-byte token under type 404, 420, 856 or 888.
ZembricaValue NewZembricaValueLobDeferred(uint16_t cookedType, ValueBytes token);

// Typed NULLs. The byte count follows the type: fixed widths for the fixed-width types, the
// character-form width from the scale and interval digits, and the byteCount argument for
// the rest (CHAR, BYTE, VARCHAR, PERIOD(TIMESTAMP...)). TIME and TIMESTAMP types keep their
// scale in the byte count and store scale 0.
ZembricaValue newZembricaBoundNull(uint16_t cookedType, uint8_t precision, uint16_t intervalDigits, uint8_t scale,
                                   uint64_t byteCount);

ZembricaValue NewZembricaNullVarchar();
ZembricaValue NewZembricaNullLongVarchar();
ZembricaValue NewZembricaNullXml();
ZembricaValue NewZembricaNullJson();
ZembricaValue NewZembricaNullFloat();
ZembricaValue NewZembricaNullInteger();
ZembricaValue NewZembricaNullSmallint();
ZembricaValue NewZembricaNullBigint();
ZembricaValue NewZembricaNullNumber();
ZembricaValue NewZembricaNullVarbyte();
ZembricaValue NewZembricaNullLongVarbyte();
ZembricaValue NewZembricaNullDateANSI();
ZembricaValue NewZembricaNullDateInteger();
ZembricaValue NewZembricaNullByteint();
ZembricaValue NewZembricaNullPeriodDate();
ZembricaValue NewZembricaNullChar(uint64_t byteCount);
ZembricaValue NewZembricaNullByte(uint64_t byteCount);
ZembricaValue NewZembricaNullDecimal(uint8_t precision, uint8_t scale);
ZembricaValue NewZembricaNullTime(uint8_t scale);
ZembricaValue NewZembricaNullTimestamp(uint8_t scale);
ZembricaValue NewZembricaNullTimeWithTimeZone(uint8_t scale);
ZembricaValue NewZembricaNullTimestampWithTimeZone(uint8_t scale);
ZembricaValue NewZembricaNullPeriodTime(uint8_t scale);
ZembricaValue NewZembricaNullPeriodTimeWithTimeZone(uint8_t scale);
ZembricaValue NewZembricaNullPeriodTimestamp(uint8_t scale);
ZembricaValue NewZembricaNullPeriodTimestampWithTimeZone(uint8_t scale);
ZembricaValue NewZembricaNullLobDeferred(uint16_t cookedType);

// Text parsers; a failure is returned inside the value (absent, type 0, Err() set).
// DECIMAL: at most 38 digits, the narrowest width of 1, 2, 4, 8 or 16 bytes for its precision.
ZembricaValue ParseZembricaValueDecimal(std::string_view text);
// NUMBER: any size; trailing zeros of the digits become a negative scale.
ZembricaValue ParseZembricaValueNumber(std::string_view text);
// FLOAT: optional sign, digits with an optional fraction and exponent, or the words for
// infinity and not-a-number.
ZembricaValue ParseZembricaValueFloat(std::string_view text);
// Integer DATE from "YYYY-MM-DD" and the PERIOD types from two bounds separated by one comma
// (datetime.cpp).
ZembricaValue ParseZembricaValueDateInteger(std::string_view text);
ZembricaValue ParseZembricaValuePeriodDate(std::string_view text);
ZembricaValue ParseZembricaValuePeriodTime(std::string_view text);
ZembricaValue ParseZembricaValuePeriodTimeWithTimeZone(std::string_view text);
ZembricaValue ParseZembricaValuePeriodTimestamp(std::string_view text);
ZembricaValue ParseZembricaValuePeriodTimestampWithTimeZone(std::string_view text);

// The digits of a decimal text as (scale, shortest two's complement bytes). For a DECIMAL the
// bytes are widened to the width of its precision; for a NUMBER trailing zeros are taken off
// the digits and the scale goes down by one for each (100 is 1 at scale -2).
struct ParsedDecimal {
    int scale = 0;
    ValueBytes bytes;
};
Result<ParsedDecimal> parseDecimal(std::string_view text, bool isDecimal);

// True when the digits, less one leading sign, are more than 38.
bool tooManyDecimalDigits(std::string_view digits);

// The bytes extended on the left with copies of the sign up to the DECIMAL width of
// max(precision, scale); longer bytes are returned unchanged. Needs at least one byte.
ValueBytes adjustDecimalLength(std::span<const uint8_t> bytes, uint32_t precision, uint32_t scale);

// Byte counts of the character-form TIME, TIMESTAMP and INTERVAL texts: without a fraction
// (minimum, maximum) and, for the types with seconds, with "." and 1 to 6 digits.
struct TimeRanges {
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    bool scaled = false;
    uint32_t minimumScaled = 0;
    uint32_t maximumScaled = 0;
};
TimeRanges timeRanges(uint16_t cookedType);

// The scale of a character-form TIME or TIMESTAMP type (760 to 772) from its byte count;
// 0 for every other type.
uint32_t timeScale(uint16_t cookedType, uint64_t byteCount);

// The shortest decimal text that reads back to the same double, in exponent form ("1e+06",
// "1.5e-05") when the decimal exponent is below -4 or at least 6, else plain ("123456",
// "0.0001"); "+Inf", "-Inf", "NaN".
void appendShortestFloat(std::string& out, double value);

}  // namespace zembrica
