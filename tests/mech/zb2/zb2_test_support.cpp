/*
 * Shared helpers for the ZB2 tests: conversions between byte vectors and library buffers, a
 * one-time library setup that is released when the program ends, and Pair, which holds an
 * initiator and an acceptor context and drives the mechanism's entry points on them. Each Pair
 * call copies its input into a local vector before handing a view of it to the library. It then
 * moves any output into Bytes through take, which also frees the library's buffer. Pair::establish
 * runs the whole exchange in order, and the destructor deletes whichever contexts still exist.
 */
#include "mech/zb2/zb2_test_support.h"

#include <cstring>
#include <mutex>

#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace zb2test {

// A null value gives an empty vector whatever the length field says.
Bytes bytesOf(const zbgss_buffer_desc& buffer) {
    const auto* p = static_cast<const uint8_t*>(buffer.value);
    return p == nullptr ? Bytes{} : Bytes(p, p + buffer.length);
}

// The view borrows the vector's storage, so the vector must stay alive and unresized while the
// library uses it. An empty vector gives a null value.
zbgss_buffer_desc view(Bytes& bytes) { return {bytes.size(), bytes.empty() ? nullptr : bytes.data()}; }

Bytes take(zbgss_buffer_desc& buffer) {
    Bytes out = bytesOf(buffer);
    gssp_release_buffer(nullptr, &buffer);
    return out;
}

namespace {

// Releases the library's configuration when the test program ends.
class LibraryEnvironment : public ::testing::Environment {
public:
    void TearDown() override { zbgss_INT_LibTerminate(); }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

}  // namespace

// Safe to call from every test; the body runs once per process. A failed assertion inside the
// lambda only returns from it, so call_once still counts the setup as done and never retries it.
void configureLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector));
        OM_uint32 minor = 0;
        const OM_uint32 major = zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr);
        ASSERT_EQ(major, ZBGSS_S_COMPLETE) << std::hex << minor;
    });
}

// Big-endian write with no bounds check; offset + 4 must not exceed the token's size. For example,
// value 0x15 at offset 8 gives bytes 00 00 00 15.
void put32(Bytes& token, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) token[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * (3 - i)));
}

Pair::~Pair() {
    if (initiator != nullptr) ZB2_delete_sec_context(nullptr, &initiator, nullptr);
    if (acceptor != nullptr) ZB2_delete_sec_context(nullptr, &acceptor, nullptr);
}

// A null input passes a null buffer to the library, which is different from passing an empty
// token. The context handle is updated in place, so a failure that deletes the context leaves
// initiator null.
Status Pair::initStep(const Bytes* input, Bytes& output) {
    Bytes copy = input != nullptr ? *input : Bytes{};
    zbgss_buffer_desc in = view(copy);
    zbgss_buffer_desc out{};
    Status s{};
    s.major = ZB2_init_sec_context(&s.minor, nullptr, &initiator, nullptr, ZB2_OID, 0, 0, nullptr,
                                   input != nullptr ? &in : nullptr, nullptr, &out, nullptr, nullptr);
    output = take(out);
    return s;
}

Status Pair::acceptStep(const Bytes& input, Bytes& output) {
    Bytes copy = input;
    zbgss_buffer_desc in = view(copy);
    zbgss_buffer_desc out{};
    Status s{};
    s.major = ZB2_accept_sec_context(&s.minor, &acceptor, nullptr, &in, nullptr, nullptr, nullptr, &out, nullptr,
                                     nullptr, nullptr);
    output = take(out);
    return s;
}

// Rewrites the capability field at offset 8 of t1 before the acceptor reads it. With verify, it
// sets the acceptor's fVerifyDHKey and writes 1 at offset 32 of t2; the initiator then continues,
// and the acceptor's one-byte answer 0 is fed back to complete it. A failed ASSERT returns early
// and leaves the pair partly set up.
void Pair::establish(uint32_t capabilities, bool verify) {
    Bytes t1, t2, t3, t4;
    ASSERT_EQ(initStep(nullptr, t1).major, ZBGSS_S_CONTINUE_NEEDED);
    put32(t1, 8, capabilities);
    const Status a = acceptStep(t1, t2);
    ASSERT_EQ(a.major, ZBGSS_S_CONTINUE_NEEDED) << std::hex << a.minor;
    if (verify) {
        accept().fVerifyDHKey = 1;
        put32(t2, 32, 1);
    }
    const Status i = initStep(&t2, t3);
    ASSERT_EQ(i.major, verify ? ZBGSS_S_CONTINUE_NEEDED : ZBGSS_S_COMPLETE) << std::hex << i.minor;
    const Status b = acceptStep(t3, t4);
    ASSERT_EQ(b.major, ZBGSS_S_COMPLETE) << std::hex << b.minor;
    if (verify) {
        ASSERT_EQ(t4, Bytes{0});
        ASSERT_EQ(initStep(&t4, t1).major, ZBGSS_S_COMPLETE);
    } else {
        ASSERT_TRUE(t4.empty());
    }
}

Status Pair::wrap(bool fromInitiator, const Bytes& message, bool conf, OM_uint32 qop, Bytes& token) {
    Bytes copy = message;
    zbgss_buffer_desc in = view(copy);
    zbgss_buffer_desc out{};
    Status s{};
    // Starts at -1 so the check below would notice if the library never set it.
    int state = -1;
    s.major = ZB2_wrap(&s.minor, fromInitiator ? initiator : acceptor, conf ? 1 : 0, qop, &in, &state, &out);
    token = take(out);
    if (!ZBGSS_ERROR(s.major)) {
        EXPECT_EQ(state, conf ? 1 : 0);
    }
    return s;
}

Status Pair::unwrap(bool atInitiator, const Bytes& token, Bytes& message, int* conf, OM_uint32* qop) {
    Bytes copy = token;
    zbgss_buffer_desc in = view(copy);
    zbgss_buffer_desc out{};
    Status s{};
    s.major = ZB2_unwrap(&s.minor, atInitiator ? initiator : acceptor, &in, &out, conf, qop);
    message = take(out);
    return s;
}

}  // namespace zb2test
