// From the host parameter to one open, checked socket: host discovery (the database's numbered
// cop names, rotation from one connection to the next, de-duplication), the concurrent connect
// (at most concurrent_limit dials at once, a new one every concurrent_interval milliseconds,
// fail-fast memory of recent failures), and the checks that make a socket usable: the
// certificate check and WebSocket upgrade on the HTTPS port, and under sslmode ALLOW and PREFER
// a configuration exchange that must satisfy the gateway's port rules.
//
// Names are resolved through the Resolver interface (the system's resolver unless a test
// installs another). Every read of the upgrade and of the probe is bounded by connect_timeout,
// so a silent gateway ends the attempt instead of holding the connect forever. On return the
// only socket left open is the connection's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zembricasql/errors/errors.h"
#include "zembricasql/transport/transport.h"

namespace zembrica {

class zembricaConnection;

// --- Name resolution ----------------------------------------------------------------------

class Resolver {
public:
    virtual ~Resolver() = default;
    // The addresses of a name, as texts, in the resolver's order.
    virtual Result<std::vector<std::string>> lookupHost(std::string_view name) = 0;
    // The names of an address.
    virtual Result<std::vector<std::string>> lookupAddr(std::string_view address) = 0;
};

// getaddrinfo and getnameinfo.
std::shared_ptr<Resolver> systemResolver();
// The resolver used from now on (nullptr restores the system's).
void installResolver(std::shared_ptr<Resolver> resolver);
std::shared_ptr<Resolver> resolver();

// True when the text is an IPv4 or IPv6 address.
bool isIPAddress(std::string_view text);

// A name resolved at most once.
class nameLookup {
public:
    nameLookup(const zembricaConnection& con, std::string hostName) : m_con(con), m_sHostName(std::move(hostName)) {}

    struct lookupResult {
        std::string m_sHostName;
        std::vector<std::string> m_asAddresses;
    };

    // Resolves on the first call; every call returns the kept result and error ("Hostname
    // lookup failed for NAME" with the resolver's error as cause).
    std::pair<lookupResult, Error> getAddresses();

private:
    const zembricaConnection& m_con;
    std::string m_sHostName;
    bool m_bLookupDone = false;
    std::vector<std::string> m_aAddresses;
    Error m_err;
};

using lookupResult = nameLookup::lookupResult;

struct nameAddress {
    std::string m_sHostName;
    std::string m_sAddress;

    bool operator==(const nameAddress&) const = default;
};

// The highest cop number looked up. A name service that answers every name (a wildcard
// record) would otherwise keep discovery going for ever; no database has this many gateways.
inline constexpr uint64_t kMaxCopNumber = 1024;

// The addresses to try for the host parameter, rotated and without duplicates. Cop names are
// looked up from 1 to kMaxCopNumber at most; stopping there writes a TIMING line.
Result<std::vector<nameAddress>> discoverCops(const zembricaConnection& con);

// --- Connect ------------------------------------------------------------------------------

struct socketAddress {
    std::string m_sAddressAndPort;                  // "address:port", "[v6]:port"
    std::string m_sResolvedHostName;                // empty when the host was given as an address
    std::optional<TlsClientSettings> m_configTLS;   // present exactly on the HTTPS port

    // "name/address:port", or "address:port" without a resolved name.
    std::string String() const;
};

socketAddress newSocketAddress(const zembricaConnection& con, std::string_view hostName, std::string_view address,
                               uint32_t port);

// The times of recent failed attempts by address and port, shared by all connections of the
// process. Entries are never removed by connecting.
class ConnectFailureMap {
public:
    using Time = std::chrono::system_clock::time_point;
    void store(const std::string& addressAndPort, Time time);
    std::optional<Time> load(const std::string& addressAndPort) const;
    // "{key=time, key=time}" in key order.
    std::string format() const;
    // Forgets everything (tests).
    void clear();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Time> m_entries;
};

extern ConnectFailureMap g_mapConnectFailures;

// The rotation used last, by host parameter.
extern std::mutex g_mutexHostNameRotations;
extern std::map<std::string, size_t> g_mapHostNameRotations;

// A mutex with a wake-up signal; Wait is called with L held.
struct Monitor {
    std::mutex L;
    std::condition_variable wake;

