// Test doubles for the logon road: a security adapter that plays a scripted token exchange and
// records what it was given, a message protection that passes bytes through unchanged, a rows
// factory that sends each request as a Start message, and a fake resolver of host names.
// Each double is installed for the life of a scope object.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zembricasql/connect/connect.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/driver/driver.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/wire/parcel.h"
#include "zembricasql/wire/responses.h"
#include "zembricasql/security/security_adapter.h"
#include "zembricasql/security/security_hooks.h"
#include "zembricasql/transport/transport.h"

namespace zembrica::testing {

// Copies the bytes into a block from std::malloc, because the release calls below hand it to
// std::free. An empty vector gives a null value with length zero, and the memcpy is skipped for
// it.
inline SecurityBuffer mallocBuffer(const std::vector<uint8_t>& bytes) {
    SecurityBuffer buffer;
    buffer.length = bytes.size();
    buffer.value = bytes.empty() ? nullptr : std::malloc(bytes.size());
    if (!bytes.empty()) std::memcpy(buffer.value, bytes.data(), bytes.size());
    return buffer;
}

// One step of the scripted exchange: the status gss_call answers and the token it gives.
struct GssStep {
    // Defaults to kGssComplete, so a step written with only a token answers with that status.
    uint32_t status = kGssComplete;
    std::vector<uint8_t> token;
};

// Answers each SecurityAdapter call from its public fields and records what it was given.
// outstanding goes up for each non-empty buffer handed out and down for each one released, so it
// comes back to its earlier value once the code under test has released every buffer it got.
class FakeSecurityAdapter final : public SecurityAdapter {
public:
    // gss_call answers its nth call with steps[n]. The index is the size of callInputs, so
    // clearing callInputs starts the script over; RowsSession::open does this before each lease.
    std::vector<GssStep> steps;              // answered in order
    // Returned as is by gss_init.
    uint32_t initStatus = 0;
    // Returned by gss_append_common_mechs_list, which also sets a fixed nonzero reason whenever
    // this is nonzero.
    uint32_t appendStatus = 0;
    // Returned as is by gss_gen_cred_from_logon.
    int32_t generateCredentials = 0;

    // What the adapter saw.
    std::mutex mutex;
    // A copy of each parcel given to gss_append_common_mechs_list, in call order.
    std::vector<std::vector<uint8_t>> appendedParcels;
    // A copy of each gss_call input, in call order. Its size also picks the next step.
    std::vector<std::vector<uint8_t>> callInputs;
    // The last values given to gss_set_user_mech_info and gss_init. Each call overwrites the
    // earlier ones.
    std::string mechName, logonData, hostName, quotedUser, quotedPassword;
    uint32_t charset = 0, negoLevel = 0;
    // terms counts gss_term calls and releases counts do_gss_release_buffer calls; outstanding is
    // described on the class.
    int terms = 0, releases = 0, outstanding = 0;

    // The version inquiry's answer and the note it hands back.
    uint32_t versionStatus = 0;
    // Handed back through the minor status of the version inquiry.
    uint32_t versionMinor = 0;
    // Copied into the inquiry's message buffer. An empty note gives a null buffer, which is not
    // counted in outstanding.
    std::string versionNote = "ok";

