/*
 * Exercises the date and time parsers against fixed byte layouts and the error texts they return.
 * Also checks how ZembricaValue and appendDateTimeText render bytes back to text. Accepted cases
 * compare bytes as lowercase hex via toHex. Rejected cases check the error message through
 * messageOf and require a non-empty cause through causeOf. Single parsers come first, then the
 * zone splitter, then PERIOD values whose bytes are two bound layouts end to end, and last,
 * rendering of bytes no parser makes.
 */
#include "zembricasql/values/datetime.h"

#include <gtest/gtest.h>

#include <limits>

#include "zembricasql/values/ZembricaValue.h"
#include "zembricasql/values/value_test_helpers.h"

// Expected bytes in this file were computed with Python's struct.pack from the layouts in
// datetime.h, e.g. struct.pack('>i', (2024 - 1900) * 10000 + 2 * 100 + 29).

namespace zembrica {
namespace {

using testing::causeOf;
using testing::fromHex;
using testing::messageOf;
using testing::toHex;

TEST(DateTimeTest, IntegerDateAccepted) {
    // By the formula above, 1900-01-01 is 0*10000 + 1*100 + 1 = 101, hex 65, and 1899-12-31 is
    // -1*10000 + 1231 = -8769, whose four bytes are ffffddbf; every year before 1900 therefore
    // gives a negative number.
    struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {"1900-01-01", "00000065"}, {"1899-12-31", "ffffddbf"}, {"2000-02-29", "000f4325"},
        {"2024-02-29", "0012eca5"}, {"0000-01-01", "fede15a5"}, {"9999-12-31", "04d3d3ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Result<IntegerDateBytes> bytes = parseIntegerDate(c.text);
        ASSERT_TRUE(bytes.ok()) << bytes.error().text();
        EXPECT_EQ(toHex(bytes.value()), c.hex);
        // And back through the value's rendering.
        ZembricaValue value = ParseZembricaValueDateInteger(c.text);
        // The value built from the same text must report type 752, render the original text again,
        // and expose that text as its host value.
        EXPECT_EQ(value.CookedDataType(), 752);
        EXPECT_EQ(value.String(), c.text);
        EXPECT_EQ(std::get<std::string>(value.AsHostType()), c.text);
    }
}

// Rejection covers calendar rules (leap years, with 1900 not one, and the days in each month),
// exact field widths of four, two and two digits, and any blank, sign or other separator.
TEST(DateTimeTest, IntegerDateRejected) {
    struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"not a leap year", "2023-02-29"},
        {"century is no leap year", "1900-02-29"},
        {"thirty-first of April", "2024-04-31"},
        {"month 13", "2024-13-01"},
        {"month 0", "2024-00-10"},
        {"day 0", "2024-01-00"},
        {"one-digit month", "2024-1-01"},
        {"leading blank", " 2024-01-01"},
        {"trailing blank", "2024-01-01 "},
        {"slashes", "2024/01/01"},
        {"two-digit year", "24-01-01"},
        {"sign", "+024-01-01"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZembricaValue value = ParseZembricaValueDateInteger(c.text);
        // The message repeats the input after a fixed prefix, and the failed value is invalid,
        // with type 0 and no bytes.
        EXPECT_EQ(messageOf(value.Err()), std::string("Invalid date value ") + c.text);
        EXPECT_FALSE(causeOf(value.Err()).empty());
        EXPECT_FALSE(value.Valid());
        EXPECT_EQ(value.CookedDataType(), 0);
        EXPECT_EQ(value.ByteCount(), 0u);
    }
}

TEST(DateTimeTest, TimeAccepted) {
    // One-digit hours are accepted and a comma may stand in for the point before the fraction.
    struct {
        const char* text;
        const char* hex;
    } cases[] = {
        {"12:34:56.789", "036288080c22"},
        {"7:05:09", "008954400705"},
        {"00:00:00,5", "0007a1200000"},
        {"23:59:59.999999999", "039386ff173b"},
        {"00:00:00.1234567891234", "0001e2400000"},  // past nine digits: accepted, ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Result<BinaryTimeBytes> bytes = parseBinaryTime(c.text);
        ASSERT_TRUE(bytes.ok()) << bytes.error().text();
        EXPECT_EQ(toHex(bytes.value()), c.hex);
    }
}

TEST(DateTimeTest, TimeAndTimestampRejected) {
    // Hours run to 23 and minutes and seconds to 59. Hours take one or two digits, but minutes and
    // seconds exactly two. Seconds are required, and a fraction mark must be followed by digits
    // only.
    for (const char* text : {"24:00:00", "12:60:00", "12:00:60", "123:00:00", "12:0:00", "12:00:00.", "12:00:00 ",
                             "T12:00:00", "12:00", "", "12:00:00.5x", "-1:00:00"}) {
        SCOPED_TRACE(text);
        Result<BinaryTimeBytes> bytes = parseBinaryTime(text);
        ASSERT_FALSE(bytes.ok());
        // The message quotes the whole rejected text after a fixed prefix.
        EXPECT_EQ(messageOf(bytes.error()), std::string("Invalid time value ") + text);
        EXPECT_FALSE(causeOf(bytes.error()).empty());
    }
    // A timestamp needs a valid date, exactly one blank, and a valid time; a T separator, a double
    // blank, an impossible date or a bare date all fail.
    for (const char* text : {"2024-02-29T12:34:56", "2024-02-29  12:34:56", "2024-02-30 00:00:00", "2024-02-29",
                             "2024-02-29 ", "2024-02-29 25:00:00"}) {
        SCOPED_TRACE(text);
        Result<BinaryTimestampBytes> bytes = parseBinaryTimestamp(text);
        ASSERT_FALSE(bytes.ok());
        EXPECT_EQ(messageOf(bytes.error()), std::string("Invalid timestamp value ") + text);
        EXPECT_FALSE(causeOf(bytes.error()).empty());
    }
}

TEST(DateTimeTest, TimestampLayout) {
    Result<BinaryTimestampBytes> bytes = parseBinaryTimestamp("2024-02-29 12:34:56.5");
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    // Pins the whole ten-byte layout for one timestamp carrying a half-second fraction.
    EXPECT_EQ(toHex(bytes.value()), "035e1f2007e8021d0c22");
}

TEST(DateTimeTest, ZonesAtTheirLimits) {
    // Accepted zones reach +14:00 and -14:59. The hex rows keep a blank between the hour byte and
    // the minute byte for reading, and the loop removes it before comparing.
    struct {
        const char* text;
        const char* hex;
    } accepted[] = {
        {"12:00:00+05:30", "15 1e"}, {"12:00:00-08:00", "08 00"}, {"12:00:00+00:00", "10 00"},
        {"12:00:00-00:30", "00 1e"}, {"12:00:00+14:00", "1e 00"}, {"12:00:00-14:59", "0e 3b"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.text);
        Result<SplitZone> zone = parseBinaryTimeZone(c.text);
        ASSERT_TRUE(zone.ok()) << zone.error().text();
        // The splitter returns the text before the zone apart from the two zone bytes.
        EXPECT_EQ(zone.value().before, "12:00:00");
        std::string hex = c.hex;
        hex.erase(2, 1);
        EXPECT_EQ(toHex(zone.value().zone), hex);
    }

    // An hour above 14 is refused: 16 and more would share the byte of a "+" zone, so
    // "-16:00" would come back as "+00:00".
    struct {
        const char* text;
        const char* message;
    } rejected[] = {
        {"12:00:00", "Missing time zone 12:00:00"},
        {"12:00:00+0530", "Missing time zone 12:00:00+0530"},
        {"+5:00", "Missing time zone +5:00"},
        {"12:00:00 05:00", "Missing time zone 12:00:00 05:00"},
        {"12:00:00+5x:00", "Invalid time zone hour 12:00:00+5x:00"},
        {"12:00:00+-5:00", "Invalid time zone hour 12:00:00+-5:00"},
        {"12:00:00-16:00", "Invalid time zone hour 12:00:00-16:00"},
        {"12:00:00+15:00", "Invalid time zone hour 12:00:00+15:00"},
        {"12:00:00+99:99", "Invalid time zone hour 12:00:00+99:99"},
        {"12:00:00+05:60", "Invalid time zone minute 12:00:00+05:60"},
        {"12:00:00+05:5x", "Invalid time zone minute 12:00:00+05:5x"},
    };
    // Each message names its kind of failure: Missing time zone when no sign-and-colon zone ends
    // the text, otherwise the hour or minute whose digits or range are wrong; each quotes the full
    // input.
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.text);
        Result<SplitZone> zone = parseBinaryTimeZone(c.text);
        ASSERT_FALSE(zone.ok());
        EXPECT_EQ(messageOf(zone.error()), c.message);
    }
}

