// The public calls dispatching to a fake mechanism plugged in as ZB2 (table A) and JWT
// (table B): handles wrapped and unwrapped, checks that stop bad handles before any
// mechanism code runs, the trailer on a context's first token, and framework fallbacks.
// Each test runs in a child process that configures the library as the driver does.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gss_test_support.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

using gss_test::fake;
using gss_test::FakeObject;
using gss_test::inChild;
using gss_test::textOf;

// 1.3.6.1.4.1.32473.1.1.1.9 (ZB2) and 1.3.6.1.4.1.32473.2.4.302.1.4 (JWT), DER contents.
unsigned char kZb2Bytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01, 0x01, 0x09};
// These hold the contents octets only, without tag or length. kUnknown names no configured
// mechanism and drives the BAD_MECH paths.
unsigned char kJwtBytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x02, 0x04, 0x82, 0x2E, 0x01, 0x04};
unsigned char kUnknownBytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x09, 0x09};
// Each descriptor points into its array and takes its length from sizeof, so the arrays must
// outlive every use of the descriptors.
zbgss_OID_desc kZb2{sizeof kZb2Bytes, kZb2Bytes};
zbgss_OID_desc kJwt{sizeof kJwtBytes, kJwtBytes};
zbgss_OID_desc kUnknown{sizeof kUnknownBytes, kUnknownBytes};

// A buffer with a null value gives an empty vector without its length being read, which covers
// outputs that a call left untouched.
std::vector<uint8_t> bytesOf(const zbgss_buffer_desc& buffer) {
    const auto* p = static_cast<const uint8_t*>(buffer.value);
    return p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + buffer.length);
}

// Starts a context for the mechanism; returns the first token.
std::vector<uint8_t> firstToken(zbgss_ctx_id_t* context, zbgss_OID mech, OM_uint32* major = nullptr) {
    // The call passes no credential, no target name and no input token, so it is always an
    // initiator step, and a null mech asks for the default mechanism. Passing back a context that
    // is already set makes the call the next step of that context. The bytes are copied out before
    // the buffer is released.
    OM_uint32 minor = 0;
    zbgss_buffer_desc token{};
    const OM_uint32 result =
        zbgss_init_sec_context(&minor, nullptr, context, nullptr, mech, 0, 0, nullptr, nullptr, nullptr, &token,
                               nullptr, nullptr);
    if (major != nullptr) {
        *major = result;
    }
    std::vector<uint8_t> bytes = bytesOf(token);
    gssp_release_buffer(nullptr, &token);
    return bytes;
}

// A fake structure is recognised by its magic together with the kind it was made for; a null
// pointer never counts as one.
bool isFakeStructure(void* structure, int kind) {
    const auto* object = static_cast<const FakeObject*>(structure);
    return object != nullptr && object->magic == gss_test::kFakeMagic && object->kind == kind;
}

TEST(ApiDispatch, FirstZb2TokenCarriesTheTrailer) {
    inChild([] {
        gss_test::configureWithFakes();
        zbgss_ctx_id_t context = nullptr;
        OM_uint32 major = 0;
        // With no mechanism given, the default is chosen; the trailer's OID and Mech 0 show that
        // it is the ZB2 slot.
        const std::vector<uint8_t> token = firstToken(&context, nullptr, &major);
        EXPECT_EQ(major, ZBGSS_S_CONTINUE_NEEDED);
        // The mechanism's "TOK1", then the trailer for ZB2 with its legacy QOP OID
        // 0.0.2.128.4.4.4.0, worked out by hand from the trailer layout.
        std::vector<uint8_t> expected = {'T', 'O', 'K', '1', 0x06, 0x0c};
        expected.insert(expected.end(), kZb2Bytes, kZb2Bytes + sizeof kZb2Bytes);
        const std::vector<uint8_t> rest = {0x46, 0x08, 0x00, 0x02, 0x81, 0x00, 0x04, 0x04,
                                           0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x01};
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(token, expected);
        ASSERT_NE(context, nullptr);
        // The handle returned is the library's wrapper, marked by PreHeaderId and recording the
        // mechanism slot, not the mechanism's own structure.
        EXPECT_EQ(static_cast<PreHeader_t*>(context)->PreHeaderId, ZBGSS_PREHEADER_ID);
        EXPECT_EQ(static_cast<PreHeader_t*>(context)->Mech, 0);

        // The second step of the same context: no trailer.
        EXPECT_EQ(firstToken(&context, nullptr, &major), (std::vector<uint8_t>{'T', 'O', 'K', '2'}));
        EXPECT_EQ(major, ZBGSS_S_COMPLETE);
        // lastStructure is what the fake's slot received: its own context object, unwrapped from
        // the handle.
        EXPECT_TRUE(isFakeStructure(fake().lastStructure, ZBGSS_STRUCT_CONTEXT)) << "the slot got its own context";
    });
}