    void Signal() { wake.notify_one(); }
    // 0: no limit.
    void Wait(std::unique_lock<std::mutex>& held, std::chrono::nanoseconds timeout);
};

class ConnectThread;

class WorkerThreadList {
public:
    void reportCompletion(ConnectThread* attempt);
    // The attempts completed since the previous call, possibly none once the time-out passed
    // (0: wait without limit).
    std::vector<ConnectThread*> waitForThreads(std::chrono::nanoseconds timeout);

private:
    Monitor m_mon;
    std::vector<ConnectThread*> m_listCompletedThreads;
};

// One dial on its own thread.
class ConnectThread {
public:
    ConnectThread() = default;
    ~ConnectThread();
    ConnectThread(const ConnectThread&) = delete;
    ConnectThread& operator=(const ConnectThread&) = delete;

    void start(const zembricaConnection& con, socketAddress target, uint32_t connectTimeoutMs, WorkerThreadList& list);
    // Waits until the thread has ended; the fields may be read afterwards.
    void waitForEnd();
    std::string String() const;

    socketAddress m_sockAddr;
    std::shared_ptr<Socket> m_socket;
    DialCanceller m_cancelConnect;
    std::chrono::nanoseconds m_durElapsedTime{0};
    Error m_err;
    std::chrono::system_clock::time_point m_timeFailure;
    std::string m_sCertStatus;

private:
    void run(const zembricaConnection& con, uint32_t connectTimeoutMs, WorkerThreadList& list);
    std::thread m_death;
};

// Connects to one of the discovered addresses (see the file comment); on success the
// connection holds the socket, its certificate status, its connect time and its host name.
Error connectToHost(zembricaConnection& con, const std::vector<nameAddress>& addresses);

// Runs the checks on a completed attempt while no winner exists; on false the attempt's
// m_err and m_timeFailure are set.
bool isUsableSocket(zembricaConnection& con, ConnectThread& attempt);

// The bound of the exchanges that open and close a session: connect_timeout, or the default
// connect time-out when connect_timeout is 0 (no handshake may wait forever).
std::chrono::milliseconds handshakeTimeout(const zembricaConnection& con);

// The deadline of one connect attempt that began at start: connect_timeout after it bounds the
// dial, the WebSocket upgrade, the ALLOW/PREFER probe and the configuration exchange on the
// chosen socket. With connect_timeout 0 the dial has no limit of its own, and the steps after
// it get the default connect time-out from the dial's end.
std::chrono::steady_clock::time_point attemptDeadline(const zembricaConnection& con,
                                                      std::chrono::steady_clock::time_point start,
                                                      std::chrono::steady_clock::time_point dialed);

// --- HTTP heads ---------------------------------------------------------------------------

// A reader of a socket with its own buffer; a buffer size of 1 never takes a byte beyond what
// the caller asked for (lines are found by peeking, then exactly their bytes are read).
class BufferedSocketReader {
public:
    BufferedSocketReader(std::shared_ptr<Socket> socket, size_t bufferSize = 4096);
    // The next line up to and including '\n'; at most maxLength bytes (longer lines fail).
    Result<std::string> readLine(size_t maxLength);
    // Up to buffer.size() bytes: what is buffered first, else one read of the socket.
    IoResult read(std::span<uint8_t> buffer);

private:
    Result<std::string> readLineExactly(size_t maxLength);

    std::shared_ptr<Socket> m_socket;
    std::vector<uint8_t> m_buffer;
    size_t m_begin = 0;
    size_t m_end = 0;
};

// Limits of a response head from a peer that may be hostile.
inline constexpr size_t kMaxHttpHeaderLineLength = 8192;
inline constexpr size_t kMaxHttpHeaderLines = 100;

struct HttpHeaders {
    std::vector<uint8_t> raw;          // every byte read, the closing empty line included
    std::vector<std::string> lines;    // without line ends, without the closing empty line
    std::unique_ptr<BufferedSocketReader> reader;  // bytes after the head belong to it
    Error err;
};

// Reads a response head up to its empty line.
HttpHeaders readHttpHeaders(std::shared_ptr<Socket> socket, size_t bufferSize = 4096);

// The request bytes of the WebSocket upgrade for the target and the key.
std::string makeWebSocketUpgradeRequest(std::string_view addressAndPort, std::string_view key);
// Whether a response head accepts the upgrade: at least two lines, exactly the 101 status
// line, then exactly "Upgrade: websocket".
bool isWebSocketUpgradeAccepted(const std::vector<std::string>& lines);
// The upgrade exchange on a fresh TLS socket.
Error upgradeToWebSocket(zembricaConnection& con, const std::shared_ptr<Socket>& socket,
                         const std::string& addressAndPort);

// The host part of "host:port" without IPv6 brackets, and the port part.
std::string hostFromAddr(std::string_view addressAndPort);
std::string portFromAddr(std::string_view addressAndPort);

}  // namespace zembrica
