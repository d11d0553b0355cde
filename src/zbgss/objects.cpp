// Process-wide objects of the core: the shared allocator, the mechanism table that the
// configuration fills, the QOP words and the name types.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "zbgss/buffer_pool.h"
#include "zbgss/zbgss_types.h"

void* zbgss_alloc(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }

// A buffer that a security context lent out (a token or message in a slot or a pooled
// buffer) goes back to its lender, wiped as the lender knows it must be, whichever of these
// frees it: a caller that frees an output with the allocator's own call instead of the
// release call must not free memory that was never allocated.
void zbgss_free(void* pointer) {
    if (!gssp_pool_give_back(pointer)) {
        std::free(pointer);
    }
}

void zbgss_secure_zero(void* pointer, size_t size) {
    if (pointer != nullptr && size != 0) {
        OPENSSL_cleanse(pointer, size);
    }
}

void zbgss_secure_free(void* pointer, size_t size) {
    if (gssp_pool_give_back(pointer)) {
        return;
    }
    zbgss_secure_zero(pointer, size);
    std::free(pointer);
}

MechInfo_t* pMechInfo = nullptr;
int MechCount = 0;
int DefaultMech = -1;

bool zbgss_INT_IsUsableMech(int mech_index) {
    return pMechInfo != nullptr && mech_index >= 0 && mech_index < MechCount && pMechInfo[mech_index].fUseMech != 0;
}

const zbgss_qop_map_t QopMap[4] = {
    {0, "Default", 'D'},
    {1, "Low", 'L'},
    {2, "Medium", 'M'},
    {3, "High", 'H'},
};

namespace {

// Logon-text name types live under the library's own arc 1.3.6.1.4.1.32473.1.2.
unsigned char kMechDataBytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x02, 0x01};
unsigned char kMechDataUtf8Bytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x02, 0x02};
unsigned char kMechDataUtf16Bytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x02, 0x03};
unsigned char kMechDataUtf32Bytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x02, 0x04};
unsigned char kAccountDataBytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x02, 0x05};
// 1.2.840.113554.1.2.1.4 and 1.3.6.1.5.6.3, the registered GSS-API name types.
unsigned char kHostBasedServiceBytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x01, 0x04};
unsigned char kAnonymousBytes[] = {0x2B, 0x06, 0x01, 0x05, 0x06, 0x03};

zbgss_OID_desc kMechData = {sizeof(kMechDataBytes), kMechDataBytes};
zbgss_OID_desc kMechDataUtf8 = {sizeof(kMechDataUtf8Bytes), kMechDataUtf8Bytes};
zbgss_OID_desc kMechDataUtf16 = {sizeof(kMechDataUtf16Bytes), kMechDataUtf16Bytes};
zbgss_OID_desc kMechDataUtf32 = {sizeof(kMechDataUtf32Bytes), kMechDataUtf32Bytes};
zbgss_OID_desc kAccountData = {sizeof(kAccountDataBytes), kAccountDataBytes};
zbgss_OID_desc kHostBasedService = {sizeof(kHostBasedServiceBytes), kHostBasedServiceBytes};
zbgss_OID_desc kAnonymous = {sizeof(kAnonymousBytes), kAnonymousBytes};

}  // namespace

const zbgss_OID GSS_C_NT_ZBAT_MECHDATA = &kMechData;
const zbgss_OID GSS_C_NT_ZBAT_MECHDATA_UTF8 = &kMechDataUtf8;
const zbgss_OID GSS_C_NT_ZBAT_MECHDATA_UTF16 = &kMechDataUtf16;
const zbgss_OID GSS_C_NT_ZBAT_MECHDATA_UTF32 = &kMechDataUtf32;
const zbgss_OID GSS_ZBAT_NT_USER_PASSWORD_ACCOUNT_DATA = &kAccountData;
const zbgss_OID GSS_C_NT_HOSTBASED_SERVICE = &kHostBasedService;
const zbgss_OID GSS_C_NT_ANONYMOUS = &kAnonymous;
