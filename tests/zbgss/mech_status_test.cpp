/*
 * Tests three pieces of status and mechanism bookkeeping: composing display-status text from this
 * mechanism's text and a chosen mechanism's text, building the shared indicate-mechanisms OID set
 * from usable mechanisms only once, and mapping whole status values to fixed strings. The first
 * test drives gssp_dual_mech_display_status through chosenDisplay, which answers with the text and
 * major held in two globals that each case sets. The second test installs fake indicate-mechanisms
 * operations in a FakeMechTable and counts their calls in g_calls. It saves the global
 * pIndicateMechsOidSet before the test and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_fixture.h"
#include "zbgss/status_texts.h"

namespace {

using zbgss_test::FakeMechTable;
using zbgss_test::textOf;

// What the chosen mechanism's display operation answers in each test.
std::string g_chosenText;
// Major status that chosenDisplay returns; the chosen_failed case sets it nonzero, and the message
// then falls back to this mechanism's text alone.
OM_uint32 g_chosenMajor = 0;

// Answers with an empty buffer when g_chosenText is empty. Otherwise it answers with a copy made
// by gssp_duplicate_buffer, so the caller's gssp_release_buffer has storage of its own to free.
OM_uint32 chosenDisplay(OM_uint32* minor, OM_uint32, int, zbgss_OID, OM_uint32*, zbgss_buffer_t out) {
    *minor = 0;
    out->length = 0;
    out->value = nullptr;
    if (!g_chosenText.empty()) {
        const zbgss_buffer_desc source = {g_chosenText.size(), g_chosenText.data()};
        gssp_duplicate_buffer(nullptr, &source, out);
    }
    return g_chosenMajor;
}

// In these cases "?" means this mechanism has no text, and "Unknown Code" or "?" means the chosen
// one has none. With both texts the result is this text, ": ", the chosen text and a NUL: 18 + 2 +
// 12 + 1 = 33 bytes. With only this text it is 18 + 1 = 19. The chosen text alone carries no NUL.
// With neither text, both major and minor are ZBGSS_S_BAD_STATUS and the message is empty.
TEST(DualMechStatus, ComposesOrFallsBack) {
    const struct {
        const char* name;
        const char* this_text;
        std::string chosen;
        OM_uint32 chosen_major;
        OM_uint32 major;
        std::string message;  // the NUL counts when this mechanism's text leads
    } cases[] = {
        {"both_texts", "Negotiation failed", "Bad password", 0, 0, std::string("Negotiation failed: Bad password\0", 33)},
        {"chosen_unknown", "Negotiation failed", "Unknown Code", 0, 0, std::string("Negotiation failed\0", 19)},
        {"chosen_failed", "Negotiation failed", "Bad password", ZBGSS_S_FAILURE, 0, std::string("Negotiation failed\0", 19)},
        {"this_unknown", "?", "Bad password", 0, 0, "Bad password"},
        {"neither", "?", "Unknown Code", 0, ZBGSS_S_BAD_STATUS, ""},
        {"neither_question_mark", "?", "?", 0, ZBGSS_S_BAD_STATUS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_chosenText = c.chosen;
        g_chosenMajor = c.chosen_major;
        zbgss_buffer_desc message{};
        // The minor starts at 99, so the check below proves that the call also writes it when it
        // succeeds.
        OM_uint32 minor = 99;
        OM_uint32 context = 0;
        EXPECT_EQ(gssp_dual_mech_display_status(&minor, 0xe3000400, 2, nullptr, &context, &message, chosenDisplay,
                                                ": ", c.this_text),
                  c.major);
        EXPECT_EQ(minor, c.major == 0 ? 0u : ZBGSS_S_BAD_STATUS);
        EXPECT_EQ(textOf(message), c.message);
        gssp_release_buffer(nullptr, &message);
    }
    OM_uint32 minor = 0;
    // With null context, message and display pointers, the call answers an inaccessible write with
    // ZBGSS_MINOR_BAD_ARGUMENT.
    EXPECT_EQ(gssp_dual_mech_display_status(&minor, 0, 2, nullptr, nullptr, nullptr, nullptr, ": ", "x"),
              ZBGSS_S_CALL_INACCESSIBLE_WRITE);
    EXPECT_EQ(minor, ZBGSS_MINOR_BAD_ARGUMENT);
}

// Indicate-mechanisms operations of fake mechanisms: each answers its own OID plus one
// that no mechanism has.
OM_uint32 indicateOwn(OM_uint32* minor, zbgss_OID_set* set, int mech) {
    *minor = 0;
    gssp_create_empty_oid_set(nullptr, set);
    gssp_add_oid_set_member(nullptr, &pMechInfo[mech].MechOid, set);
    uint8_t stranger[] = {0x2A, 0x7F};
    const zbgss_OID_desc other = {2, stranger};
    gssp_add_oid_set_member(nullptr, &other, set);
    return 0;
}
int g_calls = 0;
// The comma operator counts the call and then returns what indicateOwn returns.
OM_uint32 indicateZero(OM_uint32* minor, zbgss_OID_set* set) { return ++g_calls, indicateOwn(minor, set, 0); }
OM_uint32 indicateTwo(OM_uint32* minor, zbgss_OID_set* set) { return ++g_calls, indicateOwn(minor, set, 2); }
OM_uint32 indicateFails(OM_uint32* minor, zbgss_OID_set*) { return ++g_calls, *minor = 0, ZBGSS_S_FAILURE; }

// Mechanisms A and B share one indicate operation, C has its own, and D is not usable. The test
// expects two calls, because the shared operation answers only once and D is never asked. The
// resulting set holds exactly the OIDs of A and C, so the stranger OID that each operation adds is
// dropped.
TEST(IndicateMechs, CollectsUsableMechanismsOnce) {
    FakeMechTable table({FakeMechTable::mech("A", "1.2.3.1"), FakeMechTable::mech("B", "1.2.3.2"),
                         FakeMechTable::mech("C", "1.2.3.3"), FakeMechTable::mech("D", "1.2.3.4", false)});
    table.info(0).MechFtnTable.ftn_gssp_indicate_mechs = indicateZero;
    table.info(1).MechFtnTable.ftn_gssp_indicate_mechs = indicateZero;  // shares A's table
    table.info(2).MechFtnTable.ftn_gssp_indicate_mechs = indicateTwo;
    table.info(3).MechFtnTable.ftn_gssp_indicate_mechs = indicateFails;  // unusable: never asked

    // Clearing the global set makes init build it anew. The saved set is put back at the end, so
    // later tests see the set they had before.
    zbgss_OID_set saved = pIndicateMechsOidSet;
    pIndicateMechsOidSet = nullptr;
    g_calls = 0;
    ASSERT_EQ(zbgss_INT_indicate_mechs_init(nullptr), 0u);
    EXPECT_EQ(g_calls, 2);
    ASSERT_NE(pIndicateMechsOidSet, nullptr);
    ASSERT_EQ(pIndicateMechsOidSet->count, 2u);
    int present = 0;
    gssp_test_oid_set_member(nullptr, table.oid(0), pIndicateMechsOidSet, &present);
    EXPECT_EQ(present, 1);
    gssp_test_oid_set_member(nullptr, table.oid(2), pIndicateMechsOidSet, &present);
    EXPECT_EQ(present, 1);
    // Built once: a second call changes nothing.
    ASSERT_EQ(zbgss_INT_indicate_mechs_init(nullptr), 0u);
    EXPECT_EQ(g_calls, 2);
    gssp_release_oid_set(nullptr, &pIndicateMechsOidSet);
    pIndicateMechsOidSet = saved;
}

// The text depends on the whole 32-bit value. A listed warning in its error form, an unlisted
// number and a value from the other library's table all give "?". loadzbgsserrtostr keeps its own
// separate table, in which 0 is not listed.
TEST(StatusTexts, WholeValueDecides) {
    EXPECT_STREQ(zbgsserrtostr(0x21000064), "Successful");
    EXPECT_STREQ(zbgsserrtostr(0xe1000093), "The ZBGSS Library was not ready");
    EXPECT_STREQ(zbgsserrtostr(0xa100012b), "This mechanism has failed to initialize properly and will be disabled.");
    // The error form of a listed warning, a number without text, and other components.
    EXPECT_STREQ(zbgsserrtostr(0xe100012b), "?");
    EXPECT_STREQ(zbgsserrtostr(0xe1000080), "?");
    EXPECT_STREQ(zbgsserrtostr(0x20000001), "?");
    EXPECT_STREQ(loadzbgsserrtostr(0x20000001), "The function call (from the loadzbgss library) was successful.");
    EXPECT_STREQ(loadzbgsserrtostr(0x21000064), "?");
    EXPECT_STREQ(loadzbgsserrtostr(0), "?");
}

}  // namespace