TEST(ApiDispatch, FirstTokenOfAMechanismWithoutQopOid) {
    inChild([] {
        gss_test::configureWithFakes();
        zbgss_ctx_id_t context = nullptr;
        const std::vector<uint8_t> token = firstToken(&context, &kJwt);
        // Here the length byte is 14, the size of kJwtBytes, and the fixed part after the OID
        // carries no QOP OID.
        std::vector<uint8_t> expected = {'T', 'O', 'K', '1', 0x06, 0x0e};
        expected.insert(expected.end(), kJwtBytes, kJwtBytes + sizeof kJwtBytes);
        const std::vector<uint8_t> fixed = {0x00, 0x00, 0x00, 0x00, 0x16, 0x01};  // L = 14 + 8
        expected.insert(expected.end(), fixed.begin(), fixed.end());
        EXPECT_EQ(token, expected);
        EXPECT_EQ(static_cast<PreHeader_t*>(context)->Mech, 7);
        // The comparison is by address: the dispatcher passes its own pMechInfo entry, so the
        // caller's copy of the OID never reaches the mechanism.
        EXPECT_EQ(fake().lastMech, &pMechInfo[7].MechOid) << "the slot gets the configured OID";
    });
}

TEST(ApiDispatch, FailedFirstStepAddsNoTrailerAndKeepsTheMechanismsStatus) {
    inChild([] {
        gss_test::configureWithFakes();
        fake().failMajor = ZBGSS_S_DEFECTIVE_CREDENTIAL;
        // The fake returns these codes from its next slot call, and the dispatcher passes both
        // back unchanged.
        fake().failMinor = 0xe30001f5;
        zbgss_ctx_id_t context = nullptr;
        OM_uint32 minor = 0;
        zbgss_buffer_desc token{};
        EXPECT_EQ(zbgss_init_sec_context(&minor, nullptr, &context, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                         &token, nullptr, nullptr),
                  ZBGSS_S_DEFECTIVE_CREDENTIAL);
        EXPECT_EQ(minor, 0xe30001f5u);
        // Neither a token nor a handle is left behind: the trailer goes only on a successful step,
        // and no wrapper survives the mechanism's failure.
        EXPECT_EQ(token.length, 0u);
        EXPECT_EQ(context, nullptr);
    });
}

// Without an output token there is nowhere to put the trailer: the step fails with the
// trailer's status and the context it made is deleted rather than left without a token.
TEST(ApiDispatch, FirstStepWithoutOutputTokenDeletesTheContext) {
    inChild([] {
        gss_test::configureWithFakes();
        zbgss_ctx_id_t context = nullptr;
        OM_uint32 minor = 0;
        EXPECT_EQ(zbgss_init_sec_context(&minor, nullptr, &context, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr),
                  ZBGSS_S_CALL_INACCESSIBLE_READ);
        EXPECT_EQ(minor, ZBGSS_MINOR_NULL_BUFFER);
        EXPECT_EQ(context, nullptr);
        // liveObjects counts the fake objects not yet freed, so zero shows that the mechanism's
        // context was released and not just that the handle was cleared.
        EXPECT_EQ(fake().liveObjects, 0);
    });
}

