/*
 * Puts the zembsso functions behind the driver's SecurityAdapter and MessageProtection interfaces
 * and registers one instance of each, through the static g_zembssoInstalled at load time. Each
 * override turns reference arguments into the library's pointer arguments and moves buffer
 * descriptors between the driver's types and zbgss_buffer_desc. It then returns the library's
 * status unchanged. Output that comes with a refusing status from gss_call, wrap or unwrap is
 * freed here. Any other output goes back to the caller, who releases it through
 * do_gss_release_buffer or releaseBuffer.
 */
#include "zembsso/install.h"

#include <cstring>
#include <memory>
#include <string>

#include "zembricasql/security/security_adapter.h"
#include "zembricasql/security/security_hooks.h"
#include "zembsso/zembsso.h"

namespace zembrica {

namespace {

// Both conversions carry only the length and the pointer. The descriptor and the driver's buffer
// therefore name the same memory, and whoever releases one releases the other.
zbgss_buffer_desc toLibrary(const ProtectionBuffer& buffer) { return {buffer.length, buffer.value}; }
ProtectionBuffer fromLibrary(const zbgss_buffer_desc& buffer) { return {buffer.length, buffer.value}; }

// The driver does not read or release an output buffer that came with a refusal (a
// protection token flagged as a duplicate still carries its clear bytes), so the adapter
// frees it then.
void dropRefusedOutput(uint32_t status, zbgss_buffer_desc& out) {
    // Status 0 keeps its output. Any other status frees a present buffer and leaves the descriptor
    // as {0, nullptr}, so the caller gets an empty buffer back.
    if (status == 0 || out.value == nullptr) return;
    zbgss_secure_free(out.value, out.length);
    out = {0, nullptr};
}

// A read-only view handed to the library as its input buffer type.
zbgss_buffer_desc inputBuffer(std::span<const uint8_t> bytes) {
    // The const_cast is needed only because the library's descriptor holds a non-const pointer.
    return {bytes.size(), const_cast<uint8_t*>(bytes.data())};
}

class ZembssoAdapter final : public SecurityAdapter {
public:
    uint32_t do_gss_inquire_version_v2(uint32_t logMask, uint32_t& minor, SecurityLibraryVersion& version,
                                       SecurityBuffer& message) override {
        // The version fields are copied out whatever the status. Zero-initialising them means that
        // any field the call leaves unset reads as 0.
        zbgss_version_desc library{};
        zbgss_buffer_desc note{0, nullptr};
        const uint32_t status = zembsso::do_gss_inquire_version_v2(logMask, &minor, &library, &note);
        version = {library.MajorRelease, library.MinorRelease, library.MaintenanceRelease, library.EmergencyRelease};
        // The configuration note goes to the caller, who releases it with do_gss_release_buffer.
        message = fromLibrary(note);
        return status;
    }

    uint32_t do_gss_release_buffer(uint32_t& minor, SecurityBuffer& buffer) override {
        zbgss_buffer_desc library = toLibrary(buffer);
        const uint32_t status = zembsso::do_gss_release_buffer(&minor, &library);
        // The descriptor is copied back so the caller sees what the library left in it after the
        // release.
        buffer = fromLibrary(library);
        return status;
    }

    uint32_t gss_append_common_mechs_list(security_struct** record, uint32_t logMask, uint32_t& reason,
                                          std::span<const uint8_t> parcel) override {
        return zembsso::gss_append_common_mechs_list(record, logMask, &reason, parcel);
    }

    uint32_t gss_get_available_mechs(security_struct** record, uint32_t logMask, uint32_t& reason,
                                     std::vector<uint8_t>& mechs, uint32_t recordWidth) override {
        uint8_t* array = nullptr;
        uint32_t length = 0;
        const uint32_t status = zembsso::gss_get_available_mechs(record, logMask, &reason, &array, &length, recordWidth);
        // A null array yields an empty vector whatever the length says. The library's array is
        // freed right after the copy, so the caller owns only the vector.
        mechs.assign(array, array + (array != nullptr ? length : 0));
        zembsso::gss_free(array);
        return status;
    }

    uint32_t gss_set_user_mech_info(security_struct** record, uint32_t logMask, uint32_t& reason,
                                    std::string_view mechName, std::string_view logonData) override {
        // The name field is exactly 8 characters, blank-padded.
        char name[ZEMBSSO_MECH_NAME_LENGTH];
        // Blank-fills first, then copies at most 8 characters, so "KRB5" becomes "KRB5" followed
        // by four blanks and longer names are cut to 8. An empty name is passed as null instead.
        std::memset(name, ' ', sizeof name);
        std::memcpy(name, mechName.data(), std::min(mechName.size(), sizeof name));
        return zembsso::gss_set_user_mech_info(record, logMask, &reason, mechName.empty() ? nullptr : name,
                                               logonData.data(), logonData.size());
    }

