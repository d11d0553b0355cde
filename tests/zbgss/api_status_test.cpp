// zbgss_display_status: the framework's texts of major and minor statuses (which need no
// configuration) and the route to a mechanism's own texts (which does).
#include <string>

#include <gtest/gtest.h>

#include "gss_test_support.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"

namespace {

using gss_test::inChild;

struct Shown {
    OM_uint32 major;
    OM_uint32 minor;
    std::string text;
};

Shown show(OM_uint32 status, int type, zbgss_OID mech = nullptr) {
    Shown shown{};
    OM_uint32 context = 99;
    zbgss_buffer_desc text{};
    shown.major = zbgss_display_status(&shown.minor, status, type, mech, &context, &text);
    shown.text = gss_test::textOf(text);
    gssp_release_buffer(nullptr, &text);
    return shown;
}

TEST(ApiStatus, FrameworkTexts) {
    struct Case {
        const char* name;
        OM_uint32 status;
        int type;
        const char* text;
    };
    const Case cases[] = {
        {"success", 0, ZBGSS_C_GSS_CODE, "Success"},
        {"failure, continue needed", ZBGSS_S_FAILURE | ZBGSS_S_CONTINUE_NEEDED, ZBGSS_C_GSS_CODE,
         "Failure/Continue needed"},
        {"routine and calling error", 0x01080000, ZBGSS_C_GSS_CODE, "No context/Inaccessible read"},
        {"calling error alone", ZBGSS_S_CALL_BAD_STRUCTURE, ZBGSS_C_GSS_CODE, "Bad structure"},
        {"routine error 19", 19u << 16, ZBGSS_C_GSS_CODE, "Continue"},
        {"routine error beyond the list", 20u << 16, ZBGSS_C_GSS_CODE, "Undefined routine error"},
        {"calling error beyond the list", 0x04000000, ZBGSS_C_GSS_CODE, "Undefined calling error"},
        {"other supplementary bits add nothing", ZBGSS_S_DUPLICATE_TOKEN, ZBGSS_C_GSS_CODE, "Success"},
        {"core minor", ZBGSS_MINOR_NOT_READY, ZBGSS_C_MECH_CODE, "The ZBGSS Library was not ready"},
        {"core minor without a text", 0xe1000fff, ZBGSS_C_MECH_CODE, "?"},
        {"system error", 0x21800002, ZBGSS_C_MECH_CODE, "System Error 2 (errno).\n"},
        {"algorithm layer minor", 0xe40000cf, ZBGSS_C_MECH_CODE, "The PRNG has not been seeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shown shown = show(c.status, c.type);
        EXPECT_EQ(shown.major, ZBGSS_S_COMPLETE);
        EXPECT_EQ(shown.minor, ZBGSS_MINOR_SUCCESS);
        EXPECT_EQ(shown.text, c.text);
    }
}

TEST(ApiStatus, RefusedRequests) {
    struct Case {
        const char* name;
        OM_uint32 status;
        int type;
        OM_uint32 major;
        OM_uint32 minor;
    };
    const Case cases[] = {
        {"status type 3", 0, 3, ZBGSS_S_BAD_STATUS, ZBGSS_MINOR_BAD_STATUS_TYPE},
        {"minor that is not the library's", 0x12345678, ZBGSS_C_MECH_CODE, ZBGSS_S_BAD_STATUS, 0xe1000086},
        // A mechanism's minor needs the configured mechanism to explain it.
        {"mechanism minor before configuration", 0xe3000190, ZBGSS_C_MECH_CODE, ZBGSS_S_FAILURE,
         ZBGSS_MINOR_NOT_READY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shown shown = show(c.status, c.type);
        EXPECT_EQ(shown.major, c.major);
        EXPECT_EQ(shown.minor, c.minor) << std::hex << shown.minor;
        EXPECT_EQ(shown.text, "");
    }
    OM_uint32 minor = 0;
    zbgss_buffer_desc text{};
    EXPECT_EQ(zbgss_display_status(&minor, 0, ZBGSS_C_GSS_CODE, nullptr, nullptr, &text),
              ZBGSS_S_CALL_INACCESSIBLE_WRITE);
    EXPECT_EQ(minor, ZBGSS_MINOR_NULL_MESSAGE_CONTEXT);
    OM_uint32 context = 0;
    EXPECT_EQ(zbgss_display_status(&minor, 0, ZBGSS_C_GSS_CODE, nullptr, &context, nullptr),
              ZBGSS_S_CALL_INACCESSIBLE_WRITE);
    EXPECT_EQ(minor, ZBGSS_MINOR_BAD_STATUS_BUFFER);
}

TEST(ApiStatus, MechanismMinorsAreExplainedByTheirMechanism) {
    inChild([] {
        gss_test::configureWithFakes();
        const Shown mechanism = show(0xe3000190, ZBGSS_C_MECH_CODE);
        EXPECT_EQ(mechanism.major, ZBGSS_S_COMPLETE);
        EXPECT_EQ(mechanism.text, "fake mechanism text");
        // With a mechanism named, a core minor of a mechanism that is not a foreign library's
        // still gets the framework's text.
        unsigned char zb2[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01, 0x01, 0x09};
        zbgss_OID_desc oid{sizeof zb2, zb2};
        const Shown core = show(ZBGSS_MINOR_NOT_READY, ZBGSS_C_MECH_CODE, &oid);
        EXPECT_EQ(core.text, "The ZBGSS Library was not ready");
        unsigned char unknown[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x09};
        zbgss_OID_desc unknownOid{sizeof unknown, unknown};
        const Shown refused = show(0xe3000190, ZBGSS_C_MECH_CODE, &unknownOid);
        EXPECT_EQ(refused.major, ZBGSS_S_BAD_MECH);
        EXPECT_EQ(refused.minor, ZBGSS_MINOR_DISPLAY_STATUS);
    });
}

}  // namespace