TEST(ApiDispatch, MechanismChoiceErrors) {
    inChild([] {
        gss_test::configureWithFakes();
        OM_uint32 minor = 0;
        zbgss_ctx_id_t context = nullptr;
        zbgss_buffer_desc token{};
        // An OID not found among the configured mechanisms fails before any dispatch, with the
        // init call's own minor.
        EXPECT_EQ(zbgss_init_sec_context(&minor, nullptr, &context, nullptr, &kUnknown, 0, 0, nullptr, nullptr, nullptr,
                                         &token, nullptr, nullptr),
                  ZBGSS_S_BAD_MECH);
        EXPECT_EQ(minor, ZBGSS_MINOR_INIT_SEC_CONTEXT);
        // A null context pointer is both a calling error and an absent context, so both bits are
        // reported together.
        EXPECT_EQ(zbgss_init_sec_context(&minor, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                         &token, nullptr, nullptr),
                  ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT);
        EXPECT_EQ(minor, ZBGSS_MINOR_INIT_SEC_CONTEXT);

        // acquire_cred takes one desired mechanism at most, and only a usable one.
        zbgss_OID_set two = nullptr;
        gssp_create_empty_oid_set(nullptr, &two);
        gssp_add_oid_set_member(nullptr, &kZb2, &two);
        gssp_add_oid_set_member(nullptr, &kJwt, &two);
        zbgss_cred_id_t cred = nullptr;
        // Two mechanisms are refused even though both are known, and with a minor of their own. A
        // single unknown mechanism gets the general acquire minor instead.
        EXPECT_EQ(zbgss_acquire_cred(&minor, nullptr, 0, two, 1, &cred, nullptr, nullptr), ZBGSS_S_BAD_MECH);
        EXPECT_EQ(minor, ZBGSS_MINOR_ACQUIRE_ONE_MECH);
        gssp_release_oid_set(nullptr, &two);
        zbgss_OID_set unknown = nullptr;
        gssp_create_empty_oid_set(nullptr, &unknown);
        gssp_add_oid_set_member(nullptr, &kUnknown, &unknown);
        EXPECT_EQ(zbgss_acquire_cred(&minor, nullptr, 0, unknown, 1, &cred, nullptr, nullptr), ZBGSS_S_BAD_MECH);
        EXPECT_EQ(minor, ZBGSS_MINOR_ACQUIRE_CRED);
        gssp_release_oid_set(nullptr, &unknown);
        // calls counts every entry into a fake slot, so zero proves that each check above ran
        // before dispatch.
        EXPECT_EQ(fake().calls, 0) << "no mechanism code ran";
    });
}

// Every call that takes a handle refuses a bad one with that kind's minor before any
// mechanism code runs.
TEST(ApiDispatch, BadHandlesAreRefused) {
    inChild([] {
        gss_test::configureWithFakes();
        // wrongMagic carries a wrong PreHeaderId. The other headers have the right one but either
        // a refused slot (2 or 99) or a name or credential type where a context is expected. All
        // five point at one fake object.
        PreHeader_t wrongMagic{0x12345678, 0, ZBGSS_STRUCT_CONTEXT, gss_test::newFakeObject(ZBGSS_STRUCT_CONTEXT)};
        PreHeader_t unusableMech{ZBGSS_PREHEADER_ID, 2, ZBGSS_STRUCT_CONTEXT, wrongMagic.pStructure};
        PreHeader_t outOfRange{ZBGSS_PREHEADER_ID, 99, ZBGSS_STRUCT_CONTEXT, wrongMagic.pStructure};
        PreHeader_t aName{ZBGSS_PREHEADER_ID, 0, ZBGSS_STRUCT_NAME, wrongMagic.pStructure};
        PreHeader_t aCred{ZBGSS_PREHEADER_ID, 0, ZBGSS_STRUCT_CRED, wrongMagic.pStructure};
        struct Handle {
            const char* name;
            PreHeader_t* handle;
        };
        const Handle badContexts[] = {{"wrong magic", &wrongMagic},
                                      {"unusable mechanism", &unusableMech},
                                      {"mechanism out of range", &outOfRange},
                                      {"a name", &aName},
                                      {"a credential", &aCred}};
        for (const Handle& bad : badContexts) {
            SCOPED_TRACE(bad.name);
            OM_uint32 minor = 0;
            // The cast only lets the literal fit the buffer's value pointer; out is shared by
            // every call in the loop.
            zbgss_buffer_desc in{3, const_cast<char*>("abc")};
            zbgss_buffer_desc out{};
            EXPECT_EQ(zbgss_wrap(&minor, bad.handle, 1, 0, &in, nullptr, &out), ZBGSS_S_FAILURE);
            EXPECT_EQ(minor, ZBGSS_MINOR_BAD_CONTEXT_PREHEADER);
            EXPECT_EQ(zbgss_unwrap(&minor, bad.handle, &in, &out, nullptr, nullptr), ZBGSS_S_FAILURE);
            EXPECT_EQ(minor, ZBGSS_MINOR_BAD_CONTEXT_PREHEADER);
            // delete takes the handle by pointer so that it can clear it, and a refused handle
            // must keep the caller's value.
            zbgss_ctx_id_t context = bad.handle;
            EXPECT_EQ(zbgss_delete_sec_context(&minor, &context, nullptr), ZBGSS_S_FAILURE);
            EXPECT_EQ(minor, ZBGSS_MINOR_BAD_CONTEXT_PREHEADER);
            EXPECT_EQ(context, bad.handle) << "a refused handle is left alone";
            EXPECT_EQ(zbgss_init_sec_context(&minor, nullptr, &context, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                             nullptr, &out, nullptr, nullptr),
                      ZBGSS_S_FAILURE);
            EXPECT_EQ(minor, ZBGSS_MINOR_BAD_CONTEXT_PREHEADER);
            EXPECT_EQ(zbgss_inquire_properties_for_user(&minor, bad.handle, &out), ZBGSS_S_FAILURE);
            EXPECT_EQ(minor, ZBGSS_MINOR_BAD_CONTEXT_PREHEADER);
        }
        OM_uint32 minor = 0;
        zbgss_ctx_id_t context = nullptr;
        zbgss_buffer_desc out{};
        // The checks here are on the credential and the target name. A name header in the
        // credential place gives the credential minor, and a credential header in the name place
        // gives the name minor, so each argument's StructType is checked against its place.
        EXPECT_EQ(zbgss_init_sec_context(&minor, &aName, &context, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                         &out, nullptr, nullptr),
                  ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_BAD_CRED_PREHEADER);
        EXPECT_EQ(zbgss_init_sec_context(&minor, nullptr, &context, &aCred, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                         &out, nullptr, nullptr),
                  ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_BAD_NAME_PREHEADER);
        zbgss_cred_id_t cred = &wrongMagic;
        // Release calls check the same way: a wrong magic for a credential, and a credential
        // header passed as a name.
        EXPECT_EQ(zbgss_release_cred(&minor, &cred), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_BAD_CRED_PREHEADER);
        zbgss_name_t name = &aCred;
        EXPECT_EQ(zbgss_release_name(&minor, &name), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_BAD_NAME_PREHEADER);
        EXPECT_EQ(fake().calls, 0) << "no mechanism code ran";
        // The shared fake object is freed directly because no handle owns it.
        zbgss_free(wrongMagic.pStructure);
    });
}

