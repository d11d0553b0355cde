// Dates, times, timestamps with zones and the PERIOD types in the binary forms the database
// carries them in: the fixed-layout text readers that build them from bound texts, and the
// renderings of fetched values. Parsers return an Error (never throw); renderers append to
// a caller's string and refuse byte counts that do not match the layout.
//
// Binary layouts, all big-endian:
//   integer date  4 bytes  (year - 1900) * 10000 + month * 100 + day, signed
//   time          6 bytes  u32 second * 1000000 + microsecond, u8 hour, u8 minute
//   timestamp    10 bytes  u32 second * 1000000 + microsecond, i16 year, u8 month, day, hour, minute
//   zone          2 bytes  u8 hour (16 + hour for "+"), u8 minute
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zembricasql/errors/errors.h"

namespace zembrica {

// A calendar date as read from "YYYY-MM-DD".
struct CivilDate {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
};

// A time of day as read from "H:MM:SS" or "HH:MM:SS" with an optional fraction.
struct CivilTime {
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    uint32_t microsecond = 0;     // the fraction truncated to microseconds
    unsigned fractionDigits = 0;  // digits written after the point or comma
};

// The fixed-layout readers. Their errors are plain texts that serve as the cause of the
// driver's own messages.
Result<CivilDate> readCivilDate(std::string_view text);
Result<CivilTime> readCivilTime(std::string_view text);

using IntegerDateBytes = std::array<uint8_t, 4>;
using BinaryTimeBytes = std::array<uint8_t, 6>;
using BinaryTimestampBytes = std::array<uint8_t, 10>;
using BinaryZoneBytes = std::array<uint8_t, 2>;
using BinaryTimeWithZoneBytes = std::array<uint8_t, 8>;
using BinaryTimestampWithZoneBytes = std::array<uint8_t, 12>;

// "Invalid date value TEXT", caused by the reader's error.
Result<IntegerDateBytes> parseIntegerDate(std::string_view text);
// "Invalid time value TEXT", caused by the reader's error.
Result<BinaryTimeBytes> parseBinaryTime(std::string_view text);
// "Invalid timestamp value TEXT": a date, one blank, a time.
Result<BinaryTimestampBytes> parseBinaryTimestamp(std::string_view text);

// The zone in the last six characters, "+HH:MM" or "-HH:MM", with the hour from 00 to 14
// and the minute from 00 to 59 so that every accepted zone reads back as written.
struct SplitZone {
    std::string_view before;  // the text in front of the sign
    BinaryZoneBytes zone{};
};
Result<SplitZone> parseBinaryTimeZone(std::string_view text);

Result<BinaryTimeWithZoneBytes> parseBinaryTimeWithTimeZone(std::string_view text);
Result<BinaryTimestampWithZoneBytes> parseBinaryTimestampWithTimeZone(std::string_view text);

// The number of fractional-second digits of a time or timestamp text that parsed, without its
// zone, capped at 6 (the binary forms hold microseconds); 0 when there is no fraction.
unsigned fractionalSecondScale(std::string_view text);

struct ShreddedDate {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
};
struct ShreddedTime {
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
    int64_t microsecond = 0;
};
struct ShreddedTimestamp {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    ShreddedTime time;
};
struct ShreddedZone {
    int hour = 0;  // negative for a zone west of UTC
    int minute = 0;
    bool westOfUtc = false;  // the hour byte was below 16 (a "-" zone, -00:30 included)
};

// The decoders take exactly the bytes of their layout.
ShreddedDate shredIntegerDate(int32_t dateNumber);
ShreddedTime shredBinaryTime(std::span<const uint8_t, 6> bytes);
ShreddedTimestamp shredBinaryTimestamp(std::span<const uint8_t, 10> bytes);
ShreddedZone shredBinaryTimeZone(std::span<const uint8_t, 2> bytes);

// Appends the text of an integer DATE (type 752) or of a PERIOD value (types 832 to 848) with
// its scale. Returns false, appending nothing, for another type or a byte count that does not
// match the type's layout.
bool appendDateTimeText(std::string& out, uint16_t cookedType, uint8_t scale, std::span<const uint8_t> bytes);

}  // namespace zembrica
