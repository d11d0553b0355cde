/*
 * Tests the parcel layer: makeParcel and appendParcel choosing the short or long header, the
 * accessors that read flavor, lengths and body of whichever form a parcel uses, walkParcels
 * splitting a message body into parcel views or reporting the first malformed one, and the
 * connection-level wrappers that turn walk faults into driver errors. The accessors are also
 * checked on unsound bytes, where each returns empty, zero or a failed reader instead of reading
 * past the view.
 */
#include "zembricasql/wire/parcel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/names.h"

namespace zembrica {
namespace {

using Bytes = std::vector<uint8_t>;

// Golden parcels below are written by hand from the parcel header layout: a short header is
// u16 flavor, u16 total length; a long one is u16 flavor | 0x8000, u16 0, u32 total length;
// all big-endian, lengths counting the header.

TEST(MakeParcel, ShortHeaderGolden) {
    const Bytes a{0x01, 0x02};
    const Bytes b{0x03};
    // The pieces are concatenated into one body: 3 bytes plus the 4-byte header give a total of 7.
    EXPECT_EQ(makeParcel(flavor::PCLSUCCESS, {a, b}), (Bytes{0x00, 0x08, 0x00, 0x07, 0x01, 0x02, 0x03}));
    // Without pieces the parcel is its 4-byte header alone.
    EXPECT_EQ(makeParcel(flavor::PCLLOGOFF), (Bytes{0x00, 0x25, 0x00, 0x04}));
}

TEST(MakeParcel, HeaderFormChangesAtTheShortLimit) {
    // A 65531-byte body makes a 65535-byte parcel, the largest the short header holds.
    const Bytes largestShort(65531, 0xAB);
    const Bytes parcel = makeParcel(flavor::PCLDATA, {largestShort});
    ASSERT_EQ(parcel.size(), 65535u);
    // A total of 0xFFFF fills the short length field exactly.
    EXPECT_EQ(Bytes(parcel.begin(), parcel.begin() + 4), (Bytes{0x00, 0x03, 0xFF, 0xFF}));

    // One byte more needs the long header: 65532 + 8 = 65540 = 0x00010004.
    const Bytes smallestLong(65532, 0xCD);
    const Bytes longParcel = makeParcel(flavor::PCLDATA, {smallestLong});
    ASSERT_EQ(longParcel.size(), 65540u);
    // Long form: flavor with bit 15 set, a zero field, then the 32-bit total.
    EXPECT_EQ(Bytes(longParcel.begin(), longParcel.begin() + 8),
              (Bytes{0x80, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04}));
    EXPECT_EQ(longParcel[8], 0xCD);
    EXPECT_EQ(longParcel.back(), 0xCD);
    // cookedParcelFlavor clears the long-header bit, giving back the plain flavor.
    EXPECT_TRUE(isAPH(longParcel));
    EXPECT_EQ(cookedParcelFlavor(longParcel), flavor::PCLDATA);
    EXPECT_EQ(constrainedParcelBody(longParcel).size(), 65532u);
}

TEST(MakeParcel, AppendsToAnExistingBody) {
    Bytes body{0xEE};
    const Bytes piece{0x05};
    const ByteView pieces[] = {piece};
    // appendParcel writes the new parcel after the bytes already present and leaves them in place.
    appendParcel(body, flavor::PCLRESP, pieces);
    EXPECT_EQ(body, (Bytes{0xEE, 0x00, 0x04, 0x00, 0x05, 0x05}));
}

TEST(ParcelAccessors, ReadTheFormInUse) {
    // A long header whose length (12) would fit the short form is still read as long.
    const Bytes body{
        0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0xA1, 0xA2, 0xA3, 0xA4,  // long, 4-byte body
        0x00, 0x31, 0x00, 0x05, 0xB1,                                            // short, 1-byte body
    };
    const ByteView first(body);
    // parcelFlavor keeps bit 15; cookedParcelFlavor clears it.
    EXPECT_EQ(parcelFlavor(first), 0x8008);
    EXPECT_EQ(cookedParcelFlavor(first), flavor::PCLSUCCESS);
    EXPECT_TRUE(isAPH(first));
    EXPECT_EQ(parcelHeaderLength(first), 8u);
    EXPECT_EQ(parcelLength(first), 12u);
    EXPECT_EQ(Bytes(constrainedParcelBody(first).begin(), constrainedParcelBody(first).end()),
              (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
    // Bytes after this parcel: 17 - 12 = 5.
    EXPECT_EQ(remainingBytesAfterParcel(first), 5u);
    // The next parcel's flavor is read without moving past the current one.
    EXPECT_EQ(peekNextCookedParcelFlavor(first), flavor::PCLERROR);

    // nextParcel returns a view starting at the next header, here at offset 12.
    const ByteView second = nextParcel(first);
    EXPECT_EQ(second.data(), body.data() + 12);
    EXPECT_FALSE(isAPH(second));
    EXPECT_EQ(parcelHeaderLength(second), 4u);
    EXPECT_EQ(constrainedParcelBody(second).size(), 1u);
    EXPECT_EQ(peekNextCookedParcelFlavor(second), 0);  // the last parcel has no successor
    EXPECT_TRUE(nextParcel(second).empty());
    EXPECT_EQ(remainingBytesAfterParcel(second), 0u);
}

TEST(ParcelAccessors, UnsoundParcelsReadAsEmptyAndEndLoops) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"one byte", {0x00}},
        {"short header cut", {0x00, 0x08, 0x00}},
        {"long header cut", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"zero length", {0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 0x04}},
        {"length inside the header", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}},
        {"length past the end", {0x00, 0x08, 0x00, 0x09, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(constrainedParcelBody(c.bytes).empty());
        EXPECT_TRUE(nextParcel(c.bytes).empty());
        EXPECT_EQ(remainingBytesAfterParcel(c.bytes), 0u);
        EXPECT_EQ(peekNextCookedParcelFlavor(c.bytes), 0);
        // parcelBodyReader reports failure on the same inputs.
        EXPECT_TRUE(parcelBodyReader(c.bytes).failed());
    }
}

TEST(WalkParcels, SoundBodies) {
    struct Case {
        const char* name;
        Bytes body;
        std::vector<uint16_t> flavors;
    };
    const Case cases[] = {
        {"one empty parcel", {0x00, 0x0C, 0x00, 0x04}, {flavor::PCLENDREQUEST}},
        {"one parcel ending exactly at the end", {0x00, 0x08, 0x00, 0x06, 0xAA, 0xBB}, {flavor::PCLSUCCESS}},
        {"long then short",
         {0x80, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x0B, 0x00, 0x04},
         {flavor::PCLRECORD, flavor::PCLENDSTATEMENT}},
        {"three parcels", {0x00, 0x08, 0x00, 0x04, 0x00, 0x31, 0x00, 0x05, 0x7F, 0x00, 0x0C, 0x00, 0x04},
         {flavor::PCLSUCCESS, flavor::PCLERROR, flavor::PCLENDREQUEST}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each view runs from its parcel's header to the end of the body; parcelLength moves the
        // offset on to the next.
        const ParcelWalk walk = walkParcels(c.body);
        EXPECT_EQ(walk.fault, "");
        ASSERT_EQ(walk.parcels.size(), c.flavors.size());
        size_t offset = 0;
        for (size_t i = 0; i < walk.parcels.size(); ++i) {
            // Each entry is a view from its parcel's header to the end of the body.
            EXPECT_EQ(walk.parcels[i].data(), c.body.data() + offset);
            EXPECT_EQ(walk.parcels[i].size(), c.body.size() - offset);
            EXPECT_EQ(cookedParcelFlavor(walk.parcels[i]), c.flavors[i]);
            offset += parcelLength(walk.parcels[i]);
        }
        // For a list, peekCookedParcelFlavor gives the first parcel's flavor.
        EXPECT_EQ(peekCookedParcelFlavor(walk.parcels), c.flavors.front());
    }
}

TEST(WalkParcels, MalformedBodiesAreRefused) {
    struct Case {
        const char* name;
        Bytes body;
        const char* fault;
        size_t parcelsBefore;
    };
    // The fault gives the problem, the bytes left and the bad parcel's offset within the whole
    // body; parcels before it stay in the list, and a 32-bit length prints unsigned.
    const Case cases[] = {
        {"empty body", {}, "the message body holds no parcel", 0},
        {"flavor cut short", {0x00}, "parcel header cut short: 1 bytes left at byte offset 0 of 1", 0},
        {"short length cut short", {0x00, 0x08, 0x00}, "parcel header cut short: 3 bytes left at byte offset 0 of 3", 0},
        {"long header cut short", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x10},
         "parcel header cut short: 7 bytes left at byte offset 0 of 7", 0},
        {"zero length", {0x00, 0x08, 0x00, 0x00}, "parcel length 0 is less than its 4-byte header at byte offset 0 of 4", 0},
        {"long zero length", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         "parcel length 0 is less than its 8-byte header at byte offset 0 of 8", 0},
        {"long length below its header", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04},
         "parcel length 4 is less than its 8-byte header at byte offset 0 of 8", 0},
        {"length past the end", {0x00, 0x08, 0x00, 0x06, 0x01}, "parcel length 6 runs past the 5 bytes left at byte offset 0 of 5",
         0},
        {"long length past the end", {0x80, 0x08, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
         "parcel length 4294967295 runs past the 8 bytes left at byte offset 0 of 8", 0},
        {"second parcel cut short", {0x00, 0x08, 0x00, 0x04, 0x00, 0x0C},
         "parcel header cut short: 2 bytes left at byte offset 4 of 6", 1},
        {"second parcel zero length", {0x00, 0x08, 0x00, 0x04, 0x00, 0x0C, 0x00, 0x00},
         "parcel length 0 is less than its 4-byte header at byte offset 4 of 8", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParcelWalk walk = walkParcels(c.body);
        EXPECT_EQ(walk.fault, c.fault);
        EXPECT_EQ(walk.parcels.size(), c.parcelsBefore);
    }
}

TEST(WalkParcels, StopsAfterTheParcelsAsked) {
    const Bytes body{0x00, 0x08, 0x00, 0x04, 0x00, 0x0C, 0x00, 0x00};  // the second is malformed
    // The limit stops the walk before the malformed second parcel is read, so no fault is
    // reported.
    const ParcelWalk walk = walkParcels(body, 1);
    EXPECT_EQ(walk.fault, "");
    EXPECT_EQ(walk.parcels.size(), 1u);
}

TEST(GetParcelHeaders, MalformedChainIsADriverError) {
    zembricaConnection con{ConParams()};
    const Bytes body{0x00, 0x08, 0x00, 0x04, 0x00, 0x0C, 0x00, 0x00};
    // The walk fault becomes a driver error tagged with version and session and prefixed Malformed
    // message body.
    const Result<ParcelList> parcels = getParcelHeadersFromCurrent(con, body);
    ASSERT_FALSE(parcels.ok());
    EXPECT_THAT(parcels.error().text(),
                ::testing::StartsWith("[Version "));
    EXPECT_THAT(parcels.error().text(),
                ::testing::HasSubstr("[Session 0] [Zembrica SQL Driver] Malformed message body: parcel length 0 is "
                                     "less than its 4-byte header at byte offset 4 of 8"));

    // Reading from a message first checks that the 52-byte header is present.
    const Result<ParcelList> tooShort = getParcelHeadersFromMessage(con, Bytes(51, 0));
    ASSERT_FALSE(tooShort.ok());
    EXPECT_THAT(tooShort.error().text(), ::testing::HasSubstr("message of 51 bytes is shorter than its header"));
}

TEST(GetParcelHeaders, MessageBodyStartsAfterTheHeader) {
    zembricaConnection con{ConParams()};
    // The 0xFF header bytes would read as a long-header flavor if parcels were taken from offset
    // 0.
    Bytes message(52, 0xFF);  // header bytes are not parcels and must not be read as such
    const Bytes parcel = makeParcel(flavor::PCLSUCCESS, {Bytes{1, 2}});
    message.insert(message.end(), parcel.begin(), parcel.end());
    const Result<ParcelList> parcels = getParcelHeadersFromMessage(con, message);
    ASSERT_TRUE(parcels.ok()) << parcels.error().text();
    ASSERT_EQ(parcels.value().size(), 1u);
    EXPECT_EQ(parcels.value()[0].data(), message.data() + 52);
}

TEST(MalformedParcelError, NamesTheParcel) {
    zembricaConnection con{ConParams()};
    const Bytes parcel{0x00, 0x08, 0x00, 0x05, 0x01};
    // The error names the flavor by name and number and gives the parcel view's size in bytes.
    EXPECT_THAT(makeMalformedParcelError(con, parcel).text(),
                ::testing::HasSubstr("[Zembrica SQL Driver] Malformed parcel PCLSUCCESS 8 of 5 bytes"));
}

}  // namespace
}  // namespace zembrica