// A credential made by one mechanism is never handed to another: the context calls refuse it
// before any mechanism code runs, on both sides.
TEST(ApiDispatch, CredentialOfAnotherMechanismIsRefused) {
    inChild([] {
        gss_test::configureWithFakes();
        OM_uint32 minor = 0;
        zbgss_OID_set jwtSet = nullptr;
        gssp_create_empty_oid_set(nullptr, &jwtSet);
        gssp_add_oid_set_member(nullptr, &kJwt, &jwtSet);
        zbgss_cred_id_t jwtCred = nullptr;
        zbgss_cred_id_t zb2Cred = nullptr;
        // A set holding JWT gives a JWT credential; a null set gives the default mechanism's
        // credential.
        ASSERT_EQ(zbgss_acquire_cred(&minor, nullptr, 0, jwtSet, 1, &jwtCred, nullptr, nullptr), ZBGSS_S_COMPLETE);
        ASSERT_EQ(zbgss_acquire_cred(&minor, nullptr, 0, nullptr, 1, &zb2Cred, nullptr, nullptr), ZBGSS_S_COMPLETE);
        gssp_release_oid_set(nullptr, &jwtSet);

        const int calls = fake().calls;
        zbgss_ctx_id_t context = nullptr;
        zbgss_buffer_desc out{};
        // The JWT credential is offered for ZB2. The refusal is reported as a bad structure with
        // no credential, and neither a handle nor a token is produced.
        EXPECT_EQ(zbgss_init_sec_context(&minor, jwtCred, &context, nullptr, &kZb2, 0, 0, nullptr, nullptr, nullptr,
                                         &out, nullptr, nullptr),
                  ZBGSS_S_CALL_BAD_STRUCTURE | ZBGSS_S_NO_CRED);
        EXPECT_EQ(minor, ZBGSS_MINOR_BAD_CRED_PREHEADER);
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(out.length, 0u);

        // The acceptor's credential must belong to the mechanism the first token names.
        zbgss_ctx_id_t client = nullptr;
        // The client's first step names JWT in its trailer, and it is the one fake call made since
        // calls was read.
        std::vector<uint8_t> token = firstToken(&client, &kJwt);
        const int callsAfterClient = fake().calls;
        zbgss_buffer_desc input{token.size(), token.data()};
        zbgss_ctx_id_t server = nullptr;
        // The trailer names JWT while the credential belongs to ZB2, so the call is refused
        // without reaching either mechanism.
        EXPECT_EQ(zbgss_accept_sec_context(&minor, &server, zb2Cred, &input, nullptr, nullptr, nullptr, &out, nullptr,
                                           nullptr, nullptr),
                  ZBGSS_S_CALL_BAD_STRUCTURE | ZBGSS_S_NO_CRED);
        EXPECT_EQ(minor, ZBGSS_MINOR_BAD_CRED_PREHEADER);
        EXPECT_EQ(server, nullptr);
        EXPECT_EQ(fake().calls, callsAfterClient) << "no mechanism code ran";
        EXPECT_EQ(callsAfterClient, calls + 1) << "only the client's own first step ran";

        // The mechanism's own credential is accepted.
        ASSERT_FALSE(ZBGSS_ERROR(zbgss_init_sec_context(&minor, jwtCred, &context, nullptr, &kJwt, 0, 0, nullptr,
                                                        nullptr, nullptr, &out, nullptr, nullptr)));
        EXPECT_EQ(fake().calls, callsAfterClient + 1);
        gssp_release_buffer(nullptr, &out);
        zbgss_delete_sec_context(&minor, &context, nullptr);
        zbgss_delete_sec_context(&minor, &client, nullptr);
        zbgss_release_cred(&minor, &jwtCred);
        zbgss_release_cred(&minor, &zb2Cred);
        // Zero live objects shows that every object the fake made has been released through the
        // handles.
        EXPECT_EQ(fake().liveObjects, 0);
    });
}

