/*
 * Turns a host name into one connected socket. Discovery resolves the name, or its numbered cop
 * names, into a rotated list of distinct addresses. connectToHost pairs each address with the
 * ports its sslmode allows, drops pairs that failed within the failure time-to-live, and dials the
 * rest on ConnectThreads under a concurrency limit and a start interval. Threads hand finished
 * attempts back through WorkerThreadList. The first socket to pass isUsableSocket wins, and the
 * rest are cancelled, joined and closed. Failures enter a process-wide map that later connections
 * consult.
 */
#include "zembricasql/connect/connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "zembricasql/transport/certificates.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/connect/handshake.h"
#include "zembricasql/errors/helpers.h"
#include "zembricasql/errors/log.h"

namespace zembrica {

// Process-wide: each failed attempt's address:port maps to its failure time, and every later
// connectToHost skips entries still within the TTL.
ConnectFailureMap g_mapConnectFailures;
std::mutex g_mutexHostNameRotations;
// Per host name, the rotation index last used by discoverCops, so successive connections to the
// same name start at the next cop; guarded by g_mutexHostNameRotations.
std::map<std::string, size_t> g_mapHostNameRotations;

namespace {

// The connect time-out of the steps after the dial when connect_timeout sets none.
constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{10000};

class SystemResolver final : public Resolver {
public:
    // Forward lookup that returns the addresses as text in the order the system gives them, with
    // repeats dropped; the first occurrence keeps its place.
    Result<std::vector<std::string>> lookupHost(std::string_view name) override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string host(name);
        const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        // EAI_NONAME is reported as "no such host"; any other failure uses the system's message.
        if (status != 0) {
            return Error::fromText(fmt::format("lookup {}: {}", host,
                                               status == EAI_NONAME ? "no such host" : ::gai_strerror(status)));
        }
        std::vector<std::string> addresses;
        for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            // Entries other than AF_INET are read as IPv6 addresses; an entry that inet_ntop
            // cannot render is skipped.
            const void* raw = entry->ai_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
            if (::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) continue;
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
        }
        ::freeaddrinfo(found);
        // If nothing could be rendered, the lookup counts as failed, so a successful result never
        // holds an empty list.
        if (addresses.empty()) return Error::fromText(fmt::format("lookup {}: no such host", host));
        return addresses;
    }

    // Reverse lookup of an IP literal. NI_NAMEREQD makes a missing name an error instead of
    // echoing the address back, and the name found gets a trailing dot.
    Result<std::vector<std::string>> lookupAddr(std::string_view address) override {
        const std::string text(address);
        sockaddr_storage storage{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        // The text is tried as IPv4 first, then as IPv6; length tells getnameinfo which sockaddr
        // fills the storage.
        if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            length = sizeof *v4;
        } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            length = sizeof *v6;
        } else {
            return Error::fromText(fmt::format("lookup {}: unrecognized address", text));
        }
        char host[NI_MAXHOST] = {};
        const int status = ::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                                         NI_NAMEREQD);
        if (status != 0) return Error::fromText(fmt::format("lookup {}: {}", text, ::gai_strerror(status)));
        return std::vector<std::string>{std::string(host) + "."};
    }
};

std::mutex g_mutexResolver;

// Holds the system resolver from first use on; reads and replacements of it go through
// g_mutexResolver.
std::shared_ptr<Resolver>& installedResolver() {
    static std::shared_ptr<Resolver> installed = systemResolver();
    return installed;
}

std::string formatAddressList(const std::vector<std::string>& addresses) {
    return fmt::format("[{}]", fmt::join(addresses, " "));
}

std::string formatNameAddresses(const std::vector<lookupResult>& results) {
    std::vector<std::string> parts;
    for (const lookupResult& result : results) {
        parts.push_back(fmt::format("{{{} {}}}", result.m_sHostName, formatAddressList(result.m_asAddresses)));
    }
    return fmt::format("[{}]", fmt::join(parts, " "));
}

const char* attemptKind(const socketAddress& target) { return target.m_configTLS ? "HTTPS" : "Zembrica"; }

}  // namespace

std::shared_ptr<Resolver> systemResolver() { return std::make_shared<SystemResolver>(); }

void installResolver(std::shared_ptr<Resolver> replacement) {
    // A null replacement restores the system resolver, so resolver() never hands out null.
    if (!replacement) replacement = systemResolver();
    std::lock_guard<std::mutex> lock(g_mutexResolver);
    installedResolver() = std::move(replacement);
}

std::shared_ptr<Resolver> resolver() {
    std::lock_guard<std::mutex> lock(g_mutexResolver);
    // Returns a shared copy, so a lookup in progress keeps its resolver alive even if another
    // thread installs a new one meanwhile.
    return installedResolver();
}

