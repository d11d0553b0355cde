/*
 * Test helpers for the KRB5 mechanism: byte-vector copies of mechanism buffers, a once-per-process
 * library configuration, a builder for server tokens, and a Client that keeps a credential, a
 * target name and a context across init_sec_context steps. configureLibrary sets the keytab and
 * fake-library environment variables, registers the gssp2gss vector and configures the client side
 * once. On every call it resets the fake's recorded state. Client::establish runs two steps,
 * answering the first with a token built by serverToken, and a global test environment terminates
 * the library after the last test.
 */
#include "krb5_test_support.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace krb5test {

Bytes bytesOf(const zbgss_buffer_desc& buffer) {
    const auto* p = static_cast<const uint8_t*>(buffer.value);
    // A null value gives an empty vector whatever the length says, so a never-filled or released
    // buffer reads as {}.
    return p == nullptr ? Bytes{} : Bytes(p, p + buffer.length);
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes take(zbgss_buffer_desc& buffer) {
    // The bytes are copied before the release, because releasing frees the memory the buffer
    // points to.
    Bytes out = bytesOf(buffer);
    gssp_release_buffer(nullptr, &buffer);
    return out;
}

namespace {

class LibraryEnvironment : public ::testing::Environment {
public:
    void TearDown() override { zbgss_INT_LibTerminate(); }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

}  // namespace

FakeGssState& configureLibrary() {
    static std::once_flag once;
    // A failed ASSERT inside the lambda returns only from the lambda, and the environment
    // variables must be set before zbgss_configure runs for it to see them.
    std::call_once(once, [] {
        setenv("KRB5_KTNAME", kHostKeytab, 1);
        setenv("ZBGSS_KRB5_KRB5LIB", KRB5_FAKE_LIBRARY, 1);
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("gssp2gss_vector", &gssp2gss_vector));
        OM_uint32 minor = 0;
        const OM_uint32 major = zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr);
        ASSERT_EQ(major, ZBGSS_S_COMPLETE) << std::hex << minor;
    });
    FakeGssState& state = *fake_gss_state();
    // The live-handle counters survive the reset, so contexts, names and credentials still open
    // from earlier tests stay counted.
    const int contexts = state.liveContexts, names = state.liveNames, creds = state.liveCredentials;
    state = FakeGssState{};
    state.liveContexts = contexts;
    state.liveNames = names;
    state.liveCredentials = creds;
    return state;
}

Bytes serverToken(uint8_t msgType, uint8_t byteVar, uint8_t flag, uint32_t capabilities, const Bytes& body) {
    // The header is 16 bytes: 2, msgType, byteVar, 1, a 4-byte body length, the flag, 4 capability
    // bytes, then 3 zero bytes. For example, an "AP-REP" body gives length bytes 00 00 00 06 and a
    // 22-byte token.
    Bytes token = {2, msgType, byteVar, 1};
    const uint32_t length = static_cast<uint32_t>(body.size());
    // The length is written most significant byte first, and the capabilities the same way below.
    for (int i = 3; i >= 0; --i) token.push_back(static_cast<uint8_t>(length >> (8 * i)));
    token.push_back(flag);
    for (int i = 3; i >= 0; --i) token.push_back(static_cast<uint8_t>(capabilities >> (8 * i)));
    token.insert(token.end(), 3, 0);
    token.insert(token.end(), body.begin(), body.end());
    return token;
}

Client::~Client() {
    OM_uint32 minor = 0;
    if (context != nullptr) gssp2gss_delete_sec_context(&minor, &context, nullptr);
    if (cred != nullptr) gssp2gss_release_cred(&minor, &cred);
    if (target != nullptr) {
        // The release call takes a zbgss_name_t, so the descriptor pointer is passed through a
        // local of that type.
        zbgss_name_t name = target;
        gssp2gss_release_name(&minor, &name);
    }
}

Status Client::acquire(const std::string& logonText, zbgss_OID type) {
    zbgss_buffer_desc text{logonText.size(), const_cast<char*>(logonText.data())};
    zbgss_name_desc* name = nullptr;
    Status s{};
    // A null type falls back to GSS_C_NT_ZBAT_MECHDATA. If the import fails, nothing is acquired
    // and the import status is returned.
    s.major = gssp_import_name(&s.minor, &text, type != nullptr ? type : GSS_C_NT_ZBAT_MECHDATA, &name);
    if (ZBGSS_ERROR(s.major)) return s;
    s.major = gssp2gss_acquire_cred(&s.minor, name, 0, nullptr, 1, &cred, nullptr, nullptr);
    zbgss_name_t release = name;
    OM_uint32 ignored = 0;
    // The imported name is released whether or not acquire succeeded. The status returned is
    // acquire's, and the release status is dropped.
    gssp2gss_release_name(&ignored, &release);
    return s;
}

Status Client::step(const Bytes* input, Bytes& output, OM_uint32 reqFlags) {
    // The target is imported on the first step only, kept for later steps and freed by the
    // destructor. The import status is not checked.
    if (target == nullptr) {
        const std::string spn = "ZEMBRICA/DB.Example.COM";
        zbgss_buffer_desc text{spn.size(), const_cast<char*>(spn.data())};
        gssp_import_name(nullptr, &text, GSS_C_NT_HOSTBASED_SERVICE, &target);
    }
    // The input is copied into writable memory owned here. An empty input gets a null value but
    // still a non-null descriptor when input was given.
    Bytes copy = input != nullptr ? *input : Bytes{};
    zbgss_buffer_desc in{copy.size(), copy.empty() ? nullptr : copy.data()};
    zbgss_buffer_desc out{};
    Status s{};
    s.major = gssp2gss_init_sec_context(&s.minor, cred, &context, target, GSSP2GSS_OID, reqFlags, 0, nullptr,
                                        input != nullptr ? &in : nullptr, nullptr, &out, &retFlags, nullptr);
    // The output is replaced on every call with whatever the mechanism returned, and the
    // mechanism's buffer is released.
    output = take(out);
    return s;
}

Status Client::establish(uint8_t serverFlag, uint32_t capabilities, Bytes& output) {
    Bytes first;
    const Status s = step(nullptr, first);
    // Anything other than a request to continue ends the exchange here, and output is left
    // untouched.
    if (s.major != ZBGSS_S_CONTINUE_NEEDED) return s;
    const Bytes reply = serverToken(2, 1, serverFlag, capabilities, bytesOf(std::string("AP-REP")));
    return step(&reply, output);
}

}  // namespace krb5test
