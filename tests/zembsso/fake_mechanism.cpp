/*
 * Stands in for the security providers behind the zbgss library. One function table with ten entry
 * points answers for the ZB2, LDAP, gssp2gss, ZBNEGO and JWT vectors. Tests steer it through the
 * shared script() settings and read back what it saw through recorded(). configureOnce registers
 * the table under all five vector names and then requires the adapter's version inquiry to
 * succeed. Context set-up takes two steps, the second ending with the script's status, while wrap
 * and unwrap only add and strip a one-letter marker. The live-credential and live-context counters
 * show whether every acquire and init was undone, and mechOid, mechOidBytes and authMechParcel
 * build a gateway's mechanism parcel from the library's own OIDs.
 */
#include "fake_mechanism.h"

#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"
#include "zembsso/zembsso.h"

namespace zembsso_test {

namespace {

// Handed out as the credential on acquire, with magic set to 7; release frees it with zbgss_free.
struct FakeCred {
    int magic;
};
struct FakeContext {
    int steps;
};

// A buffer with a null value reads as an empty string; otherwise exactly length bytes are copied,
// including any zero bytes.
std::string textOf(const zbgss_buffer_desc& buffer) {
    return buffer.value == nullptr ? std::string() : std::string(static_cast<const char*>(buffer.value), buffer.length);
}

// Asks the library for the mechanism's name and returns an empty string if the inquiry fails,
// releasing the name buffer after copying it.
std::string nameOf(const zbgss_OID_desc* mech) {
    zbgss_buffer_desc name{0, nullptr};
    OM_uint32 minor = 0;
    if (zbgss_inquire_mech_strings(&minor, const_cast<zbgss_OID>(mech), &name, nullptr) != 0) return {};
    std::string text = textOf(name);
    zbgss_release_buffer(&minor, &name);
    return text;
}

// Empty text gives length 0 and a null value; otherwise the bytes go into storage from
// zbgss_alloc, so the library's release call can free them.
void give(zbgss_buffer_t out, const std::string& text) {
    out->length = text.size();
    out->value = text.empty() ? nullptr : zbgss_alloc(text.size());
    if (!text.empty()) std::memcpy(out->value, text.data(), text.size());
}

OM_uint32 fakeConfigure(OM_uint32* minor, int, zbgss_buffer_t, zbgss_buffer_t) {
    *minor = 0;
    return 0;
}

// Every OID the shared table stands for (the library asks a table once, while configuring,
// so this may not use the public calls).
OM_uint32 fakeIndicateMechs(OM_uint32* minor, zbgss_OID_set* mechs) {
    // The OIDs are kept static so the pointers copied into the set stay valid. Each member is
    // added only while every earlier step succeeded, and the first failing status is returned.
    static unsigned char zb2[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x81, 0xfd, 0x59, 0x01, 0x01, 0x01, 0x09};
    static unsigned char ldap[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x81, 0xfd, 0x59, 0x01, 0x01, 0x14};
    static unsigned char krb5[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
    static unsigned char zbnego[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x81, 0xfd, 0x59, 0x02, 0x04, 0x82, 0x2e, 0x01, 0x03};
    static unsigned char jwt[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x81, 0xfd, 0x59, 0x02, 0x04, 0x82, 0x2e, 0x01, 0x04};
    OM_uint32 major = gssp_create_empty_oid_set(minor, mechs);
    for (auto [bytes, size] : {std::pair<unsigned char*, size_t>{zb2, sizeof zb2}, {ldap, sizeof ldap},
                               {krb5, sizeof krb5}, {zbnego, sizeof zbnego}, {jwt, sizeof jwt}}) {
        zbgss_OID_desc oid{static_cast<OM_uint32>(size), bytes};
        if (major == 0) major = gssp_add_oid_set_member(minor, &oid, mechs);
    }
    return major;
}

// Every mechanism accepts both mechdata name types. The UTF-8 type is added only when the script
// asks for it, and the host-based service type only for the mechanism named KRB5.
OM_uint32 fakeNamesForMech(OM_uint32* minor, zbgss_OID mech, zbgss_OID_set* types) {
    OM_uint32 major = zbgss_create_empty_oid_set(minor, types);
    if (major != 0) return major;
    zbgss_add_oid_set_member(minor, GSS_C_NT_ZBAT_MECHDATA, types);
    zbgss_add_oid_set_member(minor, GSS_C_NT_ZBAT_MECHDATA_UTF16, types);
    if (script().acceptUtf8) zbgss_add_oid_set_member(minor, GSS_C_NT_ZBAT_MECHDATA_UTF8, types);
    if (nameOf(mech) == "KRB5") zbgss_add_oid_set_member(minor, GSS_C_NT_HOSTBASED_SERVICE, types);
    return 0;
}

// Records whether a name came with the request, and the text and type of its first element if
// there is one, then hands out a new credential valid for 3600 s.
OM_uint32 fakeAcquireCred(OM_uint32* minor, zbgss_name_t name, OM_uint32, zbgss_OID_set, int, zbgss_cred_id_t* cred,
                          zbgss_OID_set*, OM_uint32* time) {
    const auto* record = static_cast<const zbgss_name_desc*>(name);
    recorded().lastNameGiven = record != nullptr;
    if (record != nullptr && record->Count > 0) {
        recorded().lastNameText = textOf(record->pElements[0].Name);
        recorded().lastNameType = record->pElements[0].pNameType;
    }
    auto* fresh = static_cast<FakeCred*>(zbgss_alloc(sizeof(FakeCred)));
    fresh->magic = 7;
    *cred = fresh;
    // Paired with the decrement in fakeReleaseCred, so a count of zero after a test means each
    // acquired credential was released.
    ++recorded().liveCredentials;
    if (time != nullptr) *time = 3600;
    *minor = 0;
    return 0;
}

OM_uint32 fakeReleaseCred(OM_uint32* minor, zbgss_cred_id_t* cred) {
    zbgss_free(*cred);
    *cred = nullptr;
    --recorded().liveCredentials;
    *minor = 0;
    return 0;
}

OM_uint32 fakeInitSecContext(OM_uint32* minor, zbgss_cred_id_t, zbgss_ctx_id_t* context, zbgss_name_t target,
                             zbgss_OID mech, OM_uint32, OM_uint32, zbgss_channel_bindings_t, zbgss_buffer_t input,
                             zbgss_OID*, zbgss_buffer_t output, OM_uint32* flags, OM_uint32*) {
    recorded().lastInitMech = nameOf(mech);
    recorded().initInputs.push_back(input != nullptr ? textOf(*input) : std::string("<none>"));
    const auto* targetRecord = static_cast<const zbgss_name_desc*>(target);
    recorded().lastTargetText = targetRecord != nullptr && targetRecord->Count > 0 ? textOf(targetRecord->pElements[0].Name) : "";
    if (flags != nullptr) *flags = 0;
    if (*context == nullptr) {
        *context = zbgss_alloc(sizeof(FakeContext));
        ++recorded().liveContexts;
        give(output, "step1");
        *minor = 0;
        return ZBGSS_S_CONTINUE_NEEDED;
    }
    give(output, "");
    *minor = script().finalMinor;
    return script().finalMajor;
}

// Frees the context and clears the caller's handle; paired with the increment in
// fakeInitSecContext so liveContexts returns to zero once each context is deleted.
OM_uint32 fakeDeleteSecContext(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t) {
    zbgss_free(*context);
    *context = nullptr;
    --recorded().liveContexts;
    *minor = 0;
    return 0;
}

// Wrap puts 'W' or 'I' (confidentiality or integrity) in front; unwrap takes it off again
// and refuses anything else.
OM_uint32 fakeWrap(OM_uint32* minor, zbgss_ctx_id_t, int conf, OM_uint32, zbgss_buffer_t input, int* confState,
                   zbgss_buffer_t output) {
    // For example, "abc" wrapped with confidentiality becomes "Wabc", and with integrity only
    // "Iabc".
    std::string wrapped = conf ? "W" : "I";
    wrapped += textOf(*input);
    give(output, wrapped);
    if (confState != nullptr) *confState = conf;
    *minor = 0;
    return 0;
}

OM_uint32 fakeUnwrap(OM_uint32* minor, zbgss_ctx_id_t, zbgss_buffer_t input, zbgss_buffer_t output, int* confState,
                     OM_uint32* qop) {
    const std::string text = textOf(*input);
    if (text.empty() || (text[0] != 'W' && text[0] != 'I')) {
        *minor = 0x23000011;
        return ZBGSS_S_BAD_MIC;
    }
    give(output, text.substr(1));
    if (confState != nullptr) *confState = text[0] == 'W';
    if (qop != nullptr) *qop = 0;
    *minor = 0;
    return 0;
}

// One negotiation-log record (DataId 20) behind an unrelated one.
OM_uint32 fakePropertiesForUser(OM_uint32* minor, zbgss_ctx_id_t, zbgss_buffer_t properties) {
    // Values are copied in the host's byte order. The first record has id 7, length 8 and two zero
    // fields. The second has id 20, a length of 6 plus the text, the text's length, then the text:
    // 21 characters here, so a record of 27 bytes and 35 bytes in all.
    std::vector<uint8_t> bytes;
    auto u16 = [&](uint16_t v) {
        bytes.resize(bytes.size() + 2);
        std::memcpy(bytes.data() + bytes.size() - 2, &v, 2);
    };
    u16(7);
    u16(8);
    u16(0);
    u16(0);
    const std::string log = "tried KRB5; chose ZB2";
    u16(20);
    u16(static_cast<uint16_t>(6 + log.size()));
    u16(static_cast<uint16_t>(log.size()));
    bytes.insert(bytes.end(), log.begin(), log.end());
    give(properties, std::string(bytes.begin(), bytes.end()));
    *minor = 0;
    return 0;
}

// The same table serves every vector; entry points not set here stay null from the value
// initialisation.
zbgss_ftn_table_struct makeTable() {
    zbgss_ftn_table_struct table{};
    table.ftn_gssp_configure = fakeConfigure;
    table.ftn_gssp_indicate_mechs = fakeIndicateMechs;
    table.ftn_gssp_inquire_names_for_mech = fakeNamesForMech;
    table.ftn_gssp_acquire_cred = fakeAcquireCred;
    table.ftn_gssp_release_cred = fakeReleaseCred;
    table.ftn_gssp_init_sec_context = fakeInitSecContext;
    table.ftn_gssp_delete_sec_context = fakeDeleteSecContext;
    table.ftn_gssp_wrap = fakeWrap;
    table.ftn_gssp_unwrap = fakeUnwrap;
    table.ftn_gssp_inquire_properties_for_user = fakePropertiesForUser;
    return table;
}

}  // namespace

// Function-local static shared by every fake entry point; tests set it before logging on to steer
// the fake.
FakeScript& script() {
    static FakeScript value;
    return value;
}

// Function-local static the fake entry points write to; tests read it to see what the library
// passed down.
FakeRecord& recorded() {
    static FakeRecord value;
    return value;
}

// Restores both the script and the record to their default-constructed values.
void resetFake() {
    script() = FakeScript{};
    recorded() = FakeRecord{};
}

void configureOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Static, so the table's address, handed to every registration, stays valid for the life
        // of the process.
        static const zbgss_ftn_table_struct table = makeTable();
        for (const char* vector : {"ZB2_vector", "ldapv3_vector", "gssp2gss_vector", "ZBNEGO_vector", "JWT_vector"}) {
            ASSERT_TRUE(zbgss_INT_RegisterLinkedVector(vector, &table));
        }
        OM_uint32 minor = 0;
        zbgss_version_desc version{};
        zbgss_buffer_desc note{0, nullptr};
        // The adapter's version inquiry must succeed; a failure prints the minor status in hex.
        ASSERT_EQ(zembsso::do_gss_inquire_version_v2(0, &minor, &version, &note), 0u) << std::hex << minor;
        zembsso::do_gss_release_buffer(&minor, &note);
    });
}

