// A gateway's token on its whole way in: the driver's adapter hands it to the library's
// public call, which dispatches it (checking and removing the message trailer on the
// accepting side) to ZB2. The first byte chooses the road:
//   0: the gateway's answer to the driver's first token, through the adapter's token step;
//   1: a first token to the library's accepting side (trailer check and removal, then ZB2);
//   2: a protected reply after a real logon, through the adapter's unwrap.
// Seeds (written from the token layouts): an answer with the 2048-bit group and four QOPs, a
// first token with its trailer, and an ASN.1 wrap token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mech/zb2/zb2.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"
#include "zembsso/zembsso.h"

namespace {

// The gateway's AuthMech parcel announcing ZB2 as its default mechanism.
const uint8_t kZb2AuthMech[] = {0x00, 0xa7, 0x00, 0x30, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0c,
                                0x2b, 0x06, 0x01, 0x04, 0x01, 0x81, 0xfd, 0x59, 0x01, 0x01, 0x01, 0x09,
                                0x00, 0x10, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                                0x00, 0x70, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

bool configured() {
    static const bool ready = [] {
        zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector);
        OM_uint32 minor = 0;
        zbgss_version_desc version{};
        return zembsso::do_gss_inquire_version_v2(0, &minor, &version, nullptr) == 0;
    }();
    return ready;
}

// An adapter record for ZB2 up to its first token, as the driver's logon makes it.
security_struct* newRecord() {
    security_struct* record = nullptr;
    OM_uint32 reason = 0;
    if (zembsso::gss_append_common_mechs_list(&record, 0, &reason, kZb2AuthMech) != 0 ||
        zembsso::gss_set_user_mech_info(&record, 0, &reason, "ZB2     ", "", 0) != 0 ||
        zembsso::gss_init(&record, 0, &reason, nullptr, nullptr, "gateway", "alice", "secret", "") != 0) {
        zembsso::gss_term(&record, 0, &reason);
        return nullptr;
    }
    return record;
}

OM_uint32 step(security_struct** record, zbgss_buffer_desc* input, zbgss_buffer_desc* output) {
    OM_uint32 reason = 0;
    return zembsso::gss_call(record, 0, &reason, input, output);
}

OM_uint32 accept(zbgss_ctx_id_t* context, zbgss_buffer_desc* input, zbgss_buffer_desc* output) {
    OM_uint32 minor = 0;
    return zbgss_accept_sec_context(&minor, context, nullptr, input, nullptr, nullptr, nullptr, output, nullptr,
                                    nullptr, nullptr);
}

void release(zbgss_buffer_desc* buffer) {
    OM_uint32 minor = 0;
    zembsso::do_gss_release_buffer(&minor, buffer);
}

// One logged-on record, made once: the library's own acceptor plays the gateway.
struct LoggedOn {
    security_struct* record = nullptr;
    zbgss_ctx_id_t gateway = nullptr;
    LoggedOn() {
        record = newRecord();
        zbgss_buffer_desc t1{}, t2{}, t3{}, t4{};
        const bool ok = record != nullptr && !ZBGSS_ERROR(step(&record, nullptr, &t1)) &&
                        !ZBGSS_ERROR(accept(&gateway, &t1, &t2)) && step(&record, &t2, &t3) == 0 &&
                        !ZBGSS_ERROR(accept(&gateway, &t3, &t4));
        for (zbgss_buffer_desc* t : {&t1, &t2, &t3, &t4}) release(t);
        if (!ok) {
            OM_uint32 reason = 0;
            zembsso::gss_term(&record, 0, &reason);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || !configured()) {
        return 0;
    }
    std::vector<uint8_t> token(data + 1, data + size);
    zbgss_buffer_desc fuzzed{token.size(), token.empty() ? nullptr : token.data()};
    zbgss_buffer_desc out{};
    OM_uint32 minor = 0;
    switch (data[0] % 3) {
        case 0: {
            security_struct* record = newRecord();
            zbgss_buffer_desc first{};
            if (record != nullptr && !ZBGSS_ERROR(step(&record, nullptr, &first))) {
                step(&record, &fuzzed, &out);
            }
            release(&first);
            OM_uint32 reason = 0;
            zembsso::gss_term(&record, 0, &reason);
            break;
        }
        case 1: {
            zbgss_ctx_id_t context = nullptr;
            accept(&context, &fuzzed, &out);
            zbgss_delete_sec_context(&minor, &context, nullptr);
            break;
        }
        default: {
            static LoggedOn session;
            if (session.record != nullptr) {
                int conf = 0;
                OM_uint32 qop = 0;
                zembsso::zembsso_gss_unwrap(&session.record, &minor, &fuzzed, &out, &conf, &qop);
            }
            break;
        }
    }
    release(&out);
    return 0;
}