bool isIPAddress(std::string_view text) {
    const std::string host(text);
    // An in6_addr is large enough for either parse to write into.
    in6_addr scratch{};
    return ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

// --- Discovery ----------------------------------------------------------------------------

std::pair<lookupResult, Error> nameLookup::getAddresses() {
    // The lookup runs once per nameLookup; later calls return the same addresses and error without
    // asking the resolver again.
    if (!m_bLookupDone) {
        m_bLookupDone = true;
        const auto start = std::chrono::steady_clock::now();
        // An IP literal is its own single address, so no resolver call is made.
        if (isIPAddress(m_sHostName)) {
            m_aAddresses = {m_sHostName};
        } else {
            Result<std::vector<std::string>> found = resolver()->lookupHost(m_sHostName);
            if (found.ok()) {
                m_aAddresses = std::move(found.value());
            } else {
                m_err = found.error();
            }
        }
        if (m_con.hasTimingLog()) {
            const std::string outcome =
                m_err ? fmt::format("error {}", m_err)
                      : fmt::format("{} address(es) {}", m_aAddresses.size(), formatAddressList(m_aAddresses));
            timingLog("Hostname lookup for {} took {} and returned {}", m_sHostName, formatElapsed(start), outcome);
        }
        // The error is wrapped once, inside the first call, so repeated calls do not nest it; the
        // timing log above shows it unwrapped.
        if (m_err) m_err = m_con.makeDriverError(m_err, "Hostname lookup failed for {}", m_sHostName);
    }
    return {lookupResult{m_sHostName, m_aAddresses}, m_err};
}

Result<std::vector<nameAddress>> discoverCops(const zembricaConnection& con) {
    const std::string& host = con.m_params.M_sHostName;
    nameLookup hostLookup(con, host);
    std::vector<lookupResult> results;

    if (isIPAddress(host)) {
        auto [result, err] = hostLookup.getAddresses();
        if (err) return err;
        results.push_back(std::move(result));
    } else if (con.m_params.M_bCop) {
        // The name is split at its first dot: "db.example.com" gives prefix "db" and suffix
        // ".example.com", and cop names "dbcop1.example.com", "dbcop2.example.com" and so on. A
        // name with no dot gets an empty suffix.
        const size_t dot = host.find('.');
        const std::string prefix = host.substr(0, dot);
        const std::string suffix = dot == std::string::npos ? std::string() : host.substr(dot);
        std::optional<lookupResult> last;
        // With the cop-last option, the "coplast" name must resolve or the whole discovery fails;
        // its first address marks where the numbering stops.
        if (con.m_params.M_bCopLast) {
            nameLookup lastLookup(con, prefix + "coplast" + suffix);
            auto [result, err] = lastLookup.getAddresses();
            if (err) return err;
            last = std::move(result);
        }
        for (uint64_t n = 1;; ++n) {
            if (n > kMaxCopNumber) {
                if (con.hasTimingLog()) {
                    timingLog("discoverCops: Stopped after cop {}, the highest cop number looked up", kMaxCopNumber);
                }
                break;
            }
            nameLookup copLookup(con, fmt::format("{}cop{}{}", prefix, n, suffix));
            auto [result, err] = copLookup.getAddresses();
            // The first cop number that fails to resolve ends the search without an error.
            if (err) break;
            // The last cop is recognised by its first address matching coplast's first address,
            // and it is still kept in the results.
            const bool reachedLast = last && !last->m_asAddresses.empty() && !result.m_asAddresses.empty() &&
                                     result.m_asAddresses.front() == last->m_asAddresses.front();
            results.push_back(std::move(result));
            if (reachedLast) {
                if (con.hasTimingLog()) timingLog("discoverCops: Reached last cop {}", last->m_asAddresses.front());
                break;
            }
        }
    }

    // No cop resolved, or cop discovery is off: fall back to the host name itself, whose lookup
    // error is then returned.
    if (results.empty()) {
        auto [result, err] = hostLookup.getAddresses();
        if (err) return err;
        results.push_back(std::move(result));
    }

    // With several cops the list is rotated. The first connection to a host name starts at a
    // random cop, and each later one starts at the cop after the previous start. For example, with
    // 3 cops and a stored index of 2, the rotation is (2 + 1) % 3 = 0, so cop 1 leads. The
    // remainder also keeps an index stored under a larger cop count in range.
    if (results.size() > 1) {
        randSeed();
        const size_t drawn = static_cast<size_t>(randIntn(results.size()));
        size_t rotation = drawn;
        {
            std::lock_guard<std::mutex> lock(g_mutexHostNameRotations);
            auto it = g_mapHostNameRotations.find(host);
            if (it != g_mapHostNameRotations.end()) rotation = (it->second + 1) % results.size();
            g_mapHostNameRotations[host] = rotation;
        }
        if (con.hasDebugLog()) debugLog("discoverCops: original {}", formatNameAddresses(results));
        std::rotate(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(rotation), results.end());
        if (con.hasDebugLog()) debugLog("discoverCops: rotated {} {}", rotation, formatNameAddresses(results));
    }

    // Addresses are flattened in rotated order; an address that several names share is kept once,
    // under the first name that gave it.
    std::vector<nameAddress> flattened;
    for (const lookupResult& result : results) {
        for (const std::string& address : result.m_asAddresses) {
            const bool seen = std::any_of(flattened.begin(), flattened.end(),
                                          [&](const nameAddress& entry) { return entry.m_sAddress == address; });
            if (!seen) flattened.push_back({result.m_sHostName, address});
        }
    }
    return flattened;
}

// --- Targets and the failure map ------------------------------------------------------------

std::string socketAddress::String() const {
    // Gives "name/address:port" when a host name was resolved, and "address:port" alone otherwise.
    return m_sResolvedHostName.empty() ? m_sAddressAndPort : m_sResolvedHostName + "/" + m_sAddressAndPort;
}

socketAddress newSocketAddress(const zembricaConnection& con, std::string_view hostName, std::string_view address,
                               uint32_t port) {
    socketAddress target;
    // A colon marks an IPv6 literal, which gets brackets: address fe80::1 with port 1025 gives
    // "[fe80::1]:1025".
    target.m_sAddressAndPort = address.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", address, port)
                                                                           : fmt::format("{}:{}", address, port);
    // When the name is the address itself (an IP literal was given), no resolved name is kept, so
    // String and the certificate check see an empty name.
    if (hostName != address) target.m_sResolvedHostName = hostName;
    // Only the HTTPS port gets TLS settings, taken from the connection's cipher list and minimum
    // version; every other port gets none.
    if (port == con.m_params.M_uHTTPSPort) {
        TlsClientSettings tls;
        tls.cipherSuites = con.m_params.m_auTLSCiphers;
        tls.minVersion = con.m_params.m_uTLSVersion;
        target.m_configTLS = std::move(tls);
    }
    return target;
}

void ConnectFailureMap::store(const std::string& addressAndPort, Time time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A later failure overwrites the earlier time, which restarts the TTL for that address and
    // port.
    m_entries[addressAndPort] = time;
}

std::optional<ConnectFailureMap::Time> ConnectFailureMap::load(const std::string& addressAndPort) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(addressAndPort);
    if (it == m_entries.end()) return std::nullopt;
    return it->second;
}

