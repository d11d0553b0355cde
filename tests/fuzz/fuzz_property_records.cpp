// Walks arbitrary bytes as a mechanism's property buffer, the way every property lookup
// does, and reads each record it finds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zbgss/gssp_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint8_t oid_bytes[] = {0x2A, 0x03};
    static MechInfo_t mech;
    std::memset(&mech, 0, sizeof(mech));
    mech.MechOid = {sizeof(oid_bytes), oid_bytes};
    mech.fEnabled = 1;
    mech.fUseMech = 1;
    // Records are read in place, so give them the alignment the configuration's buffer has.
    std::vector<uint32_t> aligned((size + 3) / 4);
    if (size != 0) {
        std::memcpy(aligned.data(), data, size);
    }
    mech.MechPropBuffer = {size, size == 0 ? nullptr : aligned.data()};
    pMechInfo = &mech;
    MechCount = 1;
    DefaultMech = 0;

    for (uint16_t number : {1, 2, 29, 43, 111, 0xFFFF}) {
        zbgss_data_mech_prop_t* record = nullptr;
        if (!ZBGSS_ERROR(gssp_inquire_one_mech_property(nullptr, &mech.MechOid, number, &record))) {
            const char* text = nullptr;
            size_t length = 0;
            if (zbgss_INT_PropertyText(record, &text, &length)) {
                volatile char last = length == 0 ? 0 : text[length - 1];
                (void)last;
            }
            zbgss_free(record);
        }
        int32_t value = 0;
        gssp_inquire_one_mech_property_int(nullptr, &mech.MechOid, number, &value);
        gssp_inquire_one_mech_property_boolean(nullptr, &mech.MechOid, number, &value);
    }
    pMechInfo = nullptr;
    MechCount = 0;
    DefaultMech = -1;
    return 0;
}
