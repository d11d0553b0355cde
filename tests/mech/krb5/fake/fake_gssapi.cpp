#include "fake/fake_gssapi.h"

#include <cstdlib>
#include <cstring>
#include <string>

// extern "C" keeps the names unmangled and default visibility exports them, so the mechanism and
// the tests can find each entry point with dlsym under its usual GSS name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Major statuses the fake answers with; the error codes sit above the low 16 bits, which is why
// tests compare majors such as 6u << 16 and 7u << 16.
constexpr OM_uint32 kContinue = 1;
constexpr OM_uint32 kBadSig = 6u << 16;
constexpr OM_uint32 kNoCred = 7u << 16;
constexpr OM_uint32 kNoContext = 8u << 16;
constexpr OM_uint32 kDefective = 9u << 16;
constexpr OM_uint32 kFailure = 13u << 16;

// The name type reported by gss_display_name; it is static, so the pointer handed out stays valid
// and is never freed.
unsigned char g_principalType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};
zbgss_OID_desc g_principalOid = {sizeof g_principalType, g_principalType};

struct FakeName {
    std::string text;
};
struct FakeCred {
    std::string name;
};
struct FakeCtx {
    std::string target;
    bool complete = false;
};

// The single state behind every entry point; fake_gss_state() hands tests a pointer to it, and as
// a global it lives for the whole process.
FakeGssState g_state;

// Copies bytes into a fresh malloc block that the caller owns and returns through
// gss_release_buffer, which uses free; the block is one byte longer than the data, so even an
// empty string yields a non-null pointer with length 0.
void give(zbgss_buffer_t out, const std::string& bytes) {
    out->length = bytes.size();
    out->value = std::malloc(bytes.size() + 1);
    std::memcpy(out->value, bytes.data(), bytes.size());
}

// A null descriptor or a null value reads as empty, so a missing token and an empty one compare
// alike.
std::string bytesOf(const zbgss_buffer_desc* buffer) {
    if (buffer == nullptr || buffer->value == nullptr) return {};
    return std::string(static_cast<const char*>(buffer->value), buffer->length);
}

// Writes the minor status only when the caller gave somewhere to put it, then returns the major;
// the minor defaults to 0.
OM_uint32 answer(OM_uint32* minor, OM_uint32 major, OM_uint32 value = 0) {
    if (minor != nullptr) *minor = value;
    return major;
}

// Rolling hash with multiplier 31 in 32-bit unsigned arithmetic, so it wraps silently; for "ab" it
// gives 97, then 97*31+98 = 3105.
uint32_t sum(const std::string& bytes) {
    uint32_t total = 0;
    for (unsigned char c : bytes) total = total * 31 + c;
    return total;
}

}  // namespace

FAKE_EXPORT FakeGssState* fake_gss_state() { return &g_state; }

