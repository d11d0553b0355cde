/*
 * Tests the fixed name tables: nameOf returns the name stored at an index, or "unknown" for an
 * empty slot or an index beyond the table, up to UINT64_MAX. Counts of non-empty slots pin the
 * lists' layout, and the flavor constants, message kind and class helpers, and flavorName are
 * checked against the same names.
 */
#include "zembricasql/errors/names.h"

#include <gtest/gtest.h>

namespace zembrica {
namespace {

TEST(NameOf, EmptySlotsAndIndexesOutsideTheTableAreUnknown) {
    struct Case {
        const char* name;
        NameTable table;
        uint64_t index;
        std::string_view expected;
    };
    const Case cases[] = {
        {"flavor in table", FLAVOR, 8, "PCLSUCCESS"},
        {"last flavor", FLAVOR, 215, "PCLINLINELOBRESPONSE"},
        {"empty flavor slot", FLAVOR, 95, "unknown"},
        {"flavor slot 0", FLAVOR, 0, "unknown"},
        {"flavor past the table", FLAVOR, 216, "unknown"},
        {"flavor far outside", FLAVOR, 300, "unknown"},
        {"huge index", FLAVOR, UINT64_MAX, "unknown"},
        {"activity with a trailing blank", ACTIVITY, 234, "Grant Map "},
        {"last activity", ACTIVITY, 250, "Execute Function"},
        {"empty activity slot", ACTIVITY, 203, "unknown"},
        {"layout", LAYOUT_TYPE, 5, "StructContent"},
        {"content", CONTENT_TYPE, 8, "ParamValue"},
        {"content past the table", CONTENT_TYPE, 9, "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nameOf(c.table, c.index), c.expected) << c.name;
    }
}

TEST(NameOf, TablesHoldTheirNamedSlots) {
    // Counts the slots whose name is not empty.
    auto named = [](NameTable table) {
        size_t count = 0;
        for (std::string_view name : table) {
            count += name.empty() ? 0 : 1;
        }
        return count;
    };
    // Guards against a slot dropped or misplaced when the lists are edited.
    EXPECT_EQ(named(FLAVOR), 197u);
    EXPECT_EQ(named(ACTIVITY), 238u);
    // Empty slots among the flavors, including gaps at 187 and 188 between the two named slots
    // checked below.
    for (uint64_t empty : {91, 99, 123, 124, 181, 185, 187, 188}) {
        EXPECT_EQ(nameOf(FLAVOR, empty), "unknown") << empty;
    }
    EXPECT_EQ(nameOf(FLAVOR, 186), "PCLAUTHINFOEON");
    EXPECT_EQ(nameOf(FLAVOR, 189), "PCLCLIENTATTRIBUTES");
}

TEST(FlavorConstants, MatchTheNameTable) {
    EXPECT_EQ(flavor::PCLSTMTSTATUS, 205);
    EXPECT_EQ(nameOf(FLAVOR, flavor::PCLSTMTSTATUS), "PCLSTMTSTATUS");
    // Each flavor constant must index its own name in FLAVOR.
    EXPECT_EQ(nameOf(FLAVOR, flavor::PCLHUTIDxRsp), "PCLHUTIDxRsp");
}

TEST(MessageNames, KindsAndClasses) {
    EXPECT_EQ(MessageKind(message_kind::Start), "Start");
    EXPECT_EQ(MessageKind(message_kind::MessageReceived), "MessageReceived");
    // 0 and 16 lie outside the message kinds and read as unknown.
    EXPECT_EQ(MessageKind(0), "unknown");
    EXPECT_EQ(MessageKind(16), "unknown");
    EXPECT_EQ(MessageClass(message_class::Response), "Response");
    EXPECT_EQ(MessageClass(3), "unknown");
}

TEST(FlavorName, IgnoresTheLongHeaderBit) {
    // The 0x8000 bit is dropped before the lookup; 0x8000 alone leaves index 0, which is unknown.
    EXPECT_EQ(flavorName(0x8000 | flavor::PCLRECORD), "PCLRECORD");
    EXPECT_EQ(flavorName(0x8000), "unknown");
}

}  // namespace
}  // namespace zembrica