std::string ConnectFailureMap::format() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> parts;
    for (const auto& [key, time] : m_entries) parts.push_back(key + "=" + formatTime(time));
    return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

void ConnectFailureMap::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

// --- Threads --------------------------------------------------------------------------------

void Monitor::Wait(std::unique_lock<std::mutex>& held, std::chrono::nanoseconds timeout) {
    // A zero timeout means waiting without a limit; a wake-up can come without a completion, so
    // callers loop.
    if (timeout.count() == 0) {
        wake.wait(held);
    } else {
        wake.wait_for(held, timeout);
    }
}

void WorkerThreadList::reportCompletion(ConnectThread* attempt) {
    std::lock_guard<std::mutex> lock(m_mon.L);
    m_listCompletedThreads.push_back(attempt);
    // Signalled while the lock is held, so a waiter cannot miss the completion between its empty
    // check and its wait.
    m_mon.Signal();
}

std::vector<ConnectThread*> WorkerThreadList::waitForThreads(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mon.L);
    const auto start = std::chrono::steady_clock::now();
    // A zero timeout waits until at least one completion arrives. Otherwise the loop waits only
    // for what is left of the timeout, measured from the call, and returns an empty list if that
    // runs out.
    while (m_listCompletedThreads.empty()) {
        if (timeout.count() == 0) {
            m_mon.Wait(lock, timeout);
            continue;
        }
        const auto left = start + timeout - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) break;
        m_mon.Wait(lock, left);
    }
    std::vector<ConnectThread*> completed;
    // Every completion reported so far is taken at once, leaving the list empty for the next call.
    completed.swap(m_listCompletedThreads);
    return completed;
}

// Joining here means an attempt object is never destroyed while its thread still runs.
ConnectThread::~ConnectThread() { waitForEnd(); }

void ConnectThread::waitForEnd() {
    if (m_death.joinable()) m_death.join();
}

std::string ConnectThread::String() const {
    return fmt::format("{{target:{} err:{} cert:{}}}", m_sockAddr.String(), m_err, m_sCertStatus);
}