// Looks the OID up by mechanism name through the library; a failed lookup is reported as a test
// failure, and the caller still receives whatever pointer resulted.
zbgss_OID mechOid(const char* name) {
    zbgss_buffer_desc text{std::strlen(name), const_cast<char*>(name)};
    zbgss_OID oid = nullptr;
    OM_uint32 minor = 0;
    EXPECT_EQ(zbgss_inquire_mech_oid(&minor, &text, &oid, nullptr), 0u) << name;
    return oid;
}

// A null OID gives an empty vector; otherwise a copy of its length bytes.
std::vector<uint8_t> mechOidBytes(const char* name) {
    const zbgss_OID oid = mechOid(name);
    if (oid == nullptr) return {};
    const auto* bytes = static_cast<const uint8_t*>(oid->elements);
    return {bytes, bytes + oid->length};
}

// All fields are big-endian. The parcel opens with id 167 and its total length, followed by a
// 32-bit 1, the OID's size and the OID bytes. Two 12-byte properties follow, ids 16 and 112, each
// holding 1 or 0. For a 12-byte OID the total is 4 + 4 + 4 + 12 + 24 = 48.
std::vector<uint8_t> authMechParcel(const std::vector<uint8_t>& oid, bool gatewayDefault, bool gatewayDefaultNego) {
    std::vector<uint8_t> parcel;
    auto u16 = [&](uint16_t v) {
        parcel.push_back(static_cast<uint8_t>(v >> 8));
        parcel.push_back(static_cast<uint8_t>(v));
    };
    auto u32 = [&](uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    };
    u16(167);
    u16(0);  // length, set below
    u32(1);
    u32(static_cast<uint32_t>(oid.size()));
    parcel.insert(parcel.end(), oid.begin(), oid.end());
    auto property = [&](uint16_t id, uint32_t value) {
        u16(id);
        u16(12);
        u32(1);
        u32(value);
    };
    property(16, gatewayDefault ? 1 : 0);
    property(112, gatewayDefaultNego ? 1 : 0);
    // The length field counts the whole parcel, including its own 4-byte header, so it is written
    // only once both properties are in.
    parcel[2] = static_cast<uint8_t>(parcel.size() >> 8);
    parcel[3] = static_cast<uint8_t>(parcel.size());
    return parcel;
}

}  // namespace zembsso_test