    // The version is fixed; only the minor status, the note and the returned status come from the
    // fields.
    uint32_t do_gss_inquire_version_v2(uint32_t, uint32_t& minor, SecurityLibraryVersion& version,
                                       SecurityBuffer& message) override {
        minor = versionMinor;
        version = {16, 20, 26, 1};
        message = mallocBuffer(std::vector<uint8_t>(versionNote.begin(), versionNote.end()));
        // Counts only a buffer that was really allocated, matching the release call, which
        // uncounts only a non-empty buffer.
        if (message.value != nullptr) ++outstanding;
        return versionStatus;
    }
    // Frees the buffer and clears it, so releasing the same buffer a second time frees nothing and
    // leaves outstanding alone, though releases still goes up.
    uint32_t do_gss_release_buffer(uint32_t& minor, SecurityBuffer& buffer) override {
        minor = 0;
        if (buffer.value != nullptr || buffer.length != 0) --outstanding;
        std::free(buffer.value);
        buffer = {};
        ++releases;
        return 0;
    }
    // Holds the mutex while it appends to appendedParcels.
    uint32_t gss_append_common_mechs_list(security_struct** record, uint32_t, uint32_t& reason,
                                          std::span<const uint8_t> parcel) override {
        std::lock_guard<std::mutex> lock(mutex);
        reason = 0;
        // Gives a null handle the address of m_record. gss_init does the same, so whichever of the
        // two runs first, both leave the same non-null handle.
        if (*record == nullptr) *record = reinterpret_cast<security_struct*>(&m_record);
        appendedParcels.emplace_back(parcel.begin(), parcel.end());
        // The reason is set only when the configured status reports failure.
        if (appendStatus != 0) reason = 0xE1000123;
        return appendStatus;
    }
    // Sizes the list to width zero bytes, then writes an eight-byte, space-padded name at its
    // start.
    uint32_t gss_get_available_mechs(security_struct**, uint32_t, uint32_t& reason, std::vector<uint8_t>& mechs,
                                     uint32_t width) override {
        reason = 0;
        mechs.assign(width, 0);
        std::memcpy(mechs.data(), "FAKE    ", 8);
        return 0;
    }
    uint32_t gss_set_user_mech_info(security_struct**, uint32_t, uint32_t& reason, std::string_view name,
                                    std::string_view data) override {
        reason = 0;
        mechName = name;
        logonData = data;
        return 0;
    }
    uint32_t gss_set_mech_char_set(security_struct**, uint32_t& reason, uint32_t code) override {
        reason = 0;
        charset = code;
        return 0;
    }
    uint32_t gss_set_gtw_negomech_level(security_struct**, uint32_t level) override {
        negoLevel = level;
        return 0;
    }
    // Records the host and credentials exactly as passed and returns initStatus. It fills a null
    // handle the same way as the append call.
    uint32_t gss_init(security_struct** record, uint32_t, uint32_t& reason, std::string_view host,
                      std::string_view user, std::string_view password) override {
        reason = 0;
        if (*record == nullptr) *record = reinterpret_cast<security_struct*>(&m_record);
        hostName = host;
        quotedUser = user;
        quotedPassword = password;
        return initStatus;
    }
    int32_t gss_gen_cred_from_logon(security_struct**) override { return generateCredentials; }
    // Calls past the end of steps get a fixed status with no token.
    uint32_t gss_call(security_struct**, uint32_t, uint32_t& reason, std::span<const uint8_t> input,
                      SecurityBuffer& output) override {
        reason = 0;
        callInputs.emplace_back(input.begin(), input.end());
        const size_t index = callInputs.size() - 1;
        const GssStep step = index < steps.size() ? steps[index] : GssStep{0x00090000, {}};
        output = mallocBuffer(step.token);
        // An empty token gives a null buffer from mallocBuffer, so only a non-empty token is
        // counted.
        if (!step.token.empty()) ++outstanding;
        return step.status;
    }
    // Allocates four bytes on every call and counts them, so each call needs a matching release to
    // bring outstanding back.
    uint32_t gss_get_actual_mech_name(security_struct**, uint32_t, uint32_t& reason, SecurityBuffer& name) override {
        reason = 0;
        name = mallocBuffer({'F', 'A', 'K', 'E'});
        ++outstanding;
        return 0;
    }
    // Clears the caller's handle and counts the call. Nothing is freed, since the handle only ever
    // points at m_record.
    uint32_t gss_term(security_struct** record, uint32_t, uint32_t& reason) override {
        reason = 0;
        ++terms;
        *record = nullptr;
        return 0;
    }

private:
    // Storage whose address serves as the handle. It lives as long as the adapter.
    int m_record = 0;
};

// Installs an adapter for the scope; the default comes back afterwards.
class ScopedSecurityAdapter {
public:
    // Saves the adapter that is installed now before replacing it, and the destructor reinstalls
    // it. Nested scopes are destroyed in reverse order, so each restores the adapter that was
    // there before it.
    explicit ScopedSecurityAdapter(std::shared_ptr<SecurityAdapter> adapter) : m_previous(securityAdapter()) {
        installSecurityAdapter(std::move(adapter));
    }
    ~ScopedSecurityAdapter() { installSecurityAdapter(m_previous); }

private:
    std::shared_ptr<SecurityAdapter> m_previous;
};

// Wrap and unwrap that hand the bytes back unchanged, so that protected messages stay readable.
class PassThroughProtection final : public MessageProtection {
public:
    // Copies the input into a fresh malloc block and reports confidentiality as applied.
    // releaseBuffer frees that block.
    uint32_t wrap(security_struct**, uint32_t& minor, int, uint32_t, std::span<const uint8_t> input,
                  int& confidentialityApplied, ProtectionBuffer& output) override {
        minor = 0;
        confidentialityApplied = 1;
        output = mallocBuffer(std::vector<uint8_t>(input.begin(), input.end()));
        return 0;
    }
    // Mirrors wrap: returns a copy of the input, with quality of protection 0.
    uint32_t unwrap(security_struct**, uint32_t& minor, std::span<const uint8_t> input, ProtectionBuffer& output,
                    int& confidentialityApplied, uint32_t& qop) override {
        minor = 0;
        confidentialityApplied = 1;
        qop = 0;
        output = mallocBuffer(std::vector<uint8_t>(input.begin(), input.end()));
        return 0;
    }
    uint32_t releaseBuffer(uint32_t& minor, ProtectionBuffer& buffer) override {
        minor = 0;
        std::free(buffer.value);
        buffer = {};
        return 0;
    }
};

// Installs a fresh PassThroughProtection for the scope and reinstalls the previous protection when
// it ends.
class ScopedPassThroughProtection {
public:
    ScopedPassThroughProtection() : m_previous(messageProtection()) {
        installMessageProtection(std::make_shared<PassThroughProtection>());
    }
    ~ScopedPassThroughProtection() { installMessageProtection(m_previous); }

private:
    std::shared_ptr<MessageProtection> m_previous;
};

// A rows object that sent its request as a Start message with one request parcel and read the
// success reply.
class StartMessageRows final : public zembricaRowsObject {
public:
    // Close does nothing and Columns is empty. Next returns false on its first call, so a caller
    // sees no rows at all.
    Error Close() override { return Error(); }
    std::string String() const override { return "start-message rows"; }
    std::vector<std::string> Columns() override { return {}; }
    Result<bool> Next(std::vector<sqldriver::Value>&) override { return false; }
};

// Puts the request text into one PCLREQUEST parcel and wraps it in a Request-class Start message
// with kNextRequestNumber. The message goes out through sendAndReceive. A transport failure and an
// error reply both come back as a null rows object with that error. The context, the arguments and
// the flag are not used.
inline RowsOutcome sendStartMessage(zembricaStatementRecord stmt, const Context&,
                                    std::span<const sqldriver::NamedValue>, bool) {
    zembricaConnection& con = *stmt.m_con;
    const std::string& text = stmt.m_sRequestText;
    const std::vector<uint8_t> parcel =
        makeParcel(flavor::PCLREQUEST, {ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())});
    const std::vector<uint8_t> request =
        makeMessage(con, message_class::Request, message_kind::Start, kNextRequestNumber, {ByteView(parcel)});
    Result<std::vector<uint8_t>> reply = sendAndReceive(con, request);
    if (!reply.ok()) return {nullptr, reply.error()};
    if (Error failed = processMessageSuccessOrError(con, reply.value(), true)) return {nullptr, failed};
    return {std::make_unique<StartMessageRows>(), Error()};
}

