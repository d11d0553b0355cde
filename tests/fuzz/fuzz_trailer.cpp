// Feeds arbitrary tokens to the trailer check and removal of the accepting side, with a
// mechanism table of one mechanism with a QOP OID and one without.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zbgss/gssp_helpers.h"

namespace {

// Installs a two-entry mechanism table into the library's globals pMechInfo, MechCount and
// DefaultMech; only the first entry gets a QOP OID set, holding one member.
struct Table {
    Table() {
        static uint8_t zb2[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01, 0x01, 0x09};
        static uint8_t krb5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
        static uint8_t qop[] = {0x00, 0x02, 0x81, 0x00, 0x04, 0x04, 0x04, 0x00};
        mechs.resize(2);
        // Zeroing first leaves every field not set below at zero, so the second entry's pQopOidSet
        // stays null.
        std::memset(mechs.data(), 0, mechs.size() * sizeof(MechInfo_t));
        mechs[0].MechOid = {sizeof(zb2), zb2};
        mechs[1].MechOid = {sizeof(krb5), krb5};
        for (MechInfo_t& mech : mechs) {
            mech.fEnabled = 1;
            mech.fUseMech = 1;
        }
        const zbgss_OID_desc qop_oid = {sizeof(qop), qop};
        gssp_create_empty_oid_set(nullptr, &mechs[0].pQopOidSet);
        gssp_add_oid_set_member(nullptr, &qop_oid, &mechs[0].pQopOidSet);
        // The globals point into the vector's storage, so mechs must not be resized after this.
        pMechInfo = mechs.data();
        MechCount = 2;
        DefaultMech = 0;
    }
    // Only the first entry owns an OID set to release.
    ~Table() { gssp_release_oid_set(nullptr, &mechs[0].pQopOidSet); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    std::vector<MechInfo_t> mechs;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once, on the first call, before any trailer call reads the globals.
    static Table table;
    std::vector<uint8_t> token(data, data + size);
    zbgss_buffer_desc buffer = {token.size(), token.data()};
    if (ZBGSS_ERROR(gssp_validate_trailer(nullptr, &buffer))) {
        return 0;
    }
    int mech = -1;
    zbgss_OID_set qops = nullptr;
    // Removal runs only on tokens that passed validation.
    if (!ZBGSS_ERROR(gssp_remove_trailer(nullptr, &buffer, &mech, &qops, nullptr))) {
        // The stripped buffer may not outgrow the input, and the mechanism index must name a table
        // entry.
        if (buffer.length > size || mech < 0 || mech >= MechCount) {
            __builtin_trap();
        }
    }
    // Runs whether or not removal succeeded; qops starts null.
    gssp_release_oid_set(nullptr, &qops);
    return 0;
}