void ConnectThread::start(const zembricaConnection& con, socketAddress target, uint32_t connectTimeoutMs,
                          WorkerThreadList& list) {
    m_sockAddr = std::move(target);
    // The thread holds con and list by reference, so both must outlive it; connectToHost joins
    // every thread before its locals go out of scope. m_sockAddr is set before the thread starts,
    // so run sees it.
    m_death = std::thread([this, &con, connectTimeoutMs, &list] { run(con, connectTimeoutMs, list); });
}

void ConnectThread::run(const zembricaConnection& con, uint32_t connectTimeoutMs, WorkerThreadList& list) {
    const std::string target = m_sockAddr.String();
    if (con.hasTraceLog()) traceLog("> enter ConnectThread.run {} thread={}", con, target);
    const auto start = std::chrono::steady_clock::now();
    Result<std::shared_ptr<Socket>> dialed = Socket::dial(
        m_sockAddr.m_sAddressAndPort, std::chrono::milliseconds(connectTimeoutMs), m_sockAddr.m_configTLS, &m_cancelConnect);
    const auto dialEnd = std::chrono::steady_clock::now();
    // Elapsed time covers the dial only, not the usability steps that follow.
    m_durElapsedTime = dialEnd - start;
    if (dialed.ok()) {
        m_socket = std::move(dialed.value());
        // The deadline bounds the handshake steps that isUsableSocket runs next; see
        // attemptDeadline.
        m_socket->setDeadline(attemptDeadline(con, start, dialEnd));
    } else {
        m_err = dialed.error();
        // Wall-clock time, because the failure map compares it with system_clock::now() against
        // the TTL.
        m_timeFailure = std::chrono::system_clock::now();
    }
    if (con.hasTraceLog()) traceLog("< leave ConnectThread.run {} thread={}", con, target);
    // The last touch of this object by its thread: the connecting task may read it from now on.
    list.reportCompletion(this);
}

// --- Usability ------------------------------------------------------------------------------

std::chrono::milliseconds handshakeTimeout(const zembricaConnection& con) {
    const uint32_t configured = con.m_params.M_uConnectTimeoutMs;
    // A configured 0 selects the 10-second default.
    return configured > 0 ? std::chrono::milliseconds(configured) : kDefaultHandshakeTimeout;
}

std::chrono::steady_clock::time_point attemptDeadline(const zembricaConnection& con,
                                                      std::chrono::steady_clock::time_point start,
                                                      std::chrono::steady_clock::time_point dialed) {
    const uint32_t configured = con.m_params.M_uConnectTimeoutMs;
    // A configured time-out is one budget counted from the dial's start: 5000 ms with a 2-second
    // dial leaves 3 s for the handshakes. Without one, the steps get 10 s counted from the moment
    // the dial ended.
    return configured > 0 ? start + std::chrono::milliseconds(configured) : dialed + kDefaultHandshakeTimeout;
}

bool isUsableSocket(zembricaConnection& con, ConnectThread& attempt) {
    TraceScope trace(con.m_params.M_uLog, "isUsableSocket {} thread={}", con, attempt.String());
    // A failed dial is already recorded, so there is nothing more to check.
    if (attempt.m_err) return false;
    // Every rejection records the error and the time, so connectToHost counts it and stores it in
    // the failure map just like a failed dial.
    auto reject = [&](Error err) {
        attempt.m_err = std::move(err);
        attempt.m_timeFailure = std::chrono::system_clock::now();
        return false;
    };

    // The socket's deadline, set when the dial ended, bounds every step from here on.
    const bool tls = attempt.m_socket->isTLS();
    // A TLS socket must pass the certificate check against the resolved host name and then be
    // upgraded to a WebSocket before any configuration traffic is sent.
    if (tls) {
        CertCheckResult checked =
            checkCert(con, *attempt.m_socket, attempt.m_sockAddr.m_sResolvedHostName, attempt.String());
        attempt.m_sCertStatus = checked.m_sCertStatus;
        if (checked.m_err) return reject(checked.m_err);
        if (Error failed = upgradeToWebSocket(con, attempt.m_socket, attempt.m_sockAddr.m_sAddressAndPort)) {
            return reject(failed);
        }
    }
    const int level = con.m_params.m_nSSLModeLevel;
    const std::string target = attempt.m_sockAddr.String();
    if (con.hasDebugLog()) debugLog("Connection to {} m_nSSLModeLevel={} bTLSSocket={}", target, level, tls);

    // Only ALLOW and PREFER run the configuration handshake here, since they need the gateway's
    // answer about which ports it has enabled; other modes accept the socket as dialed.
    if (level == SSLMODE_ALLOW || level == SSLMODE_PREFER) {
        if (Error failed = configMessageHandshake(con, attempt.m_socket)) return reject(failed);
        const bool legacyAvailable = con.m_gtwConfig.isLegacyPortAvailable();
        const bool httpsAvailable = con.m_gtwConfig.isHTTPSPortAvailable();
        if (con.hasDebugLog()) {
            debugLog("Connection to {} m_nSSLModeLevel={} bTLSSocket={} isLegacyPortAvailable={} isHTTPSPortAvailable={}",
                     target, level, tls, legacyAvailable, httpsAvailable);
        }
        // ALLOW favours the Zembrica port: a TLS socket is refused while the gateway reports that
        // port enabled.
        if (level == SSLMODE_ALLOW && tls && legacyAvailable) {
            return reject(con.makeDriverError(
                Error(),
                "sslmode=ALLOW cannot use HTTPS port {} connection because the database has Zembrica port connections "
                "enabled, but a connection cannot be made on Zembrica port {}",
                con.m_params.M_uHTTPSPort, con.m_params.M_uDbsPort));
        }
        // PREFER favours HTTPS: a plain socket is refused while the gateway reports HTTPS enabled.
        if (level == SSLMODE_PREFER && !tls && httpsAvailable) {
            return reject(con.makeDriverError(
                Error(),
                "sslmode=PREFER cannot use Zembrica port {} connection because the database has HTTPS connections "
                "enabled, but a connection cannot be made on HTTPS port {}",
                con.m_params.M_uDbsPort, con.m_params.M_uHTTPSPort));
        }
    }
    return true;
}