TEST(ApiDispatch, AbsentHandles) {
    inChild([] {
        gss_test::configureWithFakes();
        OM_uint32 minor = 0;
        zbgss_cred_id_t cred = nullptr;
        // Releasing a null handle, or passing no handle pointer at all, succeeds with a success
        // minor.
        EXPECT_EQ(zbgss_release_cred(&minor, &cred), ZBGSS_S_COMPLETE);
        EXPECT_EQ(minor, ZBGSS_MINOR_SUCCESS);
        EXPECT_EQ(zbgss_release_cred(&minor, nullptr), ZBGSS_S_COMPLETE);
        zbgss_name_t name = nullptr;
        EXPECT_EQ(zbgss_release_name(&minor, &name), ZBGSS_S_COMPLETE);
        zbgss_ctx_id_t context = nullptr;
        // The length of 5 with no value shows that delete clears the output token it is given even
        // when there is no context.
        zbgss_buffer_desc token{5, nullptr};
        EXPECT_EQ(zbgss_delete_sec_context(&minor, &context, &token), ZBGSS_S_COMPLETE);
        EXPECT_EQ(token.length, 0u);
        // The unary plus turns each captureless lambda into a plain function pointer, so the list
        // has a single element type.
        for (auto call : {+[](OM_uint32* m) { return zbgss_wrap(m, nullptr, 1, 0, nullptr, nullptr, nullptr); },
                          +[](OM_uint32* m) { return zbgss_context_time(m, nullptr, nullptr); },
                          +[](OM_uint32* m) {
                              return zbgss_inquire_context(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr);
                          }}) {
            // Unlike release and delete, calls that use a context treat a null one as a calling
            // error.
            EXPECT_EQ(call(&minor), ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT);
            EXPECT_EQ(minor, ZBGSS_MINOR_BAD_ARGUMENT);
        }
        // Export reports only the absent context, without the calling-error bit that the three
        // calls above add.
        EXPECT_EQ(zbgss_export_sec_context(&minor, &context, &token), ZBGSS_S_NO_CONTEXT);
        EXPECT_EQ(fake().calls, 0);
    });
}

