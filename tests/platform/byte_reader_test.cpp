/*
 * Tests pin down how ByteReader and ByteWriter behave: big- and little-endian fields, in order and
 * in both directions. Once a read runs short the reader stays failed: that read consumes nothing
 * and every later read returns zero or empty, so a parser can check ok() once at the end.
 * readBytes gives views into the input, and readReader gives a child bounded by a length.
 * ByteWriter appends fields and patches earlier bytes in place, refusing patches that would reach
 * past the end.
 */
#include "platform/byte_reader.h"

#include <gtest/gtest.h>

#include <array>

namespace zembrica {
namespace {

TEST(ByteReader, ReadsBigEndianFieldsInOrder) {
    // Fifteen bytes is exactly 1 + 2 + 4 + 8, so the four reads below end precisely at the end of
    // the input.
    const std::array<uint8_t, 15> input{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                        0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    ByteReader reader(input);
    EXPECT_EQ(reader.readU8(), 0x01);
    EXPECT_EQ(reader.readU16(), 0x0203);
    EXPECT_EQ(reader.readU32(), 0x04050607u);
    EXPECT_EQ(reader.readU64(), 0x08090A0B0C0D0E0Full);
    EXPECT_TRUE(reader.ok());
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(reader.offset(), 15u);
}

TEST(ByteReader, ReadsLittleEndianFields) {
    const std::array<uint8_t, 14> input{0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x01,
                                        0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    ByteReader reader(input);
    EXPECT_EQ(reader.readU16LE(), 0x0201);
    EXPECT_EQ(reader.readU32LE(), 0x04030201u);
    // The final 0x88 has its high bit set; it must come out as the top byte of the unsigned
    // result.
    EXPECT_EQ(reader.readU64LE(), 0x8807060504030201ull);
    EXPECT_TRUE(reader.ok());
}

TEST(ByteReader, ShortReadFailsWithoutConsumingAndStaysFailed) {
    const std::array<uint8_t, 3> input{0xAA, 0xBB, 0xCC};
    ByteReader reader(input);
    EXPECT_EQ(reader.readU8(), 0xAA);
    EXPECT_EQ(reader.readU32(), 0u);  // two bytes left, four asked for
    EXPECT_TRUE(reader.failed());
    // The failed four-byte read consumed nothing, so the offset stays just past the first byte.
    EXPECT_EQ(reader.offset(), 1u);
    // Later reads that would fit on their own still fail: a parser checks ok() once.
    EXPECT_EQ(reader.readU8(), 0u);
    EXPECT_TRUE(reader.readBytes(1).empty());
    EXPECT_FALSE(reader.has(1));
    EXPECT_TRUE(reader.failed());
}

TEST(ByteReader, ReadBytesIsAViewIntoTheInput) {
    const std::array<uint8_t, 5> input{1, 2, 3, 4, 5};
    ByteReader reader(input);
    reader.skip(1);
    // The returned span is checked below to point into the input array itself, one byte in.
    const std::span<const uint8_t> view = reader.readBytes(3);
    ASSERT_EQ(view.size(), 3u);
    EXPECT_EQ(view.data(), input.data() + 1);
    EXPECT_EQ(reader.remaining(), 1u);
    EXPECT_TRUE(reader.readBytes(0).empty());
    EXPECT_TRUE(reader.ok());
}

TEST(ByteReader, LengthsThatOverflowOrOvershootFail) {
    const std::array<uint8_t, 4> input{1, 2, 3, 4};
    struct Case {
        const char* name;
        size_t skipFirst;
        size_t length;
    };
    // In the last case 2 + (SIZE_MAX - 1) wraps to 0 in size_t, yet the read must still fail, so
    // the bounds check cannot rest on that sum.
    const Case cases[] = {
        {"one past the end", 0, 5},
        {"past the end after a skip", 3, 2},
        {"largest size_t", 1, SIZE_MAX},
        {"offset plus length wraps", 2, SIZE_MAX - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader reader(input);
        reader.skip(c.skipFirst);
        EXPECT_TRUE(reader.readBytes(c.length).empty());
        EXPECT_TRUE(reader.failed());
        // Only the skip moved the offset; the refused read left it untouched.
        EXPECT_EQ(reader.offset(), c.skipFirst);
    }
}

TEST(ByteReader, PeekDoesNotConsumeButFailsWhenShort) {
    const std::array<uint8_t, 2> input{0x80, 0x01};
    ByteReader reader(input);
    EXPECT_EQ(reader.peekU16(), 0x8001);
    EXPECT_EQ(reader.offset(), 0u);
    // Only two bytes exist, so a four-byte peek fails the reader even though peeks consume
    // nothing.
    EXPECT_EQ(reader.peekU32(), 0u);
    EXPECT_TRUE(reader.failed());
}

TEST(ByteReader, NestedReaderIsBoundedByItsLength) {
    const std::array<uint8_t, 6> input{0x00, 0x02, 0xAB, 0xCD, 0xEF, 0x01};
    ByteReader reader(input);
    // readU16 gives 2, so the inner reader spans AB CD and the outer reader moves past those
    // bytes.
    ByteReader inner = reader.readReader(reader.readU16());
    EXPECT_EQ(inner.readU16(), 0xABCD);
    EXPECT_EQ(inner.readU8(), 0u);  // the outer input goes on, the inner one does not
    EXPECT_TRUE(inner.failed());
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(reader.readU16(), 0xEF01);

    // Seven exceeds the six input bytes, so the child comes back already failed.
    ByteReader tooLong = ByteReader(input).readReader(7);
    EXPECT_TRUE(tooLong.failed());
}

TEST(ByteReader, EmptyInput) {
    ByteReader reader;
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(reader.readU8(), 0u);
    EXPECT_TRUE(reader.failed());
}

TEST(ByteWriter, WritesBothByteOrdersAndPatchesLengths) {
    std::vector<uint8_t> out;
    ByteWriter writer(out);
    writer.writeU8(0x01);
    writer.writeU16(0x0203);
    // The placeholder sits at offset 3, after one U8 and one U16, where patchU32 below writes into
    // it.
    writer.writeU32(0);  // placeholder
    writer.writeU64(0x0405060708090A0Bull);
    writer.writeU16LE(0x0C0D);
    writer.writeU32LE(0x0E0F1011u);
    writer.writeText("ab");
    EXPECT_TRUE(writer.patchU32(3, 0xDEADBEEFu));
    // The output is 23 bytes; a four-byte patch at offset 20 would need 24, so it is refused.
    EXPECT_FALSE(writer.patchU32(out.size() - 3, 1));
    // SIZE_MAX plus two wraps around, yet the patch must still be refused.
    EXPECT_FALSE(writer.patchU16(SIZE_MAX, 1));

    // The little-endian writes appear byte-reversed: 0x0C0D as 0D 0C, 0x0E0F1011 as 11 10 0F 0E.
    const std::vector<uint8_t> expected{0x01, 0x02, 0x03, 0xDE, 0xAD, 0xBE, 0xEF, 0x04, 0x05, 0x06, 0x07, 0x08,
                                        0x09, 0x0A, 0x0B, 0x0D, 0x0C, 0x11, 0x10, 0x0F, 0x0E, 'a',  'b'};
    EXPECT_EQ(out, expected);
}

TEST(ByteWriter, RoundTripsThroughTheReader) {
    std::vector<uint8_t> out;
    ByteWriter writer(out);
    writer.writeU64(UINT64_MAX - 1);
    writer.writeU32LE(0x80000001u);
    ByteReader reader(out);
    EXPECT_EQ(reader.readU64(), UINT64_MAX - 1);
    EXPECT_EQ(reader.readU32LE(), 0x80000001u);
    EXPECT_TRUE(reader.ok() && reader.atEnd());
}

}  // namespace
}  // namespace zembrica