// --- The connect loop -------------------------------------------------------------------------

Error connectToHost(zembricaConnection& con, const std::vector<nameAddress>& addresses) {
    const ConParams& params = con.m_params;
    // Ports are chosen once per connection and kept on it, and their order sets which port of an
    // address is tried first. ALLOW tries the Zembrica port and then HTTPS, PREFER the reverse,
    // DISABLE only the Zembrica port, and every other mode only HTTPS.
    if (con.m_auPorts.empty()) {
        switch (params.m_nSSLModeLevel) {
            case SSLMODE_DISABLE: con.m_auPorts = {params.M_uDbsPort}; break;
            case SSLMODE_ALLOW: con.m_auPorts = {params.M_uDbsPort, params.M_uHTTPSPort}; break;
            case SSLMODE_PREFER: con.m_auPorts = {params.M_uHTTPSPort, params.M_uDbsPort}; break;
            default: con.m_auPorts = {params.M_uHTTPSPort}; break;
        }
    }
    if (con.hasDebugLog()) {
        debugLog("connectToHost: m_nSSLModeLevel={} len(m_auPorts)={} m_auPorts=[{}]", params.m_nSSLModeLevel,
                 con.m_auPorts.size(), fmt::join(con.m_auPorts, " "));
        debugLog("Before connect loop: g_mapConnectFailures={}", g_mapConnectFailures.format());
    }
    // With no attempt allowed the loop could only wait for completions that never come.
    if (params.M_uLCCLimit == 0) {
        return con.makeDriverError(Error(), "Failed to connect to {} because concurrent_limit is 0",
                                   params.M_sHostName);
    }

    std::vector<socketAddress> candidates;
    const auto now = std::chrono::system_clock::now();
    const auto ttl = std::chrono::seconds(params.M_uConnectFailureTTL);
    // Candidates go address by address with ports inner, so two addresses a1, a2 and ports p1, p2
    // give a1:p1, a1:p2, a2:p1, a2:p2.
    for (const nameAddress& entry : addresses) {
        for (uint32_t port : con.m_auPorts) {
            socketAddress target = newSocketAddress(con, entry.m_sHostName, entry.m_sAddress, port);
            if (std::optional<ConnectFailureMap::Time> failed = g_mapConnectFailures.load(target.m_sAddressAndPort)) {
                // A target is skipped only while now lies in [failure, failure + TTL). With a 60 s
                // TTL, a failure 45 s ago keeps it skipped for 15 s more. A failure time later
                // than now, as after a clock change, skips nothing.
                if (*failed <= now && now < *failed + ttl) {
                    if (con.hasTimingLog()) {
                        timingLog("Fail-fast connection attempt skipped due to failure at {}, {} will become usable at {}",
                                  formatTime(*failed), target.m_sAddressAndPort, formatTime(*failed + ttl));
                    }
                    continue;
                }
            }
            // A target already listed, as when two names give the same address, is dialed once.
            const bool duplicate = std::any_of(candidates.begin(), candidates.end(), [&](const socketAddress& c) {
                return c.m_sAddressAndPort == target.m_sAddressAndPort;
            });
            if (!duplicate) candidates.push_back(std::move(target));
        }
    }
    if (con.hasDebugLog()) {
        std::vector<std::string> texts;
        for (const socketAddress& c : candidates) texts.push_back(c.String());
        debugLog("setSockAddrs=[{}]", fmt::join(texts, " "));
    }

    con.m_nConnectAttempts = 0;
    const auto loopStart = std::chrono::steady_clock::now();
    WorkerThreadList completions;
    std::vector<std::unique_ptr<ConnectThread>> running;
    std::unique_ptr<ConnectThread> winner;
    Error lastError;
    size_t next = 0;

    // Each pass starts at most one attempt and then waits. The loop ends at the first winner, or
    // when no candidate is left and no attempt is running.
    while (!winner && (next < candidates.size() || !running.empty())) {
        if (running.size() < params.M_uLCCLimit && next < candidates.size()) {
            socketAddress& target = candidates[next++];
            ++con.m_nConnectAttempts;
            if (con.hasTimingLog()) {
                timingLog("Attempting {} connection {} to {}", attemptKind(target), con.m_nConnectAttempts,
                          target.m_sAddressAndPort);
            }
            running.push_back(std::make_unique<ConnectThread>());
            running.back()->start(con, std::move(target), params.M_uConnectTimeoutMs, completions);
        }
        // While more attempts may start, the wait is the stagger interval; when none can, the wait
        // lasts until some attempt completes. For example, with a limit of 2 and a 200 ms
        // interval, the second attempt starts 200 ms after the first, and the third waits for a
        // completion.
        const bool canStartMore = running.size() < params.M_uLCCLimit && next < candidates.size();
        const std::chrono::nanoseconds wait = canStartMore ? std::chrono::milliseconds(params.M_uLCCIntervalMs)
                                                           : std::chrono::nanoseconds::zero();
        // An interval of 0 with room for more attempts starts the next one at once.
        std::vector<ConnectThread*> done =
            canStartMore && wait.count() == 0 ? completions.waitForThreads(std::chrono::nanoseconds(1))
                                              : completions.waitForThreads(wait);
        // Each completed attempt is taken out of running and joined; its run has already reported,
        // so the join only waits for the thread to return.
        for (ConnectThread* completed : done) {
            auto it = std::find_if(running.begin(), running.end(), [&](const auto& a) { return a.get() == completed; });
            std::unique_ptr<ConnectThread> attempt = std::move(*it);
            running.erase(it);
            const auto waitStart = std::chrono::steady_clock::now();
            attempt->waitForEnd();
            if (con.hasTimingLog()) {
                // The logged outcome reflects the dial alone; a dialed socket can still be
                // rejected by isUsableSocket below.
                const char* outcome = attempt->m_err ? "failed" : winner ? "succeeded but was discarded" : "succeeded";
                timingLog("{} connection attempt to {} with timeout {} ms took {} and {}, waiting for thread took {}",
                          attemptKind(attempt->m_sockAddr), attempt->m_sockAddr.String(), params.M_uConnectTimeoutMs,
                          formatDuration(attempt->m_durElapsedTime), outcome, formatElapsed(waitStart));
            }
            bool chosen = false;
            // Once a winner exists, later sockets are not checked, only closed.
            if (!winner) chosen = isUsableSocket(con, *attempt);
            if (attempt->m_err) {
                ++con.m_nConnectFailures;
                // Dial failures and usability rejections both land here, and the failure map entry
                // makes later connections skip that address and port for the TTL.
                g_mapConnectFailures.store(attempt->m_sockAddr.m_sAddressAndPort, attempt->m_timeFailure);
                if (attempt->m_socket) attempt->m_socket->close();
                // Keeps the most recent failure for the final error text.
                lastError = attempt->m_err;
            } else if (chosen) {
                winner = std::move(attempt);
            } else if (attempt->m_socket) {
                attempt->m_socket->close();
            }
        }
    }

    // Attempts still running are cancelled and joined before returning, since their threads refer
    // to this function's completions list and to con.
    for (auto& attempt : running) {
        attempt->m_cancelConnect.cancel();
        const auto waitStart = std::chrono::steady_clock::now();
        attempt->waitForEnd();
        if (attempt->m_socket) attempt->m_socket->close();
        if (con.hasTimingLog()) {
            timingLog("Discarded connection attempt to {}, waiting for thread took {}", attempt->m_sockAddr.String(),
                      formatElapsed(waitStart));
        }
    }
    running.clear();
    con.m_durConnectTotalTime = std::chrono::steady_clock::now() - loopStart;
    if (con.hasTimingLog()) {
        timingLog("{} connection total time {}", params.M_sHostName, formatDuration(con.m_durConnectTotalTime));
    }

    // The winner's socket and details move to the connection; its thread has already been joined.
    if (winner) {
        con.m_socket = std::move(winner->m_socket);
        con.m_sCertStatus = winner->m_sCertStatus;
        con.m_durConnectTime = winner->m_durElapsedTime;
        con.m_sConnectedHostName = winner->m_sockAddr.m_sResolvedHostName;
        return Error();
    }
    // With no winner, the last failure explains why. With no failure at all, no candidate was ever
    // dialed, as when every one was skipped by the TTL.
    if (lastError) return con.makeDriverError(lastError, "Failed to connect to {}", params.M_sHostName);
    return con.makeDriverError(Error(),
                               "Failed to connect to {} because all IP addresses for this database have had recent "
                               "connection failures within the Connect Failure Time-to-Live of {} seconds",
                               params.M_sHostName, params.M_uConnectFailureTTL);
}