TEST(DateTimeTest, ZoneErrorsComeBeforeTimeErrors) {
    // The zone is checked first, so a bad zone is reported even when the time is also bad. Once
    // the zone passes, the time error quotes only the text before the zone.
    Result<BinaryTimeWithZoneBytes> both = parseBinaryTimeWithTimeZone("25:00:00+99:00");
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(messageOf(both.error()), "Invalid time zone hour 25:00:00+99:00");
    Result<BinaryTimeWithZoneBytes> time = parseBinaryTimeWithTimeZone("25:00:00+01:00");
    ASSERT_FALSE(time.ok());
    EXPECT_EQ(messageOf(time.error()), "Invalid time value 25:00:00");
    Result<BinaryTimestampWithZoneBytes> stamp = parseBinaryTimestampWithTimeZone("2024-01-01 00:00:00-03:30");
    ASSERT_TRUE(stamp.ok());
    // A timestamp with zone is the ten timestamp bytes followed by the two zone bytes.
    EXPECT_EQ(toHex(stamp.value()), "0000000007e801010000031e");
}

// Each PERIOD type from text to bytes and back to the same text.
TEST(DateTimeTest, PeriodsRoundTrip) {
    struct {
        const char* name;
        ZembricaValue (*parse)(std::string_view);
        uint16_t type;
        const char* text;
        const char* hex;
        uint32_t scale;
    } cases[] = {
        {"date", ParseZembricaValuePeriodDate, 832, "2024-01-01,2024-12-31", "0012ec250012f08f", 0},
        {"time", ParseZembricaValuePeriodTime, 836, "00:00:00,23:59:59", "000000000000 0384 44c0 173b", 0},
        {"time scale 6", ParseZembricaValuePeriodTime, 836, "12:00:00.250000,13:00:00.000001",
         "0003d0900c00 000000010d00", 6},
        {"time with zones", ParseZembricaValuePeriodTimeWithTimeZone, 840, "12:00:00+05:30,13:00:00-00:30",
         "000000000c00151e 000000000d00001e", 0},
        {"time with zones scale 6", ParseZembricaValuePeriodTimeWithTimeZone, 840,
         "12:00:00.500000-08:00,13:00:00.000000+00:00", "0007a1200c000800 000000000d001000", 6},
        {"timestamp", ParseZembricaValuePeriodTimestamp, 844, "2024-01-01 00:00:00,2024-12-31 23:59:59",
         "0000000007e801010000 038444c007e80c1f173b", 0},
        {"timestamp with zones scale 6", ParseZembricaValuePeriodTimestampWithTimeZone, 848,
         "2024-02-29 12:34:56.500000+14:00,2024-03-01 00:00:00.000000-12:59",
         "035e1f2007e8021d0c22 1e00 0000000007e803010000 0c3b", 6},
    };
    // Blanks in the hex mark where one bound's bytes end and the next begin, and are erased before
    // comparing. The scale is the number of fraction digits the bounds carried.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZembricaValue value = c.parse(c.text);
        ASSERT_FALSE(value.Err()) << value.Err().text();
        EXPECT_EQ(value.CookedDataType(), c.type);
        std::string hex = c.hex;
        std::erase(hex, ' ');
        EXPECT_EQ(toHex(value.Bytes()), hex);
        EXPECT_EQ(value.Scale(), c.scale);
        EXPECT_EQ(value.String(), c.text);
        // The same bytes from the wire render the same way.
        EXPECT_EQ(newZembricaValue(c.type, static_cast<uint8_t>(c.scale), fromHex(hex)).String(), c.text);
    }
}