TEST(ApiDispatch, CredentialLifecycle) {
    inChild([] {
        gss_test::configureWithFakes();
        OM_uint32 minor = 0;
        zbgss_buffer_desc text{5, const_cast<char*>("alice")};
        zbgss_name_t name = nullptr;
        // Before any mechanism is involved, the name is held by DefaultMech's slot.
        ASSERT_EQ(zbgss_import_name(&minor, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, &name), ZBGSS_S_COMPLETE);
        EXPECT_EQ(static_cast<PreHeader_t*>(name)->Mech, DefaultMech);

        zbgss_OID_set jwt = nullptr;
        gssp_create_empty_oid_set(nullptr, &jwt);
        gssp_add_oid_set_member(nullptr, &kJwt, &jwt);
        zbgss_cred_id_t cred = nullptr;
        // Acquiring for JWT moves the name to slot 7 and hands the fake the name's structure, as
        // the checks below show.
        ASSERT_EQ(zbgss_acquire_cred(&minor, name, 0, jwt, 1, &cred, nullptr, nullptr), ZBGSS_S_COMPLETE);
        gssp_release_oid_set(nullptr, &jwt);
        EXPECT_EQ(minor, 0x23000190u) << "the mechanism's minor comes back unchanged";
        EXPECT_EQ(static_cast<PreHeader_t*>(name)->Mech, 7) << "the name moved to the serving mechanism";
        EXPECT_EQ(fake().lastStructure, static_cast<PreHeader_t*>(name)->pStructure);
        ASSERT_NE(cred, nullptr);
        EXPECT_EQ(static_cast<PreHeader_t*>(cred)->StructType, ZBGSS_STRUCT_CRED);
        EXPECT_TRUE(isFakeStructure(static_cast<PreHeader_t*>(cred)->pStructure, ZBGSS_STRUCT_CRED));

        // A release the mechanism refuses leaves a usable handle behind.
        fake().failMajor = ZBGSS_S_FAILURE;
        fake().failMinor = 0xe30001f6;
        EXPECT_EQ(zbgss_release_cred(&minor, &cred), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, 0xe30001f6u);
        ASSERT_NE(cred, nullptr);
        // After a refused release the handle is still a whole wrapper in slot 7 and can be
        // released again.
        EXPECT_EQ(static_cast<PreHeader_t*>(cred)->PreHeaderId, ZBGSS_PREHEADER_ID);
        EXPECT_EQ(static_cast<PreHeader_t*>(cred)->Mech, 7);

        EXPECT_EQ(zbgss_release_cred(&minor, &cred), ZBGSS_S_COMPLETE);
        EXPECT_EQ(cred, nullptr);
        EXPECT_EQ(zbgss_release_name(&minor, &name), ZBGSS_S_COMPLETE);
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(fake().liveObjects, 0);
    });
}

TEST(ApiDispatch, ContextUseAndDeletion) {
    inChild([] {
        gss_test::configureWithFakes();
        zbgss_ctx_id_t context = nullptr;
        firstToken(&context, nullptr);
        OM_uint32 minor = 0;
        zbgss_buffer_desc message{5, const_cast<char*>("hello")};
        zbgss_buffer_desc out{};
        int confidential = 0;
        ASSERT_EQ(zbgss_wrap(&minor, context, 1, 0, &message, &confidential, &out), ZBGSS_S_COMPLETE);
        // The minor, the output text and the confidentiality flag all come from the fake's wrap
        // slot.
        EXPECT_EQ(minor, 0x23000191u);
        EXPECT_EQ(textOf(out), "wrapped");
        EXPECT_EQ(confidential, 1);
        EXPECT_TRUE(isFakeStructure(fake().lastStructure, ZBGSS_STRUCT_CONTEXT));
        gssp_release_buffer(nullptr, &out);

        // The JWT fake fills no get_mic slot.
        zbgss_ctx_id_t jwt = nullptr;
        firstToken(&jwt, &kJwt);
        const int calls = fake().calls;
        // The dispatcher finds the slot empty and answers UNAVAILABLE itself, so the call count
        // does not change.
        EXPECT_EQ(zbgss_get_mic(&minor, jwt, 0, &message, &out), ZBGSS_S_UNAVAILABLE);
        EXPECT_EQ(minor, ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH);
        EXPECT_EQ(fake().calls, calls);
        ASSERT_EQ(zbgss_get_mic(&minor, context, 0, &message, &out), ZBGSS_S_COMPLETE);
        gssp_release_buffer(nullptr, &out);

        // A refused delete keeps the handle; a later one clears it.
        fake().failMajor = ZBGSS_S_FAILURE;
        EXPECT_EQ(zbgss_delete_sec_context(&minor, &context, nullptr), ZBGSS_S_FAILURE);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(static_cast<PreHeader_t*>(context)->PreHeaderId, ZBGSS_PREHEADER_ID);
        EXPECT_EQ(zbgss_delete_sec_context(&minor, &context, nullptr), ZBGSS_S_COMPLETE);
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(zbgss_delete_sec_context(&minor, &jwt, nullptr), ZBGSS_S_COMPLETE);
        EXPECT_EQ(fake().liveObjects, 0);
    });
}