// --- HTTP heads and the WebSocket upgrade ------------------------------------------------------

BufferedSocketReader::BufferedSocketReader(std::shared_ptr<Socket> socket, size_t bufferSize)
    : m_socket(std::move(socket)), m_buffer(std::max<size_t>(bufferSize, 1)) {}

// Bytes already buffered by readLine are returned first, possibly fewer than asked for; only when
// the buffer is empty does the read go to the socket.
IoResult BufferedSocketReader::read(std::span<uint8_t> buffer) {
    if (m_begin < m_end) {
        const size_t n = std::min(buffer.size(), m_end - m_begin);
        std::copy_n(m_buffer.begin() + static_cast<std::ptrdiff_t>(m_begin), n, buffer.begin());
        m_begin += n;
        IoResult result;
        result.count = n;
        return result;
    }
    return m_socket->read(buffer);
}

Result<std::string> BufferedSocketReader::readLine(size_t maxLength) {
    // A one-byte buffer, which is also what a requested size of 0 becomes, selects the peek-based
    // reader; that reader never takes bytes past the line end from the socket.
    if (m_buffer.size() == 1) return readLineExactly(maxLength);
    std::string line;
    for (;;) {
        if (m_begin == m_end) {
            IoResult got = m_socket->read(m_buffer);
            // End of stream in the middle of a line is "unexpected EOF"; at a line's start, the
            // socket's own result is passed on.
            if (!got.ok()) {
                return got.status == IoResult::Status::EndOfStream && !line.empty()
                           ? Error::fromText("unexpected EOF")
                           : got.error;
            }
            m_begin = 0;
            m_end = got.count;
        }
        const auto first = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_begin);
        const auto last = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_end);
        const auto newline = std::find(first, last, '\n');
        const auto stop = newline == last ? last : newline + 1;
        line.append(first, stop);
        // Bytes after the newline stay buffered for the next readLine or read.
        m_begin = static_cast<size_t>(stop - m_buffer.begin());
        // The limit is checked after each appended chunk; the returned line includes its "\n".
        if (line.size() > maxLength) return Error::fromText(fmt::format("HTTP header line longer than {} bytes", maxLength));
        if (newline != last) return line;
    }
}

