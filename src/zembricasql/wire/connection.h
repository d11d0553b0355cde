// The connection record: one database session that connecting, the configuration exchange,
// the transport, the response readers, the security adapter and the driver objects all work
// on. It owns its parameters, its socket, its deferred large objects and its bulk managers.
// One caller uses a connection at a time; only the deferred large objects are guarded, since
// binding and request code may register and take them back from any thread.
//
// The error constructors are members because every driver error text carries the session
// number and every constructor logs by the connection's own log mask. They never fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zembricasql/wire/bulk_interfaces.h"
#include "zembricasql/wire/capabilities.h"
#include "zembricasql/errors/errors.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/params/params.h"

// The security adapter's per-connection record, created by the adapter during the
// configuration exchange and freed by its termination call.
struct security_struct;

namespace zembrica {

// The chosen network connection (plain TCP or TLS with WebSocket frames), defined by the
// transport.
class Socket;

// One bound parameter's encoding, defined by the binding code.
struct bindMetadata;

// Process-wide count of connections made; a connection's identity is its value in hex.
extern std::atomic<uint64_t> g_uConnectionCount;

class zembricaConnection {
public:
    // A new record with the initial values of a connection not yet connected: a fresh
    // identity, auto-commit on, empty capability records, no socket, session 0.
    explicit zembricaConnection(ConParams params);
    ~zembricaConnection();

    zembricaConnection(const zembricaConnection&) = delete;
    zembricaConnection& operator=(const zembricaConnection&) = delete;

    // "VERSION con=0x... sess=N": the text form every trace line uses for a connection.
    std::string String() const;

    bool hasTraceLog() const { return m_params.hasTraceLog(); }
    bool hasDebugLog() const { return m_params.hasDebugLog(); }
    bool hasDumpLog() const { return m_params.hasDumpLog(); }
    bool hasTimingLog() const { return m_params.hasTimingLog(); }

    // --- Errors -------------------------------------------------------------------------

    // "[Version V] [Session S] [Zembrica SQL Driver] MESSAGE", stack lines, cause.
    template <class... Args>
    Error makeDriverError(const Error& cause, fmt::format_string<Args...> format, Args&&... args) const {
        return makeDriverErrorMessage(cause, fmt::format(format, std::forward<Args>(args)...));
    }

    // "[Version V] [Session S] [Zembrica SQL Driver] [Error N] MESSAGE", stack lines, cause.
    template <class... Args>
    Error makeDriverErrorCode(const Error& cause, int number, fmt::format_string<Args...> format,
                              Args&&... args) const {
        return makeDriverErrorCodeMessage(cause, number, fmt::format(format, std::forward<Args>(args)...));
    }

    Error makeDriverErrorMessage(const Error& cause, std::string message) const;
    Error makeDriverErrorCodeMessage(const Error& cause, int number, std::string message) const;

    // "[Version V] [Session S] [Zembrica Security] MESSAGE from CALL maj_stat=D (0xX)
    // min_stat=D (0xX)" with stack lines and the cause, if any; the message is chosen by the
    // status.
    Error makeSecurityError(std::string_view call, uint32_t majorStatus, uint32_t minorStatus,
                            const Error& cause = Error()) const;

    // "[Version V] [Session S] [Zembrica Database] [Error CODE] TEXT", stack lines, cause.
    Error formatDatabaseError(const Error& cause, uint16_t code, std::string_view text) const;

    // The database error of a Failure or Error parcel (the whole parcel with its header).
    // A parcel too short for its fields gives the fields that are there (a missing code is 0,
    // a message is cut to the bytes present).
    Error makeChainedDatabaseError(const Error& cause, std::span<const uint8_t> parcel) const;
    Error makeDatabaseError(std::span<const uint8_t> parcel) const { return makeChainedDatabaseError(Error(), parcel); }

    // "[Zembrica Database] [Warning CODE] TEXT": a warning text without stack lines.
    std::string formatDatabaseWarning(uint16_t code, std::string_view text) const;

    // Independent failures of one step: "CHAIN\nERROR"; otherwise the one present, or none.
    Error chainErrors(const Error& chain, const Error& error) const;

    // The number in the first "[Error N]" of the text; 0 when there is none or it does not fit.
    int64_t getErrorCode(const Error& error) const;

    // --- Deferred large objects -----------------------------------------------------------

    // Stores the bytes under a new token and returns it: the first is 1; after the largest
    // 32-bit token they start again at 1, passing over tokens still in use.
    int32_t registerDeferredLob(std::vector<uint8_t> bytes);

    // Takes back the bytes stored under the token and forgets them; none when unknown.
    std::optional<std::vector<uint8_t>> unRegisterDeferredLob(int32_t token);

    // --- Fields ---------------------------------------------------------------------------

    std::string m_sConnectionID;                     // hex of g_uConnectionCount for this connection
    ConParams m_params;
    std::vector<uint32_t> m_auPorts;                 // ports to try
    bool m_bAutoCommit = true;
    config m_config;                                 // database capabilities
    gtwConfig m_gtwConfig;                           // gateway capabilities
    std::shared_ptr<Socket> m_socket;                // none before connecting and after closing
    std::string m_sCertStatus;                       // empty for a plain socket
    std::string m_sConnectedHostName;
    bool m_bBrowserAuth = false;
    security_struct* m_pSecurity = nullptr;          // adapter calls receive &m_pSecurity
    uint64_t m_uCryptoNonce = 0;
    uint32_t m_uSessionNumber = 0;                   // from the Assign reply
    uint16_t m_uHostID = 0;
    uint32_t m_uCurrentRequestNumber = 0;
    uint32_t m_uLogonSequenceNumber = 0;
    bool m_bLoggedOn = false;
    bool m_bInTransaction = false;
    bool m_bRNPActive = false;
    bool m_bRedriveActive = false;

    std::mutex m_mutexDeferredLobs;                  // guards the next two fields
    int32_t m_nDeferredLobToken = 0;
    std::map<int32_t, std::vector<uint8_t>> m_mapDeferredLobs;

    int m_nConnectAttempts = 0;
    int m_nConnectFailures = 0;
    std::chrono::nanoseconds m_durConnectTime{0};
    std::chrono::nanoseconds m_durConnectTotalTime{0};

    // Per-row error texts of bulk loads, and the bulk manager, by request text.
    std::map<std::string, std::vector<std::string>> m_mapRequestToErrors;
    std::map<std::string, std::shared_ptr<bulkManager>> m_mapRequestToManager;

    // On a load session: the bind metadata of its rows, and rows placed in the last message.
    std::shared_ptr<const std::vector<bindMetadata>> m_burstloadBindMetadata;
    int m_nBurstLoadCurrentRow = 0;
    // On a load session: the buffer its data messages are built in, reused from one to the next.
    std::vector<uint8_t> m_burstloadMessage;
    // On an export session: the byte length of the block key.
    int m_nBurstExportReqMsgLen = 0;

    uint8_t m_uSecurityRequired = 0;
    uint8_t m_uConfidentialityRequired = 0;
    uint32_t m_uSecurityLevel = 0;
};

}  // namespace zembrica

// A connection prints as its text form.
template <>
struct fmt::formatter<zembrica::zembricaConnection> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const zembrica::zembricaConnection& con, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(con.String(), ctx);
    }
};