TEST(ApiDispatch, AcceptingSideReadsAndRemovesTheTrailer) {
    inChild([] {
        gss_test::configureWithFakes();
        zbgss_ctx_id_t client = nullptr;
        std::vector<uint8_t> token = firstToken(&client, nullptr);
        OM_uint32 minor = 0;

        std::vector<uint8_t> spoiled = token;
        // Only the trailer's last byte is spoiled on a copy, so the good token is kept for the
        // second accept.
        spoiled.back() = 2;  // trailer version
        zbgss_buffer_desc bad{spoiled.size(), spoiled.data()};
        zbgss_ctx_id_t server = nullptr;
        zbgss_buffer_desc out{};
        EXPECT_EQ(zbgss_accept_sec_context(&minor, &server, nullptr, &bad, nullptr, nullptr, nullptr, &out, nullptr,
                                           nullptr, nullptr),
                  ZBGSS_S_DEFECTIVE_TOKEN);
        // server is still null after the refusal, so the next accept starts a new context.
        EXPECT_EQ(minor, ZBGSS_MINOR_BAD_TRAILER);

        zbgss_buffer_desc input{token.size(), token.data()};
        zbgss_name_t source = nullptr;
        zbgss_OID mech = nullptr;
        ASSERT_EQ(zbgss_accept_sec_context(&minor, &server, nullptr, &input, nullptr, &source, &mech, &out, nullptr,
                                           nullptr, nullptr),
                  ZBGSS_S_COMPLETE);
        EXPECT_EQ(fake().lastInputLength, 4u) << "the mechanism sees its own token without the trailer";
        EXPECT_EQ(textOf(out), "ACK");
        ASSERT_NE(server, nullptr);
        // Mech 0 shows the slot was chosen from the OID in the trailer, since no credential was
        // given.
        EXPECT_EQ(static_cast<PreHeader_t*>(server)->Mech, 0);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(static_cast<PreHeader_t*>(source)->StructType, ZBGSS_STRUCT_NAME);
        zbgss_buffer_desc shown{};
        // The source name is displayed through its own wrapper and gives the fake's peer name.
        ASSERT_EQ(zbgss_display_name(&minor, source, &shown, nullptr), ZBGSS_S_COMPLETE);
        EXPECT_EQ(textOf(shown), "peer");
        gssp_release_buffer(nullptr, &shown);
        gssp_release_buffer(nullptr, &out);
        zbgss_release_name(&minor, &source);
        zbgss_delete_sec_context(&minor, &server, nullptr);
        zbgss_delete_sec_context(&minor, &client, nullptr);
    });
}

TEST(ApiDispatch, NamesFallBackToTheFramework) {
    inChild([] {
        gss_test::configureWithFakes();
        OM_uint32 minor = 0;
        zbgss_buffer_desc text{5, const_cast<char*>("alice")};
        // A null output name is refused as a calling error before anything is imported.
        EXPECT_EQ(zbgss_import_name(&minor, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, nullptr),
                  ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_BAD_NAME);
        EXPECT_EQ(minor, ZBGSS_MINOR_IMPORT_NAME);

        zbgss_name_t name = nullptr;
        // The fakes fill no name slots, so the framework itself does the import, duplicate,
        // display and release.
        ASSERT_EQ(zbgss_import_name(&minor, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, &name), ZBGSS_S_COMPLETE);
        zbgss_name_t copy = nullptr;
        ASSERT_EQ(zbgss_duplicate_name(&minor, name, &copy), ZBGSS_S_COMPLETE);
        ASSERT_NE(copy, nullptr);
        // The duplicate gets a structure of its own, so releasing one name below leaves the other
        // one valid.
        EXPECT_NE(static_cast<PreHeader_t*>(copy)->pStructure, static_cast<PreHeader_t*>(name)->pStructure);
        zbgss_buffer_desc shown{};
        zbgss_OID type = nullptr;
        ASSERT_EQ(zbgss_display_name(&minor, copy, &shown, &type), ZBGSS_S_COMPLETE);
        EXPECT_EQ(textOf(shown), "alice");
        gssp_release_buffer(nullptr, &shown);
        EXPECT_EQ(zbgss_release_name(&minor, &copy), ZBGSS_S_COMPLETE);
        EXPECT_EQ(zbgss_release_name(&minor, &name), ZBGSS_S_COMPLETE);
        EXPECT_EQ(fake().calls, 0) << "the fakes fill no name slots";
    });
}

