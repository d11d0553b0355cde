// The token header: its two layouts byte for byte, the check of received headers and the
// sequence check of protection tokens.
#include <gtest/gtest.h>

#include <vector>

#include "mech/zbat/zbat.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Copies all 16 bytes of a built header, the size both layouts share here.
Bytes bytesOf(const Zb2TokenHdr& h) { return Bytes(h.bytes, h.bytes + 16); }

}  // namespace

// Each row's fields are built into a header and compared byte for byte. Across the rows, bytes 0
// to 3 hold version, type, ByteVar and side, and bytes 4 to 7 hold the big-endian length. For
// version 3 with type 7 or 8, byte 2 holds the flags with 0x80 added for the acceptor (flags 0x04
// from side 1 give 0x84), byte 3 holds the QOP and bytes 8 to 15 the sequence number.
TEST(ZbatHeader, LayoutsByteForByte) {
    struct Row {
        const char* name;
        uint8_t version, type, byteVar, side;
        uint32_t caps;
        uint8_t flags;
        uint32_t qop, length;
        uint64_t seq;
        Bytes expected;  // written out from the layout tables
    };
    // In the version 1 layout the capabilities reach bytes 8 to 11 only in the ByteVar 1 rows, and
    // the flags go to byte 12. QOP and sequence number are not stored, as the legacy rows and the
    // last row show.
    const Row rows[] = {
        {"first token", 1, 1, 1, 0, 0x15, 0, 0, 0x51, 0, {1, 1, 1, 0, 0, 0, 0, 0x51, 0, 0, 0, 0x15, 0, 0, 0, 0}},
        {"acceptor answer", 3, 2, 1, 1, 0x15, 0, 0, 0x248, 0, {3, 2, 1, 1, 0, 0, 2, 0x48, 0, 0, 0, 0x15, 0, 0, 0, 0}},
        {"key message carries no capabilities", 3, 1, 2, 0, 0x15, 0, 0, 0x100, 0,
         {3, 1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"legacy wrap", 1, 3, 2, 0, 0x00, 0x04, 3, 46, 7, {1, 3, 2, 0, 0, 0, 0, 46, 0, 0, 0, 0, 4, 0, 0, 0}},
        {"legacy integrity from the acceptor", 1, 4, 2, 1, 0x04, 0, 0, 20, 0,
         {1, 4, 2, 1, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"V3 wrap from the acceptor", 3, 7, 2, 1, 0x15, 0x04, 2, 0x01020304, 0x1122334455667788ull,
         {3, 7, 0x84, 2, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {"V3 integrity from the initiator", 3, 8, 2, 0, 0x01, 0, 0, 20, 1,
         {3, 8, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"wrap type without capability 0x01 stays V1", 1, 7, 2, 0, 0x10, 0x04, 1, 9, 5,
         {1, 7, 2, 0, 0, 0, 0, 9, 0, 0, 0, 0, 4, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Zb2TokenHdr h{};
        ZB2_INT_BuildTokenHdr(row.version, row.type, row.byteVar, row.side, row.caps, row.flags, row.qop, row.length,
                              row.seq, &h);
        EXPECT_EQ(bytesOf(h), row.expected);
        EXPECT_EQ(ZB2_INT_GetMsgLength(&h), row.length);
        // Only the last row is skipped: a version 1 header with type 7, whose flags the accessors
        // would look for in the V3 place.
        if (row.version == 3 || row.type < 7) {  // the accessors read types 7 and 8 as V3
            EXPECT_EQ(ZB2_INT_GetFlags(&h) & ZBAT_FLAG_CONF, row.flags & ZBAT_FLAG_CONF);
        }
    }
    Zb2TokenHdr v3{};
    // A sequence number with its high 32 bits set checks that all 64 bits survive, together with
    // the QOP in byte 3 and the acceptor bit.
    ZB2_INT_BuildTokenHdr(3, 7, 0, 1, 1, 0, 3, 0, 0xFFFFFFFF00000001ull, &v3);
    EXPECT_EQ(ZB2_INT_GetSequenceNumber(&v3), 0xFFFFFFFF00000001ull);
    EXPECT_EQ(ZB2_INT_GetQOP(&v3), 3u);
    EXPECT_TRUE(ZB2_INT_FromAcceptor(&v3));
    // Setting the length afterwards must overwrite bytes 4 to 7 in big-endian order and nothing
    // else read here.
    ZB2_INT_SetMsgLength(0xA0B0C0D0, &v3);
    EXPECT_EQ(Bytes(v3.bytes + 4, v3.bytes + 8), (Bytes{0xA0, 0xB0, 0xC0, 0xD0}));
}

// Accepted rows must be copied unchanged into the header. The refused ones cover version 2,
// message types 0 and 6, type 7 under version 1, ByteVar outside 1 and 2, a side above 1, and
// types 3 and 4 with any of bytes 8 to 11 nonzero.
TEST(ZbatHeader, ReceivedHeaderCheck) {
    struct Row {
        const char* name;
        Bytes header;
        bool accepted;
    };
    const Row rows[] = {
        {"token 1", {1, 1, 1, 0, 0, 0, 0, 0x40, 0, 0, 0, 0x15, 0, 0, 0, 0}, true},
        {"msgType 1 with version 3 and capabilities", {3, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x15, 0, 0, 0, 0}, true},
        {"V3 wrap", {3, 7, 0x84, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 9}, true},
        {"LDAP logon data", {1, 5, 2, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"version 2", {2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"msgType 6", {1, 6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"msgType 0", {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"msgType 7 with version 1", {1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"ByteVar 3", {1, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"ByteVar 0", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"ClientOrServer 2", {1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"msgType 4 with bytes 8-11 set", {1, 4, 2, 0, 0, 0, 0, 20, 0, 0, 1, 0, 0, 0, 0, 0}, false},
        {"msgType 3 with bytes 8-11 set", {1, 3, 2, 0, 0, 0, 0, 20, 1, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Zb2TokenHdr h{};
        const OM_uint32 result = ZB2_INT_ExtractHeader_f(row.header.data(), row.header.size(), &h);
        EXPECT_EQ(result, row.accepted ? ZBAT_INT_SUCCESS : ZBAT_INT_BAD_HEADER);
        if (row.accepted) {
            EXPECT_EQ(bytesOf(h), row.header);
        }
    }
    // Fewer than 16 bytes and a null pointer are both refused with the same bad-header result.
    Zb2TokenHdr h{};
    const Bytes shorter = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ZB2_INT_ExtractHeader_f(shorter.data(), shorter.size(), &h), ZBAT_INT_BAD_HEADER);
    EXPECT_EQ(ZB2_INT_ExtractHeader_f(nullptr, 16, &h), ZBAT_INT_BAD_HEADER);
}

// With expected 5: an equal value gives 0. One behind gives 0x02 whenever replay is on. Further
// behind gives 0x04 with replay alone and 0x0C once order is on. Four ahead gives 0x10 only with
// order. With both checks off nothing is reported.
TEST(ZbatHeader, SequenceCheck) {
    struct Row {
        uint64_t expected, received;
        bool replay, order;
        OM_uint32 bits;
    };
    const Row rows[] = {
        {5, 5, true, true, 0},      {5, 4, true, true, 0x02},  {5, 2, true, true, 0x0C},
        {5, 9, true, true, 0x10},   {5, 9, true, false, 0},    {5, 2, true, false, 0x04},
        {5, 4, true, false, 0x02},  {5, 4, false, true, 0},    {5, 2, false, true, 0x0C},
        {5, 9, false, true, 0x10},  {5, 2, false, false, 0},   {1, 0, true, true, 0x02},
        {UINT64_MAX, 0, true, true, 0x0C},
    };
    // The last two rows show the distance is not taken modulo 2^64. After expected 1, received 0
    // gives 0x02 like one behind. After UINT64_MAX, received 0 counts as far behind (0x0C) instead
    // of as the next value.
    for (const Row& row : rows) {
        EXPECT_EQ(ZB2_INT_CheckTokenSequence(row.expected, row.received, row.replay, row.order), row.bits)
            << "expected " << row.expected << " received " << row.received << " replay " << row.replay
            << " order " << row.order;
    }
}

// Each length is written big-endian, so cbPKeyLength 256 becomes 0, 0, 1, 0. The read-back checks
// the extreme value 0xFFFFFFFF and one version byte.
TEST(ZbatHeader, InitialMessageBlock) {
    ZbatInitMsg fields{};
    fields.MethodVersion = {17, 10, 14, 2};
    fields.cbPKeyLength = 256;
    fields.cbGKeyLength = 1;
    fields.cbPublicKey = 0x01020304;
    fields.fVerifyDHKey = 1;
    fields.cbParcelLength = 77;
    fields.cbEncryptedLogdata = 0xFFFFFFFF;
    uint8_t block[64];
    zbat_write_initmsg(fields, block);
    // Offsets within the block: version, then six big-endian lengths, then 36 zero bytes.
    const Bytes expected = {17, 10, 14, 2, 0, 0, 1, 0, 0, 0, 0, 1, 1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0, 77, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(block, block + 28), expected);
    EXPECT_EQ(Bytes(block + 28, block + 64), Bytes(36, 0));
    ZbatInitMsg back{};
    zbat_read_initmsg(block, &back);
    EXPECT_EQ(back.cbPublicKey, 0x01020304u);
    EXPECT_EQ(back.cbEncryptedLogdata, 0xFFFFFFFFu);
    EXPECT_EQ(back.MethodVersion.MaintenanceRelease, 14);
}