    uint32_t gss_set_mech_char_set(security_struct** record, uint32_t& reason, uint32_t charsetCode) override {
        return zembsso::gss_set_mech_char_set(record, &reason, charsetCode);
    }

    uint32_t gss_set_gtw_negomech_level(security_struct** record, uint32_t level) override {
        return zembsso::gss_set_gtw_negomech_level(record, level);
    }

    uint32_t gss_init(security_struct** record, uint32_t logMask, uint32_t& reason, std::string_view hostName,
                      std::string_view quotedUser, std::string_view quotedPassword) override {
        // Null is passed for maxTokenSize and packageList, and an empty view for the domain.
        return zembsso::gss_init(record, logMask, &reason, nullptr, nullptr, hostName, quotedUser, quotedPassword, {});
    }

    int32_t gss_gen_cred_from_logon(security_struct** record) override {
        return zembsso::gss_gen_cred_from_logon(record);
    }

    uint32_t gss_call(security_struct** record, uint32_t logMask, uint32_t& reason, std::span<const uint8_t> input,
                      SecurityBuffer& output) override {
        zbgss_buffer_desc in = inputBuffer(input);
        zbgss_buffer_desc out{0, nullptr};
        const uint32_t status = zembsso::gss_call(record, logMask, &reason, &in, &out);
        // A continue-needed status is exempt because its output is the token to send to the
        // gateway. Only the remaining non-zero statuses have their output dropped.
        if (status != kGssContinueNeeded) dropRefusedOutput(status, out);
        output = fromLibrary(out);
        return status;
    }

    uint32_t gss_get_actual_mech_name(security_struct** record, uint32_t logMask, uint32_t& reason,
                                      SecurityBuffer& name) override {
        zbgss_buffer_desc out{0, nullptr};
        const uint32_t status = zembsso::gss_get_actual_mech_name(record, logMask, &reason, &out);
        name = fromLibrary(out);
        return status;
    }

    uint32_t gss_term(security_struct** record, uint32_t logMask, uint32_t& reason) override {
        return zembsso::gss_term(record, logMask, &reason);
    }
};

class ZembssoProtection final : public MessageProtection {
public:
    uint32_t wrap(security_struct** record, uint32_t& minorStatus, int confidentialityRequested, uint32_t qop,
                  std::span<const uint8_t> input, int& confidentialityApplied, ProtectionBuffer& output) override {
        zbgss_buffer_desc in = inputBuffer(input);
        zbgss_buffer_desc out{0, nullptr};
        // Zeroed before the call, so the driver sees 0 when the library does not set it.
        confidentialityApplied = 0;
        const uint32_t status =
            zembsso::zembsso_gss_wrap(record, &minorStatus, confidentialityRequested, qop, &in, &confidentialityApplied, &out);
        // Unlike gss_call, every non-zero status here drops the output.
        dropRefusedOutput(status, out);
        output = fromLibrary(out);
        return status;
    }

    uint32_t unwrap(security_struct** record, uint32_t& minorStatus, std::span<const uint8_t> input,
                    ProtectionBuffer& output, int& confidentialityApplied, uint32_t& qopApplied) override {
        zbgss_buffer_desc in = inputBuffer(input);
        zbgss_buffer_desc out{0, nullptr};
        confidentialityApplied = 0;
        // Both out-values start at 0 for the same reason as in wrap.
        qopApplied = 0;
        const uint32_t status =
            zembsso::zembsso_gss_unwrap(record, &minorStatus, &in, &out, &confidentialityApplied, &qopApplied);
        dropRefusedOutput(status, out);
        output = fromLibrary(out);
        return status;
    }

    uint32_t releaseBuffer(uint32_t& minorStatus, ProtectionBuffer& buffer) override {
        zbgss_buffer_desc library = toLibrary(buffer);
        // Protection buffers are released through the same library call as the logon buffers.
        const uint32_t status = zembsso::do_gss_release_buffer(&minorStatus, &library);
        buffer = fromLibrary(library);
        return status;
    }
};

// Installs the adapter when the library is loaded.
const bool g_zembssoInstalled = (installZembssoAdapter(), true);

}  // namespace

void installZembssoAdapter() {
    // Each call makes fresh instances and hands them to the two install functions.
    installSecurityAdapter(std::make_shared<ZembssoAdapter>());
    installMessageProtection(std::make_shared<ZembssoProtection>());
}

}  // namespace zembrica

// Named by the component's link options, so that a link of the component always takes this
// file and with it the registration above.
extern "C" const int zembsso_adapter_registration = 1;