TEST(ApiDispatch, MechanismFacts) {
    inChild([] {
        gss_test::configureWithFakes();
        OM_uint32 minor = 0;
        zbgss_OID_set mechs = nullptr;
        // A null output set is a calling error, reported with the call's own minor.
        EXPECT_EQ(zbgss_indicate_mechs(&minor, nullptr), ZBGSS_S_CALL_INACCESSIBLE_WRITE);
        EXPECT_EQ(minor, ZBGSS_MINOR_INDICATE_MECHS);
        ASSERT_EQ(zbgss_indicate_mechs(&minor, &mechs), ZBGSS_S_COMPLETE);
        // The fake also names ZB1's OID, which is not usable and so not indicated.
        ASSERT_NE(mechs, nullptr);
        ASSERT_EQ(mechs->count, 1u);
        EXPECT_EQ(std::memcmp(mechs->elements[0].elements, kZb2Bytes, sizeof kZb2Bytes), 0);
        zbgss_release_oid_set(&minor, &mechs);

        zbgss_buffer_desc name{};
        zbgss_buffer_desc oid{};
        // The mechanism's name and the dotted form of its OID come back in separate buffers. The
        // OID buffer may be null, as the unknown-OID call below shows.
        ASSERT_EQ(zbgss_inquire_mech_strings(&minor, &kJwt, &name, &oid), ZBGSS_S_COMPLETE);
        EXPECT_EQ(textOf(name), "JWT");
        EXPECT_EQ(textOf(oid), "1.3.6.1.4.1.32473.2.4.302.1.4");
        gssp_release_buffer(nullptr, &name);
        gssp_release_buffer(nullptr, &oid);
        EXPECT_EQ(zbgss_inquire_mech_strings(&minor, &kUnknown, &name, nullptr), ZBGSS_S_BAD_MECH);
        EXPECT_EQ(minor, ZBGSS_MINOR_MECH_STRING);

        // The slot receives the configured OID, not the caller's copy of it.
        zbgss_OID_set types = nullptr;
        ASSERT_EQ(zbgss_inquire_names_for_mech(&minor, &kZb2, &types), ZBGSS_S_COMPLETE);
        EXPECT_EQ(fake().lastMech, &pMechInfo[0].MechOid);
        gssp_release_oid_set(nullptr, &types);
        // An unknown OID fails with the names-for-mech minor, and no slot is called.
        EXPECT_EQ(zbgss_inquire_names_for_mech(&minor, &kUnknown, &types), ZBGSS_S_BAD_MECH);
        EXPECT_EQ(minor, ZBGSS_MINOR_NAMES_FOR_MECH);
    });
}

TEST(ApiDispatch, UserPropertiesWithEncoding) {
    inChild([] {
        gss_test::configureWithFakes();
        zbgss_ctx_id_t context = nullptr;
        firstToken(&context, nullptr);
        OM_uint32 minor = 0;
        // With both outputs null there is nowhere to write, so the call is refused as a write
        // error.
        EXPECT_EQ(zbgss_inquire_properties_for_user_with_encoding(&minor, context, nullptr, nullptr),
                  ZBGSS_S_CALL_INACCESSIBLE_WRITE);
        EXPECT_EQ(minor, ZBGSS_MINOR_PROPERTIES_FOR_USER);
        zbgss_buffer_desc plain{};
        zbgss_buffer_desc encoded{};
        ASSERT_EQ(zbgss_inquire_properties_for_user_with_encoding(&minor, context, &plain, &encoded),
                  ZBGSS_S_COMPLETE);
        EXPECT_EQ(textOf(plain), "user=alice");
        EXPECT_EQ(encoded.length, 0u) << "the encoded form is never filled";
        gssp_release_buffer(nullptr, &plain);
        // The plain output may be null as long as the encoded one is given; only both being null
        // is refused.
        ASSERT_EQ(zbgss_inquire_properties_for_user_with_encoding(&minor, context, nullptr, &encoded),
                  ZBGSS_S_COMPLETE);
        zbgss_delete_sec_context(&minor, &context, nullptr);
    });
}

}  // namespace
