// The gateway's AuthMech parcels: the reader on its own, then the whole intake into an
// adapter record with the library configured (no mechanism is linked in, so every OID is
// foreign and the record must stay empty, but the parcel is still read in full).
// Seeds (written by hand from the parcel layout): a ZB2 parcel with the default record, one
// without records, and one whose first record has length 0.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zbgss/api.h"
#include "zembsso/authmech.h"
#include "zembsso/zembsso.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool configured = [] {
        OM_uint32 minor = 0;
        zbgss_version_desc version{};
        return zembsso::do_gss_inquire_version_v2(0, &minor, &version, nullptr) == 0;
    }();
    const std::span<const uint8_t> parcel(data, size);
    zembsso::AuthMechParcel parsed;
    if (zembsso::parseAuthMechParcel(parcel, parsed) == zembsso::AuthMechParse::Parsed) {
        // The OID view lies inside the parcel.
        if (!parsed.oid.empty() && (parsed.oid.data() < data || parsed.oid.data() + parsed.oid.size() > data + size)) {
            __builtin_trap();
        }
    }
    if (configured) {
        security_struct* record = nullptr;
        OM_uint32 reason = 0;
        zembsso::gss_append_common_mechs_list(&record, 0, &reason, parcel);
        zembsso::gss_term(&record, 0, &reason);
    }
    return 0;
}