FAKE_EXPORT OM_uint32 gss_import_name(OM_uint32* minor, zbgss_buffer_t text, zbgss_OID, sys_name_t* name) {
    // Every imported name is logged in order, duplicates included, and the new handle owns its own
    // copy of the text.
    g_state.importedNames.push_back(bytesOf(text));
    *name = new FakeName{bytesOf(text)};
    ++g_state.liveNames;
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_release_name(OM_uint32* minor, sys_name_t* name) {
    if (name != nullptr && *name != nullptr) {
        delete static_cast<FakeName*>(*name);
        *name = nullptr;
        --g_state.liveNames;
    }
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_display_name(OM_uint32* minor, sys_name_t name, zbgss_buffer_t text, zbgss_OID* type) {
    // Without a name it fails before touching the output, so nothing is allocated.
    if (name == nullptr) return answer(minor, 2u << 16);
    give(text, static_cast<FakeName*>(name)->text);
    if (type != nullptr) *type = &g_principalOid;
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_acquire_cred(OM_uint32* minor, sys_name_t desired_name, OM_uint32, zbgss_OID_set, int,
                                       sys_cred_id_t* cred, zbgss_OID_set*, OM_uint32* time_rec) {
    // Records the desired name before checking noCredential, so a refused request still shows
    // which principal was asked for; a null name records "", the default credential.
    g_state.credentialName = desired_name != nullptr ? static_cast<FakeName*>(desired_name)->text : "";
    if (g_state.noCredential) return answer(minor, kNoCred, kFakeNoCredMinor);
    *cred = new FakeCred{g_state.credentialName};
    ++g_state.liveCredentials;
    if (time_rec != nullptr) *time_rec = 3600;
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_release_cred(OM_uint32* minor, sys_cred_id_t* cred) {
    if (cred != nullptr && *cred != nullptr) {
        delete static_cast<FakeCred*>(*cred);
        *cred = nullptr;
        --g_state.liveCredentials;
    }
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_init_sec_context(OM_uint32* minor, sys_cred_id_t, sys_ctx_id_t* context, sys_name_t target,
                                           zbgss_OID, OM_uint32 req_flags, OM_uint32, zbgss_channel_bindings_t,
                                           zbgss_buffer_t input, zbgss_OID*, zbgss_buffer_t output,
                                           OM_uint32* ret_flags, OM_uint32*) {
    // Logged on every call, so lastRequestFlags holds the flags of the latest step.
    g_state.lastRequestFlags = req_flags;
    *output = {};
    // A null context handle marks the first call: it must come without an input token, creates the
    // context and sends "AP-REQ:" plus the target, e.g. "AP-REQ:ZEMBRICA/db.example.com".
    if (*context == nullptr) {
        if (input != nullptr && input->length != 0) return answer(minor, kDefective, kFakeBadTokenMinor);
        auto* ctx = new FakeCtx;
        ctx->target = target != nullptr ? static_cast<FakeName*>(target)->text : "";
        g_state.lastTarget = ctx->target;
        *context = ctx;
        ++g_state.liveContexts;
        give(output, "AP-REQ:" + ctx->target);
        if (ret_flags != nullptr) *ret_flags = 0;
        return answer(minor, kContinue);
    }
    auto* ctx = static_cast<FakeCtx*>(*context);
    // A completed context takes no further tokens.
    if (ctx->complete) return answer(minor, kFailure, kFakeBadTokenMinor);
    const std::string token = bytesOf(input);
    // "MORE" plays a library that needs another round: it answers "AP-REQ2" (7 bytes) and leaves
    // ret_flags untouched.
    if (token == "MORE") {
        give(output, "AP-REQ2");
        return answer(minor, kContinue);
    }
    // Only the exact reply "AP-REP" completes; anything else is a defective token and leaves the
    // context open. Completion flags come from completeFlags, so a test can withhold a bit the
    // mechanism insists on.
    if (token != "AP-REP") return answer(minor, kDefective, kFakeBadTokenMinor);
    ctx->complete = true;
    if (ret_flags != nullptr) *ret_flags = g_state.completeFlags;
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_delete_sec_context(OM_uint32* minor, sys_ctx_id_t* context, zbgss_buffer_t output) {
    if (output != nullptr) *output = {};
    // Deleting a missing context answers kNoContext, and the counter drops only on a real delete.
    if (context == nullptr || *context == nullptr) return answer(minor, kNoContext);
    delete static_cast<FakeCtx*>(*context);
    *context = nullptr;
    --g_state.liveContexts;
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_inquire_context(OM_uint32* minor, sys_ctx_id_t context, sys_name_t* src_name,
                                          sys_name_t* targ_name, OM_uint32* lifetime, zbgss_OID*, OM_uint32*, int*,
                                          int*) {
    if (context == nullptr) return answer(minor, kNoContext);
    // Each name asked for is a new handle the caller must release, so it raises liveNames; the
    // source name is built from the steered initiator at call time.
    if (src_name != nullptr) {
        *src_name = new FakeName{g_state.initiator};
        ++g_state.liveNames;
    }
    if (targ_name != nullptr) {
        *targ_name = new FakeName{static_cast<FakeCtx*>(context)->target};
        ++g_state.liveNames;
    }
    if (lifetime != nullptr) *lifetime = 3600;
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_wrap(OM_uint32* minor, sys_ctx_id_t context, int conf_req, OM_uint32, zbgss_buffer_t input,
                               int* conf_state, zbgss_buffer_t output) {
    if (context == nullptr) return answer(minor, kNoContext);
    // Wrap token: 'W', 1 or 0 for confidentiality, then each message byte XOR 0x5A; "hi" becomes
    // 'W', 1, 0x32, 0x33.
    std::string token = "W";
    token += static_cast<char>(conf_req != 0 ? 1 : 0);
    for (char c : bytesOf(input)) token += static_cast<char>(c ^ 0x5A);
    give(output, token);
    if (conf_state != nullptr) *conf_state = conf_req != 0 ? 1 : 0;
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_unwrap(OM_uint32* minor, sys_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                                 int* conf_state, OM_uint32* qop_state) {
    if (context == nullptr) return answer(minor, kNoContext);
    const std::string token = bytesOf(input);
    // Refuses tokens under 2 bytes, without the 'W' tag or with a confidentiality byte other than
    // 0 or 1; XOR is its own inverse, so the same 0x5A restores the message.
    if (token.size() < 2 || token[0] != 'W' || (token[1] != 0 && token[1] != 1)) {
        return answer(minor, kDefective, kFakeBadTokenMinor);
    }
    std::string message;
    for (size_t i = 2; i < token.size(); ++i) message += static_cast<char>(token[i] ^ 0x5A);
    give(output, message);
    // The confidentiality state comes from the token's own byte, not from the context.
    if (conf_state != nullptr) *conf_state = token[1];
    if (qop_state != nullptr) *qop_state = 0;
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_get_mic(OM_uint32* minor, sys_ctx_id_t context, OM_uint32, zbgss_buffer_t message,
                                  zbgss_buffer_t token) {
    if (context == nullptr) return answer(minor, kNoContext);
    // MIC token: 'M' and the sum's four bytes, lowest first; 3105 gives 'M', 0x21, 0x0C, 0, 0.
    const uint32_t s = sum(bytesOf(message));
    std::string bytes = "M";
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(s >> (8 * i));
    give(token, bytes);
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_verify_mic(OM_uint32* minor, sys_ctx_id_t context, zbgss_buffer_t message,
                                     zbgss_buffer_t token, OM_uint32* qop_state) {
    if (context == nullptr) return answer(minor, kNoContext);
    // Recomputes the MIC over the message and compares whole tokens, so a changed message or tag
    // answers kBadSig with the bad-token minor.
    const uint32_t s = sum(bytesOf(message));
    std::string expected = "M";
    for (int i = 0; i < 4; ++i) expected += static_cast<char>(s >> (8 * i));
    if (qop_state != nullptr) *qop_state = 0;
    return bytesOf(token) == expected ? answer(minor, 0) : answer(minor, kBadSig, kFakeBadTokenMinor);
}

FAKE_EXPORT OM_uint32 gss_release_buffer(OM_uint32* minor, zbgss_buffer_t buffer) {
    if (buffer != nullptr) {
        // free accepts null, and zeroing the descriptor makes a second release harmless.
        std::free(buffer->value);
        *buffer = {};
    }
    return answer(minor, 0);
}

FAKE_EXPORT OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status_value, int, zbgss_OID, OM_uint32* context,
                                         zbgss_buffer_t text) {
    // Each status has a single message, so the message context is reset to 0 at once.
    if (context != nullptr) *context = 0;
    // Only kFakeNoCredMinor has its own text; every other code reads "Unknown code".
    if (status_value == kFakeNoCredMinor) {
        give(text, kFakeNoCredText);
    } else {
        give(text, "Unknown code");
    }
    return answer(minor, 0);
}