// A period's scale is the longer fraction of its two bounds, capped at six. Whenever it is
// non-zero, both bounds render with six fraction digits. A one-digit hour renders with two digits.
TEST(DateTimeTest, PeriodScaleIsTheLargerBoundFraction) {
    struct {
        const char* name;
        ZembricaValue (*parse)(std::string_view);
        const char* text;
        uint32_t scale;
        const char* rendered;
    } cases[] = {
        {"second bound has two digits", ParseZembricaValuePeriodTime, "12:00:00,13:00:00.25", 2,
         "12:00:00.000000,13:00:00.250000"},
        {"first bound has one digit", ParseZembricaValuePeriodTimestamp, "2024-01-01 00:00:00.5,2024-12-31 23:59:59", 1,
         "2024-01-01 00:00:00.500000,2024-12-31 23:59:59.000000"},
        {"one-digit hour keeps its fraction", ParseZembricaValuePeriodTime, "7:00:00.25,08:00:00", 2,
         "07:00:00.250000,08:00:00.000000"},
        {"comma fraction before a zone", ParseZembricaValuePeriodTimeWithTimeZone, "12:00:00.125+01:00,12:00:00+01:00",
         3, "12:00:00.125000+01:00,12:00:00.000000+01:00"},
        {"four digits", ParseZembricaValuePeriodTimestamp, "2024-01-01 00:00:00.1234,2024-01-01 00:00:00", 4,
         "2024-01-01 00:00:00.123400,2024-01-01 00:00:00.000000"},
        {"five digits", ParseZembricaValuePeriodTimestampWithTimeZone,
         "2024-01-01 00:00:00.12345-05:00,2024-01-01 00:00:00-05:00", 5,
         "2024-01-01 00:00:00.123450-05:00,2024-01-01 00:00:00.000000-05:00"},
        {"more than six digits cap at six", ParseZembricaValuePeriodTime, "12:00:00.123456789,13:00:00", 6,
         "12:00:00.123456,13:00:00.000000"},
        {"no fraction", ParseZembricaValuePeriodTime, "7:00:00,8:00:00", 0, "07:00:00,08:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZembricaValue value = c.parse(c.text);
        ASSERT_FALSE(value.Err()) << value.Err().text();
        EXPECT_EQ(value.Scale(), c.scale);
        EXPECT_EQ(value.String(), c.rendered);
    }
}

TEST(DateTimeTest, PeriodRejected) {
    struct {
        const char* name;
        ZembricaValue (*parse)(std::string_view);
        const char* text;
        const char* message;
    } cases[] = {
        {"no comma", ParseZembricaValuePeriodDate, "2024-01-01", "Period value must contain one comma: 2024-01-01"},
        {"two commas", ParseZembricaValuePeriodDate, "2024-01-01,2024-01-02,2024-01-03",
         "Period value must contain one comma: 2024-01-01,2024-01-02,2024-01-03"},
        {"comma as fraction mark splits too", ParseZembricaValuePeriodTime, "12:00:00,5,13:00:00",
         "Period value must contain one comma: 12:00:00,5,13:00:00"},
        {"blank after the comma", ParseZembricaValuePeriodDate, "2024-01-01, 2024-01-02",
         "Invalid date value  2024-01-02"},
        {"first bad bound wins", ParseZembricaValuePeriodDate, "2024-02-30,2024-13-01",
         "Invalid date value 2024-02-30"},
        {"time bound", ParseZembricaValuePeriodTime, "12:00:00,24:00:00", "Invalid time value 24:00:00"},
        {"zone of the end bound", ParseZembricaValuePeriodTimeWithTimeZone, "12:00:00+01:00,13:00:00",
         "Missing time zone 13:00:00"},
        {"timestamp bound", ParseZembricaValuePeriodTimestamp, "2024-01-01 00:00:00,2024-01-01T00:00:00",
         "Invalid timestamp value 2024-01-01T00:00:00"},
        {"timestamp zone hour", ParseZembricaValuePeriodTimestampWithTimeZone,
         "2024-01-01 00:00:00-16:00,2024-01-01 00:00:00+00:00", "Invalid time zone hour 2024-01-01 00:00:00-16:00"},
    };
    // Any comma splits the bounds, so a comma used as a fraction mark inside a period counts as a
    // second comma and is refused. Bounds are not trimmed, hence the double blank in one message,
    // and when both bounds are bad the first one is reported.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZembricaValue value = c.parse(c.text);
        EXPECT_EQ(messageOf(value.Err()), c.message);
        EXPECT_FALSE(value.Valid());
        // Rejected periods are invalid and carry type 0.
        EXPECT_EQ(value.CookedDataType(), 0);
    }
}

