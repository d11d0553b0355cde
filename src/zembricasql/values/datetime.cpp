/*
 * Turns date, time, timestamp and zone texts into big-endian byte arrays, and turns those bytes
 * back into text. On the parse side, readCivilDate and readCivilTime check the layout and ranges.
 * The parse* functions then pack the checked fields, and the zone forms split the last six
 * characters off before parsing the rest. parsePeriod joins two such parses around a single comma
 * and picks the larger bound scale. On the render side, the shred* decoders unpack the bytes into
 * int64 fields, and appendDateTimeText picks a layout by type code and appends the text through
 * the append* helpers.
 */
#include "zembricasql/values/datetime.h"

#include <fmt/format.h>

#include <chrono>
#include <iterator>

#include "platform/byte_reader.h"
#include "zembricasql/values/ZembricaValue.h"
#include "zembricasql/errors/helpers.h"

namespace zembrica {

namespace {

// Fourteen hours keeps a "-" zone's hour byte below kZoneEastOffset and a "+" zone's byte in
// 16..30, so shredBinaryTimeZone can tell the two apart.
constexpr unsigned kMaxZoneHour = 14;
constexpr unsigned kMaxZoneMinute = 59;
constexpr unsigned kZoneEastOffset = 16;  // added to the hour byte of a "+" zone

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a run of decimal digits that the caller has already checked.
unsigned digitsValue(std::string_view digits) {
    // Callers pass at most four digits, so the result stays below 10000.
    unsigned value = 0;
    for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

bool allDigits(std::string_view text) {
    // An empty run fails, so a missing field or a lone fraction mark (as in "12:00:00.") is
    // rejected.
    if (text.empty()) return false;
    for (char c : text) {
        if (!isDigit(c)) return false;
    }
    return true;
}

// Writes most significant byte first, matching the big-endian layouts that ByteReader::readU32
// reads back.
void putU32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Packs seconds and microseconds into one u32; the largest value, 59 s 999999 µs, is 59999999.
uint32_t microsecondsOfMinute(const CivilTime& time) { return time.second * 1000000u + time.microsecond; }

}  // namespace

Result<CivilDate> readCivilDate(std::string_view text) {
    // Only the exact ten-character form passes; "2024-3-15" fails here before any value is
    // computed.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !allDigits(text.substr(0, 4)) ||
        !allDigits(text.substr(5, 2)) || !allDigits(text.substr(8, 2))) {
        return Error::fromText(fmt::format("date \"{}\" does not have the form YYYY-MM-DD", text));
    }
    CivilDate date{static_cast<int>(digitsValue(text.substr(0, 4))), digitsValue(text.substr(5, 2)),
                   digitsValue(text.substr(8, 2))};
    if (date.month < 1 || date.month > 12) {
        return Error::fromText(fmt::format("month {:02} is outside 01 to 12", date.month));
    }
    // year_month_day::ok checks the day against the month's real length, leap years included:
    // 2024-02-29 passes and 2023-02-29 fails.
    const std::chrono::year_month_day ymd{std::chrono::year{date.year}, std::chrono::month{date.month},
                                          std::chrono::day{date.day}};
    if (!ymd.ok()) {
        return Error::fromText(fmt::format("day {:02} is not a day of {:04}-{:02}", date.day, date.year, date.month));
    }
    return date;
}

Result<CivilTime> readCivilTime(std::string_view text) {
    const auto layoutError = [text] {
        return Error::fromText(
            fmt::format("time \"{}\" does not have the form H:MM:SS or HH:MM:SS with an optional fraction", text));
    };
    // npos, or a colon at any position other than 1 or 2, fails the layout, so both "7:05:09" and
    // "07:05:09" are read.
    const size_t firstColon = text.find(':');
    if (firstColon != 1 && firstColon != 2) return layoutError();
    const std::string_view hour = text.substr(0, firstColon);
    std::string_view rest = text.substr(firstColon);
    // ":MM:SS" and an optional fraction after it.
    if (rest.size() < 6 || rest[0] != ':' || rest[3] != ':' || !allDigits(hour) || !allDigits(rest.substr(1, 2)) ||
        !allDigits(rest.substr(4, 2))) {
        return layoutError();
    }
    // Range checks come after the whole layout is checked, so malformed text reports the layout
    // error and never a range error.
    CivilTime time{digitsValue(hour), digitsValue(rest.substr(1, 2)), digitsValue(rest.substr(4, 2)), 0, 0};
    rest.remove_prefix(6);
    if (!rest.empty()) {
        // Either "." or "," may start the fraction, and everything after it must be digits.
        if ((rest[0] != '.' && rest[0] != ',') || !allDigits(rest.substr(1))) return layoutError();
        const std::string_view fraction = rest.substr(1);
        // Nine digits are significant; the binary forms keep the first six.
        uint32_t micro = 0;
        // Pads or truncates to six digits: ".5" gives 500000, ".1234567" gives 123456.
        for (size_t i = 0; i < 6; ++i)
            micro = micro * 10 + (i < fraction.size() ? static_cast<uint32_t>(fraction[i] - '0') : 0);
        time.microsecond = micro;
        // Counts the digits as written, capped at nine, independently of the six kept in
        // microsecond.
        time.fractionDigits = static_cast<unsigned>(std::min<size_t>(fraction.size(), 9));
    }
    if (time.hour > 23) return Error::fromText(fmt::format("hour {} is outside 0 to 23", time.hour));
    if (time.minute > 59) return Error::fromText(fmt::format("minute {:02} is outside 00 to 59", time.minute));
    if (time.second > 59) return Error::fromText(fmt::format("second {:02} is outside 00 to 59", time.second));
    return time;
}

Result<IntegerDateBytes> parseIntegerDate(std::string_view text) {
    Result<CivilDate> date = readCivilDate(text);
    if (!date.ok()) return formatError(date.error(), "Invalid date value {}", text);
    // Example: 2024-03-15 gives (2024-1900)*10000 + 300 + 15 = 1240315. Years before 1900 give
    // negative numbers, such as 1899-12-31 giving -8769, which are stored as two's complement.
    const int32_t number =
        static_cast<int32_t>((date.value().year - 1900) * 10000 + static_cast<int>(date.value().month) * 100 +
                             static_cast<int>(date.value().day));
    IntegerDateBytes bytes;
    putU32(bytes.data(), static_cast<uint32_t>(number));
    return bytes;
}

Result<BinaryTimeBytes> parseBinaryTime(std::string_view text) {
    Result<CivilTime> time = readCivilTime(text);
    if (!time.ok()) return formatError(time.error(), "Invalid time value {}", text);
    BinaryTimeBytes bytes;
    putU32(bytes.data(), microsecondsOfMinute(time.value()));
    bytes[4] = static_cast<uint8_t>(time.value().hour);
    bytes[5] = static_cast<uint8_t>(time.value().minute);
    return bytes;
}

Result<BinaryTimestampBytes> parseBinaryTimestamp(std::string_view text) {
    // The blank at index 10 is checked first, so text.substr(11) below always has a valid start.
    Result<CivilDate> date = text.size() > 10 && text[10] == ' '
                                 ? readCivilDate(text.substr(0, 10))
                                 : Result<CivilDate>(Error::fromText(fmt::format(
                                       "timestamp \"{}\" does not have the form YYYY-MM-DD HH:MM:SS", text)));
    if (!date.ok()) return formatError(date.error(), "Invalid timestamp value {}", text);
    Result<CivilTime> time = readCivilTime(text.substr(11));
    if (!time.ok()) return formatError(time.error(), "Invalid timestamp value {}", text);
    BinaryTimestampBytes bytes;
    putU32(bytes.data(), microsecondsOfMinute(time.value()));
    // readCivilDate limits years to four digits, so the uint16 cast keeps them exactly.
    // shredBinaryTimestamp reads the two bytes back as int16.
    const auto year = static_cast<uint16_t>(date.value().year);
    bytes[4] = static_cast<uint8_t>(year >> 8);
    bytes[5] = static_cast<uint8_t>(year);
    bytes[6] = static_cast<uint8_t>(date.value().month);
    bytes[7] = static_cast<uint8_t>(date.value().day);
    bytes[8] = static_cast<uint8_t>(time.value().hour);
    bytes[9] = static_cast<uint8_t>(time.value().minute);
    return bytes;
}

Result<SplitZone> parseBinaryTimeZone(std::string_view text) {
    const size_t n = text.size();
    // Needs at least six characters, a sign six from the end and a colon three from the end.
    // Anything in front is left for the caller to parse.
    if (n < 6 || (text[n - 6] != '+' && text[n - 6] != '-') || text[n - 3] != ':') {
        return formatError(Error(), "Missing time zone {}", text);
    }
    const bool east = text[n - 6] == '+';
    Result<uint8_t> hour = parse10Uint8(text.substr(n - 5, 2));
    if (!hour.ok()) return formatError(hour.error(), "Invalid time zone hour {}", text);
    // An hour of 16 or more would share its byte with a "+" zone and read back differently.
    if (hour.value() > kMaxZoneHour) {
        return formatError(
            Error::fromText(fmt::format("time zone hour {:02} is outside 00 to {:02}", hour.value(), kMaxZoneHour)),
            "Invalid time zone hour {}", text);
    }
    Result<uint8_t> minute = parse10Uint8(text.substr(n - 2, 2));
    if (!minute.ok()) return formatError(minute.error(), "Invalid time zone minute {}", text);
    if (minute.value() > kMaxZoneMinute) {
        return formatError(Error::fromText(fmt::format("time zone minute {:02} is outside 00 to {:02}", minute.value(),
                                                       kMaxZoneMinute)),
                           "Invalid time zone minute {}", text);
    }
    SplitZone split;
    split.before = text.substr(0, n - 6);
    // Example: "+05:30" stores 21 and 30, while "-05:30" stores 5 and 30.
    split.zone[0] = static_cast<uint8_t>(east ? hour.value() + kZoneEastOffset : hour.value());
    split.zone[1] = minute.value();
    return split;
}

Result<BinaryTimeWithZoneBytes> parseBinaryTimeWithTimeZone(std::string_view text) {
    Result<SplitZone> split = parseBinaryTimeZone(text);
    // Zone errors are returned before the part in front is parsed, so text without a zone never
    // reaches parseBinaryTime.
    if (!split.ok()) return split.error();
    Result<BinaryTimeBytes> time = parseBinaryTime(split.value().before);
    if (!time.ok()) return time.error();
    BinaryTimeWithZoneBytes bytes;
    // The six time bytes come first and the two zone bytes follow at offset 6, making eight bytes.
    std::copy(time.value().begin(), time.value().end(), bytes.begin());
    std::copy(split.value().zone.begin(), split.value().zone.end(), bytes.begin() + 6);
    return bytes;
}

Result<BinaryTimestampWithZoneBytes> parseBinaryTimestampWithTimeZone(std::string_view text) {
    Result<SplitZone> split = parseBinaryTimeZone(text);
    if (!split.ok()) return split.error();
    Result<BinaryTimestampBytes> timestamp = parseBinaryTimestamp(split.value().before);
    if (!timestamp.ok()) return timestamp.error();
    BinaryTimestampWithZoneBytes bytes;
    // The ten timestamp bytes are followed by the zone bytes at offset 10, making twelve.
    std::copy(timestamp.value().begin(), timestamp.value().end(), bytes.begin());
    std::copy(split.value().zone.begin(), split.value().zone.end(), bytes.begin() + 10);
    return bytes;
}

unsigned fractionalSecondScale(std::string_view text) {
    // Scans for the first "." or ","; for "12:00:00.123" the point is at 8 and the result is 12 -
    // 8 - 1 = 3.
    const size_t point = text.find_first_of(".,");
    if (point == std::string_view::npos) return 0;
    return static_cast<unsigned>(std::min<size_t>(text.size() - point - 1, 6));
}

ShreddedDate shredIntegerDate(int32_t dateNumber) {
    // Adding 19000000 undoes the minus 1900 offset. Example: -8769 becomes 18991231, read as year
    // 1899, month 12, day 31.
    const int64_t m = static_cast<int64_t>(dateNumber) + 19000000;
    return ShreddedDate{m / 10000, (m % 10000) / 100, m % 100};
}

ShreddedTime shredBinaryTime(std::span<const uint8_t, 6> bytes) {
    ByteReader reader(bytes);
    const auto x = static_cast<int32_t>(reader.readU32());
    const uint8_t hour = reader.readU8();
    const uint8_t minute = reader.readU8();
    // Seconds and microseconds come from splitting the first u32; the hour and minute bytes follow
    // it.
    return ShreddedTime{hour, minute, x / 1000000, x % 1000000};
}

ShreddedTimestamp shredBinaryTimestamp(std::span<const uint8_t, 10> bytes) {
    ByteReader reader(bytes);
    const auto x = static_cast<int32_t>(reader.readU32());
    ShreddedTimestamp timestamp;
    // Read as uint16 and reinterpreted as int16, the reverse of the cast in parseBinaryTimestamp.
    timestamp.year = static_cast<int16_t>(reader.readU16());
    timestamp.month = reader.readU8();
    timestamp.day = reader.readU8();
    timestamp.time.hour = reader.readU8();
    timestamp.time.minute = reader.readU8();
    timestamp.time.second = x / 1000000;
    timestamp.time.microsecond = x % 1000000;
    return timestamp;
}

ShreddedZone shredBinaryTimeZone(std::span<const uint8_t, 2> bytes) {
    // Example: byte 21 is east with hour 5, and byte 5 is west with hour -5. Byte 0 is west with
    // hour 0, so westOfUtc is what keeps the sign of "-00:30".
    const bool west = bytes[0] < kZoneEastOffset;
    return ShreddedZone{
        west ? -static_cast<int>(bytes[0]) : static_cast<int>(bytes[0]) - static_cast<int>(kZoneEastOffset), bytes[1],
        west};
}

namespace {

// A number zero-padded to width digits; numbers that do not fit (only from odd server
// bytes) go through fmt with the same padding rule, "-" included in the width.
void appendPadded(std::string& out, int64_t value, int width) {
    // kLimits[width] is the smallest value needing width + 1 digits; buffer holds the widest case,
    // 6.
    static constexpr int64_t kLimits[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    if (value >= 0 && width <= 6 && value < kLimits[width]) {
        char buffer[6];
        char* p = buffer + width;
        for (int i = 0; i < width; ++i) {
            *--p = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        out.append(buffer, static_cast<size_t>(width));
        return;
    }
    fmt::format_to(std::back_inserter(out), "{:0{}}", value, width);
}

// Writes value as exactly width digits at p; the caller has checked that it fits.
void putDigits(char* p, int64_t value, int width) {
    for (int i = width; i-- > 0;) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

void appendDate(std::string& out, const ShreddedDate& d) {
    // The common case is laid out in a buffer and appended at once.
    if (d.year >= 0 && d.year <= 9999 && d.month >= 0 && d.month <= 99 && d.day >= 0 && d.day <= 99) {
        // The dashes are fixed in place and only the digit positions are filled.
        char text[10] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0};
        putDigits(text, d.year, 4);
        putDigits(text + 5, d.month, 2);
        putDigits(text + 8, d.day, 2);
        out.append(text, sizeof text);
        return;
    }
    appendPadded(out, d.year, 4);
    out.push_back('-');
    appendPadded(out, d.month, 2);
    out.push_back('-');
    appendPadded(out, d.day, 2);
}

void appendTime(std::string& out, const ShreddedTime& t, bool withFraction) {
    appendPadded(out, t.hour, 2);
    out.push_back(':');
    appendPadded(out, t.minute, 2);
    out.push_back(':');
    appendPadded(out, t.second, 2);
    if (withFraction) {
        out.push_back('.');
        appendPadded(out, t.microsecond, 6);
    }
}

void appendZone(std::string& out, const ShreddedZone& z) {
    // "-00:30" keeps its sign; every other zone shows the sign of its hour ("+00:00").
    const bool minus = z.hour < 0 || (z.hour == 0 && z.westOfUtc && z.minute != 0);
    out.push_back(minus ? '-' : '+');
    appendPadded(out, z.hour < 0 ? -z.hour : z.hour, 2);
    out.push_back(':');
    appendPadded(out, z.minute, 2);
}

void appendTimestamp(std::string& out, std::span<const uint8_t, 10> bytes, bool withFraction) {
    const ShreddedTimestamp ts = shredBinaryTimestamp(bytes);
    appendDate(out, ShreddedDate{ts.year, ts.month, ts.day});
    out.push_back(' ');
    appendTime(out, ts.time, withFraction);
}

}  // namespace

bool appendDateTimeText(std::string& out, uint16_t cookedType, uint8_t scale, std::span<const uint8_t> bytes) {
    // Any scale above 0 prints all six microsecond digits; scale is not used as a digit count.
    const bool fraction = scale > 0;
    const auto dateAt = [&](size_t offset) {
        // Reads a u32 at the offset and treats it as signed, so dates before 1900 decode
        // correctly.
        return shredIntegerDate(static_cast<int32_t>(ByteReader(bytes.subspan(offset)).readU32()));
    };
    switch (cookedType) {
        // Each case first checks that the byte count equals its layout size and returns false
        // without appending anything otherwise. 752 is one 4-byte date; 832 is two dates; 836 is
        // two 6-byte times; 840 is two times, each followed by a zone; 844 is two 10-byte
        // timestamps; 848 is two timestamps, each followed by a zone.
        case 752:
            if (bytes.size() != 4) return false;
            appendDate(out, dateAt(0));
            return true;
        case 832:
            if (bytes.size() != 8) return false;
            appendDate(out, dateAt(0));
            out.push_back(',');
            appendDate(out, dateAt(4));
            return true;
        case 836:
            if (bytes.size() != 12) return false;
            appendTime(out, shredBinaryTime(bytes.subspan<0, 6>()), fraction);
            out.push_back(',');
            appendTime(out, shredBinaryTime(bytes.subspan<6, 6>()), fraction);
            return true;
        case 840:
            if (bytes.size() != 16) return false;
            appendTime(out, shredBinaryTime(bytes.subspan<0, 6>()), fraction);
            appendZone(out, shredBinaryTimeZone(bytes.subspan<6, 2>()));
            out.push_back(',');
            appendTime(out, shredBinaryTime(bytes.subspan<8, 6>()), fraction);
            appendZone(out, shredBinaryTimeZone(bytes.subspan<14, 2>()));
            return true;
        case 844:
            if (bytes.size() != 20) return false;
            appendTimestamp(out, bytes.subspan<0, 10>(), fraction);
            out.push_back(',');
            appendTimestamp(out, bytes.subspan<10, 10>(), fraction);
            return true;
        case 848:
            if (bytes.size() != 24) return false;
            appendTimestamp(out, bytes.subspan<0, 10>(), fraction);
            appendZone(out, shredBinaryTimeZone(bytes.subspan<10, 2>()));
            out.push_back(',');
            appendTimestamp(out, bytes.subspan<12, 10>(), fraction);
            appendZone(out, shredBinaryTimeZone(bytes.subspan<22, 2>()));
            return true;
        default:
            return false;
    }
}

// --- Values ---------------------------------------------------------------------------------

ZembricaValue ParseZembricaValueDateInteger(std::string_view text) {
    Result<IntegerDateBytes> date = parseIntegerDate(text);
    // A parse error is carried inside a failed value instead of being returned separately.
    if (!date.ok()) return ZembricaValue::failed(date.error());
    return NewZembricaValueDateInteger(ValueBytes(date.value()));
}

namespace {

// The two bounds of a PERIOD text, split at its one comma.
Result<std::pair<std::string_view, std::string_view>> splitPeriod(std::string_view text) {
    const size_t comma = text.find(',');
    // The text must contain exactly one comma. A bound written with a comma fraction therefore
    // adds a second comma and is rejected here.
    if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
        return formatError(Error(), "Period value must contain one comma: {}", text);
    }
    return std::pair{text.substr(0, comma), text.substr(comma + 1)};
}

// Parses both bounds with the element parser and joins their bytes. boundScale gives the
// fractional-second scale of the text of a bound that parsed.
template <size_t N, class Parse, class Make>
ZembricaValue parsePeriod(std::string_view text, Parse parse, Make make, unsigned (*boundScale)(std::string_view)) {
    Result<std::pair<std::string_view, std::string_view>> bounds = splitPeriod(text);
    if (!bounds.ok()) return ZembricaValue::failed(bounds.error());
    // The bounds are split only at the comma and not trimmed, so the element parsers see any
    // surrounding blanks.
    const auto [begin, end] = bounds.value();
    Result<std::array<uint8_t, N>> first = parse(begin);
    if (!first.ok()) return ZembricaValue::failed(first.error());
    // The first bound's error wins; the second bound is parsed only if the first one succeeded.
    Result<std::array<uint8_t, N>> second = parse(end);
    if (!second.ok()) return ZembricaValue::failed(second.error());
    std::array<uint8_t, 2 * N> bytes;
    std::copy(first.value().begin(), first.value().end(), bytes.begin());
    std::copy(second.value().begin(), second.value().end(), bytes.begin() + N);
    // boundScale runs only after both parses succeed, which is what lets zonedScale assume six
    // zone characters. Scales are at most 6, so the uint8_t cast fits. A null boundScale gives
    // scale 0.
    const unsigned scale = boundScale ? std::max(boundScale(begin), boundScale(end)) : 0;
    return make(static_cast<uint8_t>(scale), ValueBytes(bytes));
}

// The scale of a bound with a zone: the fraction sits before the six zone characters.
unsigned zonedScale(std::string_view text) { return fractionalSecondScale(text.substr(0, text.size() - 6)); }

}  // namespace

ZembricaValue ParseZembricaValuePeriodDate(std::string_view text) {
    // The lambda adapts the make(scale, bytes) call shape and ignores the scale, since dates have
    // no fraction.
    return parsePeriod<4>(
        text, parseIntegerDate, [](uint8_t, ValueBytes bytes) { return NewZembricaValuePeriodDate(std::move(bytes)); },
        nullptr);
}

ZembricaValue ParseZembricaValuePeriodTime(std::string_view text) {
    return parsePeriod<6>(text, parseBinaryTime, NewZembricaValuePeriodTime, fractionalSecondScale);
}

// Eight-byte bounds, one time plus one zone each, give a 16-byte value.
ZembricaValue ParseZembricaValuePeriodTimeWithTimeZone(std::string_view text) {
    return parsePeriod<8>(text, parseBinaryTimeWithTimeZone, NewZembricaValuePeriodTimeWithTimeZone, zonedScale);
}

ZembricaValue ParseZembricaValuePeriodTimestamp(std::string_view text) {
    return parsePeriod<10>(text, parseBinaryTimestamp, NewZembricaValuePeriodTimestamp, fractionalSecondScale);
}

// Twelve-byte bounds give 24 bytes: a timestamp and a zone for each of the two bounds.
ZembricaValue ParseZembricaValuePeriodTimestampWithTimeZone(std::string_view text) {
    return parsePeriod<12>(text, parseBinaryTimestampWithTimeZone, NewZembricaValuePeriodTimestampWithTimeZone,
                           zonedScale);
}

}  // namespace zembrica
