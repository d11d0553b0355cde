/*
 * Provides the process-wide SecurityAdapter: a built-in implementation that has no mechanism, and
 * a slot guarded by a mutex, which installSecurityAdapter replaces and securityAdapter reads. The
 * built-in adapter never creates a security record. It zeroes every output it is handed and
 * answers with 0 or with kSecurityStatusInvalidParameter (1201). The slot is a function-local
 * static. Readers get a copy of the shared_ptr, so an adapter swapped out while a call is running
 * stays alive until that call drops its copy.
 */
#include "zembricasql/security/security_adapter.h"

#include <mutex>

namespace zembrica {

namespace {

// A security library with no mechanism: nothing to choose, so every logon call is refused.
class NoMechanismAdapter final : public SecurityAdapter {
public:
    // The version inquiry succeeds with a zeroed version and an empty message, so the caller has
    // no buffer to release.
    uint32_t do_gss_inquire_version_v2(uint32_t, uint32_t& minor, SecurityLibraryVersion& version,
                                       SecurityBuffer& message) override {
        minor = 0;
        version = {};
        message = {};
        return 0;
    }
    uint32_t do_gss_release_buffer(uint32_t& minor, SecurityBuffer& buffer) override {
        minor = 0;
        buffer = {};
        return 0;
    }
    // A mechanism announcement is accepted and discarded: the record field is not touched, so no
    // record comes into being.
    uint32_t gss_append_common_mechs_list(security_struct**, uint32_t, uint32_t& reason,
                                          std::span<const uint8_t>) override {
        reason = 0;
        return 0;
    }
    // mechs is emptied before the refusal, so a caller that looks at it anyway finds no records
    // rather than earlier contents.
    uint32_t gss_get_available_mechs(security_struct**, uint32_t, uint32_t& reason, std::vector<uint8_t>& mechs,
                                     uint32_t) override {
        reason = 0;
        mechs.clear();
        return kSecurityStatusInvalidParameter;
    }
    uint32_t gss_set_user_mech_info(security_struct**, uint32_t, uint32_t& reason, std::string_view,
                                    std::string_view) override {
        reason = 0;
        return kSecurityStatusInvalidParameter;
    }
    uint32_t gss_set_mech_char_set(security_struct**, uint32_t& reason, uint32_t) override {
        reason = 0;
        return kSecurityStatusInvalidParameter;
    }
    uint32_t gss_set_gtw_negomech_level(security_struct**, uint32_t) override { return kSecurityStatusInvalidParameter; }
    uint32_t gss_init(security_struct**, uint32_t, uint32_t& reason, std::string_view, std::string_view,
                      std::string_view) override {
        reason = 0;
        return kSecurityStatusInvalidParameter;
    }
    // 0 is not above 0, so the database credential is never taken as derived from the logon.
    int32_t gss_gen_cred_from_logon(security_struct**) override { return 0; }
    uint32_t gss_call(security_struct**, uint32_t, uint32_t& reason, std::span<const uint8_t>,
                      SecurityBuffer& output) override {
        reason = 0;
        output = {};
        return kSecurityStatusInvalidParameter;
    }
    uint32_t gss_get_actual_mech_name(security_struct**, uint32_t, uint32_t& reason, SecurityBuffer& name) override {
        reason = 0;
        name = {};
        return kSecurityStatusInvalidParameter;
    }
    // Succeeds only when there is nothing to release (a null field or a null record). This adapter
    // never makes a record, so it has nothing it could free, and a record that is present is
    // answered with 1201.
    uint32_t gss_term(security_struct** record, uint32_t, uint32_t& reason) override {
        reason = 0;
        return record != nullptr && *record != nullptr ? kSecurityStatusInvalidParameter : 0;
    }
};

// Both installSecurityAdapter and securityAdapter take this lock, so a reader never sees the slot
// while it is being replaced.
std::mutex g_mutexSecurityAdapter;

// The static inside the function is built on first use, so the built-in adapter exists whatever
// the order of static initialisation. It is returned by reference so that the functions below
// assign to it in place.
std::shared_ptr<SecurityAdapter>& installedAdapter() {
    static std::shared_ptr<SecurityAdapter> adapter = std::make_shared<NoMechanismAdapter>();
    return adapter;
}

}  // namespace

void installSecurityAdapter(std::shared_ptr<SecurityAdapter> adapter) {
    // A null argument is replaced by a new built-in adapter before the lock is taken, so nullptr
    // restores the default behaviour.
    if (!adapter) adapter = std::make_shared<NoMechanismAdapter>();
    std::lock_guard<std::mutex> lock(g_mutexSecurityAdapter);
    installedAdapter() = std::move(adapter);
}

// Returns a copy made under the lock, which keeps the adapter alive for the caller even if another
// thread installs a different one right after.
std::shared_ptr<SecurityAdapter> securityAdapter() {
    std::lock_guard<std::mutex> lock(g_mutexSecurityAdapter);
    return installedAdapter();
}

}  // namespace zembrica