class ScopedRowsFactory {
public:
    // Installs sendStartMessage unless another factory is given. The destructor installs nullptr
    // rather than any factory that was there before.
    explicit ScopedRowsFactory(RowsFactory factory = sendStartMessage) { installRowsFactory(std::move(factory)); }
    ~ScopedRowsFactory() { installRowsFactory(nullptr); }
};

// Host names mapped to address lists; reverse lookups answer the names given.
class FakeResolver final : public Resolver {
public:
    // Exact host names mapped to the addresses lookupHost returns for them.
    std::map<std::string, std::vector<std::string>> hosts;
    // Addresses mapped to the names lookupAddr returns for them.
    std::map<std::string, std::vector<std::string>> reverse;
    // Every name asked of lookupHost, in order, including names that fail.
    std::vector<std::string> lookups;
    // The answer to every name not in hosts, as a wildcard record gives; none: no such host.
    std::optional<std::vector<std::string>> wildcard;

    Result<std::vector<std::string>> lookupHost(std::string_view name) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        lookups.emplace_back(name);
        auto it = hosts.find(std::string(name));
        if (it == hosts.end() && wildcard) return *wildcard;
        if (it == hosts.end()) return Error::fromText(fmt::format("lookup {}: no such host", name));
        return it->second;
    }
    // Uses only the reverse map: no wildcard applies, and the address is not recorded in lookups.
    Result<std::vector<std::string>> lookupAddr(std::string_view address) override {
        auto it = reverse.find(std::string(address));
        if (it == reverse.end()) return Error::fromText(fmt::format("lookup {}: no such host", address));
        return it->second;
    }

private:
    // Held by lookupHost while it records into lookups and reads hosts.
    std::mutex m_mutex;
};

class ScopedResolver {
public:
    // Saves the resolver that is installed now and reinstalls it when the scope ends, the same way
    // as the other scope objects.
    explicit ScopedResolver(std::shared_ptr<Resolver> replacement) : m_previous(resolver()) {
        installResolver(std::move(replacement));
    }
    ~ScopedResolver() { installResolver(m_previous); }

private:
    std::shared_ptr<Resolver> m_previous;
};

}  // namespace zembrica::testing