// One peek and one read per line where reading a byte at a time would take a call per byte
// (over TLS each with the library's error-queue work): the peek shows what has arrived, and
// only the bytes up to and including the line end are then read. A peek without a line end
// means every byte it showed belongs to the line.
Result<std::string> BufferedSocketReader::readLineExactly(size_t maxLength) {
    std::array<uint8_t, 1024> window{};
    std::string line;
    auto failed = [&](const IoResult& got) -> Result<std::string> {
        return got.status == IoResult::Status::EndOfStream && !line.empty() ? Error::fromText("unexpected EOF")
                                                                            : got.error;
    };
    for (;;) {
        const IoResult peeked = m_socket->peek(window);
        if (!peeked.ok()) return failed(peeked);
        const auto shown = window.begin() + static_cast<std::ptrdiff_t>(peeked.count);
        const auto newline = std::find(window.begin(), shown, '\n');
        const size_t wanted = newline == shown ? peeked.count : static_cast<size_t>(newline - window.begin()) + 1;
        // The peeked bytes have already arrived, so these reads only collect them; a short read is
        // repeated until every wanted byte is taken.
        for (size_t taken = 0; taken < wanted;) {
            const IoResult got = m_socket->read(std::span(window).subspan(taken, wanted - taken));
            if (!got.ok()) return failed(got);
            taken += got.count;
        }
        line.append(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(wanted));
        if (line.size() > maxLength) return Error::fromText(fmt::format("HTTP header line longer than {} bytes", maxLength));
        if (newline != shown) return line;
    }
}

