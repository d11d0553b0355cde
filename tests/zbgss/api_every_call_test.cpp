// Every public call once before configuration and once after, against a mechanism whose
// table leaves the slot empty: the state check comes first where it applies, the calls the
// library never offers answer so in any state, and an empty slot is never called.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gss_test_support.h"
#include "zbgss/api.h"
#include "zbgss/init.h"

namespace {

using gss_test::fake;
using gss_test::inChild;

// Handles wrapping fake objects of the (fake) ZB2 mechanism, number 0.
struct Handles {
    PreHeader_t context{ZBGSS_PREHEADER_ID, 0, ZBGSS_STRUCT_CONTEXT, nullptr};
    PreHeader_t cred{ZBGSS_PREHEADER_ID, 0, ZBGSS_STRUCT_CRED, nullptr};
    PreHeader_t name{ZBGSS_PREHEADER_ID, 0, ZBGSS_STRUCT_NAME, nullptr};
    Handles() {
        context.pStructure = gss_test::newFakeObject(ZBGSS_STRUCT_CONTEXT);
        cred.pStructure = gss_test::newFakeObject(ZBGSS_STRUCT_CRED);
        name.pStructure = gss_test::newFakeObject(ZBGSS_STRUCT_NAME);
    }
};

enum class Kind {
    Slot,       // dispatched to a slot the fake leaves empty
    NotOffered  // never offered, in any state
};

struct Call {
    const char* name;
    Kind kind;
    std::function<OM_uint32(OM_uint32*, Handles&)> run;
};

std::vector<Call> calls() {
    static unsigned char bytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01, 0x01, 0x09};
    static zbgss_OID_desc zb2{sizeof bytes, bytes};
    static zbgss_buffer_desc buffer{3, const_cast<char*>("abc")};
    static zbgss_buffer_desc out{};
    static zbgss_OID_set set = nullptr;
    static OM_uint32 number = 0;
    static int flag = 0;
    static const char* text = nullptr;
    return {
        {"inquire_cred", Kind::Slot,
         [](OM_uint32* m, Handles& h) { return zbgss_inquire_cred(m, &h.cred, nullptr, nullptr, nullptr, nullptr); }},
        {"export_cred", Kind::Slot, [](OM_uint32* m, Handles& h) { return zbgss_export_cred(m, &h.cred, &out); }},
        {"import_cred_by_mech", Kind::Slot,
         [](OM_uint32* m, Handles&) {
             zbgss_cred_id_t cred = nullptr;
             return zbgss_import_cred_by_mech(m, &zb2, &buffer, &cred);
         }},
        {"store_cred", Kind::Slot,
         [](OM_uint32* m, Handles& h) { return zbgss_store_cred(m, &h.cred, 1, &zb2, 0, 0, &set, &flag); }},
        {"store_cred_into", Kind::Slot,
         [](OM_uint32* m, Handles& h) {
             return zbgss_store_cred_into(m, &h.cred, 1, &zb2, 0, 0, nullptr, &set, &flag);
         }},
        {"ccache_name_by_mech", Kind::Slot,
         [](OM_uint32* m, Handles&) { return zbgss_ccache_name_by_mech(m, &zb2, "x", &text); }},
        {"export_sec_context", Kind::Slot,
         [](OM_uint32* m, Handles& h) {
             zbgss_ctx_id_t context = &h.context;
             return zbgss_export_sec_context(m, &context, &out);
         }},
        {"process_context_token", Kind::Slot,
         [](OM_uint32* m, Handles& h) { return zbgss_process_context_token(m, &h.context, &buffer); }},
        {"inquire_context", Kind::Slot,
         [](OM_uint32* m, Handles& h) {
             return zbgss_inquire_context(m, &h.context, nullptr, nullptr, &number, nullptr, nullptr, nullptr, nullptr);
         }},
        {"context_time", Kind::Slot, [](OM_uint32* m, Handles& h) { return zbgss_context_time(m, &h.context, &number); }},
        {"wrap_size_limit", Kind::Slot,
         [](OM_uint32* m, Handles& h) { return zbgss_wrap_size_limit(m, &h.context, 1, 0, 100, &number); }},
        {"verify_mic", Kind::Slot,
         [](OM_uint32* m, Handles& h) { return zbgss_verify_mic(m, &h.context, &buffer, &buffer, &number); }},
        {"qop_string_to_int", Kind::Slot,
         [](OM_uint32* m, Handles&) { return zbgss_qop_string_to_int(m, &zb2, &buffer, &number); }},
        {"qop_int_to_string", Kind::Slot,
         [](OM_uint32* m, Handles&) { return zbgss_qop_int_to_string(m, &zb2, 1, &out); }},
        {"add_cred", Kind::NotOffered,
         [](OM_uint32* m, Handles& h) {
             return zbgss_add_cred(m, &h.cred, nullptr, &zb2, 1, 0, 0, nullptr, nullptr, nullptr, nullptr);
         }},
        {"inquire_cred_by_mech", Kind::NotOffered,
         [](OM_uint32* m, Handles& h) {
             return zbgss_inquire_cred_by_mech(m, &h.cred, &zb2, nullptr, nullptr, nullptr, nullptr);
         }},
        {"import_sec_context", Kind::NotOffered,
         [](OM_uint32* m, Handles&) {
             zbgss_ctx_id_t context = nullptr;
             return zbgss_import_sec_context(m, &buffer, &context);
         }},
        {"create_empty_policy_set", Kind::NotOffered,
         [](OM_uint32* m, Handles&) {
             zbgss_policy_set_t policy = nullptr;
             return zbgss_create_empty_policy_set(m, &policy);
         }},
        {"inquire_qop_for_policy", Kind::NotOffered,
         [](OM_uint32* m, Handles&) { return zbgss_inquire_qop_for_policy(m, nullptr, &number); }},
        {"inquire_status_for_policy", Kind::NotOffered,
         [](OM_uint32* m, Handles&) { return zbgss_inquire_status_for_policy(m, nullptr, &number); }},
    };
}

TEST(ApiEveryCall, BeforeConfiguration) {
    inChild([] {
        Handles handles;
        for (const Call& call : calls()) {
            SCOPED_TRACE(call.name);
            OM_uint32 minor = 0;
            const OM_uint32 major = call.run(&minor, handles);
            if (call.kind == Kind::NotOffered) {
                EXPECT_EQ(major, ZBGSS_S_UNAVAILABLE);
                EXPECT_EQ(minor, ZBGSS_MINOR_NOT_AVAILABLE);
            } else {
                EXPECT_EQ(major, ZBGSS_S_FAILURE);
                EXPECT_EQ(minor, ZBGSS_MINOR_NOT_READY);
            }
        }
        EXPECT_EQ(fake().calls, 0);
    });
}

TEST(ApiEveryCall, EmptySlotsAfterConfiguration) {
    inChild([] {
        gss_test::configureWithFakes();
        Handles handles;
        for (const Call& call : calls()) {
            SCOPED_TRACE(call.name);
            OM_uint32 minor = 0;
            const OM_uint32 major = call.run(&minor, handles);
            EXPECT_EQ(major, ZBGSS_S_UNAVAILABLE);
            EXPECT_EQ(minor, call.kind == Kind::NotOffered ? ZBGSS_MINOR_NOT_AVAILABLE
                                                           : ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH)
                << std::hex << minor;
        }
        EXPECT_EQ(fake().calls, 0) << "no empty slot was called";
        // The handles were left as they were.
        EXPECT_EQ(handles.context.PreHeaderId, ZBGSS_PREHEADER_ID);
        EXPECT_EQ(handles.context.Mech, 0);
    });
}

}  // namespace