// Bytes from a server that no parser would produce still render, and wrong byte counts are
// refused instead of read past.
TEST(DateTimeTest, RenderingOfOddBytes) {
    // These bytes lie outside the parsers' ranges. Rendering prints each field as a number without
    // range checks, so oversized fields and minus signs appear as they are.
    struct {
        const char* name;
        uint16_t type;
        uint8_t scale;
        const char* hex;
        const char* text;
    } cases[] = {
        {"zone minute without hour west", 840, 0, "000000000c00001e 000000000c00101e", "12:00:00-00:30,12:00:00+00:30"},
        {"zone hour byte 0 minute 0", 840, 0, "000000000c000000 000000000c000000", "12:00:00+00:00,12:00:00+00:00"},
        {"largest date number", 752, 0, "7fffffff", "216648-36-47"},
        {"smallest date number", 752, 0, "80000000", "-212848--36--48"},
        {"negative microseconds", 836, 1, "ffffffff0000 000000000000", "00:00:00.-00001,00:00:00.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string hex = c.hex;
        std::erase(hex, ' ');
        std::string text;
        EXPECT_TRUE(appendDateTimeText(text, c.type, c.scale, fromHex(hex)));
        EXPECT_EQ(text, c.text);
    }
    std::string text;
    // Ten bytes is the wrong count for every one of these types, and type 448 is refused even with
    // four bytes. The same text is reused across the calls and must stay empty, so a refusal
    // appends nothing.
    for (uint16_t type : {752, 832, 836, 840, 844, 848}) {
        EXPECT_FALSE(appendDateTimeText(text, type, 0, fromHex("00000000000000000000"))) << type;
    }
    EXPECT_FALSE(appendDateTimeText(text, 448, 0, fromHex("00000065")));
    EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace zembrica