HttpHeaders readHttpHeaders(std::shared_ptr<Socket> socket, size_t bufferSize) {
    HttpHeaders head;
    // The reader is kept in the result, so any bytes it buffered past the head can still be read
    // through it.
    head.reader = std::make_unique<BufferedSocketReader>(std::move(socket), bufferSize);
    for (;;) {
        Result<std::string> line = head.reader->readLine(kMaxHttpHeaderLineLength);
        if (!line.ok()) {
            head.err = line.error();
            return head;
        }
        const std::string& text = line.value();
        // Keeps every byte received, line ends and the blank line included, for the dump log and
        // the error's byte count.
        head.raw.insert(head.raw.end(), text.begin(), text.end());
        // Only a "\r\n" line ends the head; a bare "\n" line is stored as an empty header line.
        if (text == "\r\n") return head;
        // At most kMaxHttpHeaderLines header lines are kept; one more non-blank line fails the
        // head.
        if (head.lines.size() == kMaxHttpHeaderLines) {
            head.err = Error::fromText(fmt::format("HTTP response head has more than {} lines", kMaxHttpHeaderLines));
            return head;
        }
        // Trailing CR and LF characters are cut from the stored line, and a line made only of them
        // becomes empty.
        const size_t end = text.find_last_not_of("\r\n");
        head.lines.push_back(end == std::string::npos ? std::string() : text.substr(0, end + 1));
    }
}

std::string makeWebSocketUpgradeRequest(std::string_view addressAndPort, std::string_view key) {
    // Requests the upgrade on path /gateway with WebSocket version 13; the key is sent exactly as
    // given.
    return fmt::format(
        "GET /gateway HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
        addressAndPort, key);
}

bool isWebSocketUpgradeAccepted(const std::vector<std::string>& lines) {
    // Compared exactly and in order: the status line first, then the Upgrade header as the second
    // line. Any other order or spelling counts as refused.
    return lines.size() >= 2 && lines[0] == "HTTP/1.1 101 Switching Protocols" && lines[1] == "Upgrade: websocket";
}

Error upgradeToWebSocket(zembricaConnection& con, const std::shared_ptr<Socket>& socket,
                         const std::string& addressAndPort) {
    std::array<uint8_t, 16> random{};
    // A failure of the random source ends the upgrade before anything is sent.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return con.makeDriverError(Error::fromText("the system's random source failed"),
                                   "Failed to obtain random bytes for WebSocket key");
    }
    std::array<unsigned char, 32> key{};
    // Base64 of 16 bytes is 24 characters (6 groups of 4, the last one padded), which fits in the
    // 32-byte buffer; keyLength does not count the terminating NUL.
    const int keyLength = EVP_EncodeBlock(key.data(), random.data(), static_cast<int>(random.size()));
    const std::string request =
        makeWebSocketUpgradeRequest(addressAndPort, std::string_view(reinterpret_cast<const char*>(key.data()), keyLength));
    const auto requestBytes = std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    if (con.hasDumpLog()) dumpLogHexDump("Transmit HTTP request to " + addressAndPort, requestBytes);

    auto start = std::chrono::steady_clock::now();
    IoResult written = socket->write(requestBytes);
    if (con.hasTimingLog()) {
        timingLog("{}", "Transmit HTTP request to " + addressAndPort + " took " + formatElapsed(start) +
                            (written.ok() ? "" : " and failed"));
    }
    if (!written.ok()) return con.makeDriverError(written.error, "Failed to transmit HTTP request to {}", addressAndPort);

    // Exactly the head, so that nothing after it (the first frame) is taken from the socket.
    start = std::chrono::steady_clock::now();
    HttpHeaders head = readHttpHeaders(socket, 1);
    if (con.hasTimingLog()) {
        timingLog("{}", "Read HTTP response from " + addressAndPort + " took " + formatElapsed(start) +
                            (head.err ? " and failed" : ""));
    }
    if (con.hasDumpLog()) dumpLogHexDump("Received HTTP response from " + addressAndPort, head.raw);
    if (head.err) return con.makeDriverError(head.err, "Failed to read HTTP response from {}", addressAndPort);
    // A refused upgrade is reported with the head's byte count and its lines.
    if (!isWebSocketUpgradeAccepted(head.lines)) {
        return con.makeDriverError(Error(), "The database returned an unexpected {}-byte length HTTP response {}",
                                   head.raw.size(), fmt::join(head.lines, "\n"));
    }
    return Error();
}

std::string hostFromAddr(std::string_view addressAndPort) {
    // Splits at the last colon so an IPv6 address keeps its inner colons: "[fe80::1]:1025" gives
    // host "fe80::1" and port "1025". Text with no colon is all host, with an empty port.
    const size_t colon = addressAndPort.rfind(':');
    std::string_view host = colon == std::string_view::npos ? addressAndPort : addressAndPort.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

std::string portFromAddr(std::string_view addressAndPort) {
    const size_t colon = addressAndPort.rfind(':');
    return colon == std::string_view::npos ? std::string() : std::string(addressAndPort.substr(colon + 1));
}

}  // namespace zembrica
