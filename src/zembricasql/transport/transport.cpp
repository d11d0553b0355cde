/*
 * Carries the driver's messages to and from the database gateway over TCP, optionally under TLS,
 * where each message travels as a single WebSocket binary frame. Socket::dial resolves and
 * connects with non-blocking descriptors, bounding every wait by one deadline and an optional
 * cancel eventfd through waitForSocket, then runs the TLS handshake over a socket BIO that sends
 * with MSG_NOSIGNAL. On top of Socket, socketSendMessage wraps a request with the installed
 * MessageProtection when protectionFor asks, adds the frame header under TLS and writes everything
 * at once. socketReceiveMessage reads the frame header, the message header and then the body in
 * growing steps, and unwraps a protected reply. A failure that leaves the stream out of step
 * closes the socket and clears con.m_socket, so later calls report the connection as closed.
 */
#include "zembricasql/transport/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/byte_reader.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/wire/parcel.h"
#include "zembricasql/security/security_hooks.h"

namespace zembrica {
namespace {

// Lower-cases the first letter of the strerror text, so ECONNREFUSED reads "connection refused"
// and fits into messages such as "dial tcp ...: connection refused".
std::string systemErrorText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Reports only the earliest queued OpenSSL error and then empties the queue, so the next failure
// is not blamed on an older one. An empty queue gives "unknown error", and a longer text is cut to
// fit the 256-byte buffer.
std::string openSslErrorText() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Runs the stored callable when the scope ends on any return path. Here it writes the trace
// "leave" lines and wipes frames that hold a password. Copying is deleted so the callable runs
// exactly once.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : m_f(std::move(f)) {}
    ~ScopeExit() { m_f(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F m_f;
};

// "host:port" of a socket address, with the host of an IPv6 address in brackets; host alone.
std::pair<std::string, std::string> addressTexts(const sockaddr_storage& address) {
    // The buffer fits the longest IPv6 text and starts zeroed, so a failed inet_ntop leaves an
    // empty host. Any family other than AF_INET6 is read as IPv4.
    char host[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        port = ntohs(in6.sin6_port);
        // For example, an IPv6 peer on port 1234 gives "[<host>]:1234" together with the bare host
        // text.
        return {fmt::format("[{}]:{}", host, port), host};
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    port = ntohs(in.sin_port);
    return {fmt::format("{}:{}", host, port), host};
}

// --- A socket BIO that never raises SIGPIPE -------------------------------------------------
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the gateway has
// hung up. This one sends with MSG_NOSIGNAL, so a lost connection is an error return only.

int noSignalBioWrite(BIO* bio, const char* data, int length) {
    // The descriptor travels in the BIO's data pointer as an integer; dial stores it there with
    // BIO_set_data.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    // Stale retry flags from an earlier call are cleared first. Setting the retry flag on EAGAIN
    // or EINTR makes SSL_get_error answer WANT_WRITE, and the caller then polls and calls again.
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// Mirrors the write. A recv of 0 (peer closed) sets no retry flag, so OpenSSL sees the end of the
// stream.
int noSignalBioRead(BIO* bio, char* data, int length) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(fd, data, static_cast<size_t>(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// Only two controls are answered. Flush succeeds at once because send keeps no buffer of its own,
// and GET_FD hands back the stored descriptor. Everything else returns 0 (unsupported).
long noSignalBioCtrl(BIO* bio, int command, long, void* pointer) {
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_C_GET_FD: {
            int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
            if (pointer != nullptr) *static_cast<int*>(pointer) = fd;
            return fd;
        }
        default: return 0;
    }
}

// Marks the BIO usable at creation, because the descriptor is attached later with BIO_set_data. No
// destroy callback is set, so freeing the BIO never closes the descriptor; Socket::close does
// that.
int noSignalBioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* noSignalBioMethod() {
    // Built once on first use and kept for the life of the process; the initialisation of a
    // function-local static runs only once even when several threads reach it together. The type
    // combines a fresh index with the source/sink and descriptor flags.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "zembrica socket");
        BIO_meth_set_write(m, noSignalBioWrite);
        BIO_meth_set_read(m, noSignalBioRead);
        BIO_meth_set_ctrl(m, noSignalBioCtrl);
        BIO_meth_set_create(m, noSignalBioCreate);
        return m;
    }();
    return method;
}

// The one client context: no certificate verification here (the certificate check judges the
// presented certificates after the handshake), and an unexpected end of the stream reads as
// the end of the stream.
SSL_CTX* clientContext() {
    // Created once on first use and shared by every TLS connection; per-connection choices such as
    // suites and the minimum version are set on each SSL object instead.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        // Without verification the TLS library still builds and verifies the presented chain
        // during the handshake (against an empty store) and then ignores the outcome; this
        // skips that work. The presented certificates are kept all the same.
        SSL_CTX_set_cert_verify_callback(c, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
        // Because of this option, a peer that drops the TCP stream without a close alert makes
        // SSL_read report SSL_ERROR_ZERO_RETURN, which receive turns into EndOfStream.
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        return c;
    }();
    return ctx;
}

// Offers exactly the given suites (identifiers as on the wire).
bool offerCipherSuites(SSL* ssl, const std::vector<uint16_t>& suites) {
    // Builds two colon-separated lists. For example, an identifier 0x13xx is split into its high
    // and low bytes, looked up, and added to tls13 under its standard name, while any other known
    // identifier goes to tls12 under OpenSSL's own name.
    std::string tls12, tls13;
    for (uint16_t id : suites) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
        // A single identifier the library does not know fails the whole call, and dial then
        // reports that the requested suite is not available.
        const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, bytes);
        if (cipher == nullptr) return false;
        // TLS 1.3 suites (0x13xx) are configured apart from the older ones.
        const bool isTls13 = (id & 0xFF00) == 0x1300;
        std::string& list = isTls13 ? tls13 : tls12;
        if (!list.empty()) list += ":";
        list += isTls13 ? SSL_CIPHER_standard_name(cipher) : SSL_CIPHER_get_name(cipher);
    }
    if (!tls12.empty() && SSL_set_cipher_list(ssl, tls12.c_str()) != 1) return false;
    // With only TLS 1.3 suites asked for, "!ALL" leaves the older list empty, so no TLS 1.2 suite
    // is offered.
    if (tls12.empty()) SSL_set_cipher_list(ssl, "!ALL");
    // Without a TLS 1.3 suite the client must not offer TLS 1.3: the TLS library refuses a
    // hello whose highest version has no suite ("no ciphers available").
    if (tls13.empty() && SSL_set_max_proto_version(ssl, TLS1_2_VERSION) != 1) return false;
    // An empty tls13 string clears the TLS 1.3 list. Together with the TLS 1.2 ceiling set above,
    // this means only the requested older suites are offered.
    return SSL_set_ciphersuites(ssl, tls13.c_str()) == 1;
}

// Keeps the existing status flags and adds O_NONBLOCK; returns false if either fcntl call fails.
bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// Returns 0 when the socket is ready or has an error or hang-up pending, ETIMEDOUT when the
// deadline passes, ECANCELED when cancelFd becomes readable, or the errno of a failed poll. An
// empty deadline waits without limit, and a negative cancelFd is left out of the poll set.
int waitForSocket(int fd, short events, const Deadline& deadline, int cancelFd) {
    for (;;) {
        // Rebuilt on every pass so the revents from a previous pass cannot be mistaken for new
        // ones.
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        int timeoutMs = -1;
        if (deadline) {
            // Rounding up means a remaining 1.2 ms waits 2 ms instead of 1, so poll never wakes
            // just before the deadline and spins. Time already past returns ETIMEDOUT without
            // polling, and the cast is clamped to INT32_MAX to fit poll's int argument.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
        }
        int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeoutMs);
        // A signal restarts the loop, and the remaining time is recomputed from the fixed
        // deadline, so interruptions never lengthen the total wait.
        if (n < 0 && errno == EINTR) continue;
        // Cancellation is checked before readiness, so it wins even when the socket is ready too.
        // The eventfd is never read here, so once cancel() has run, every later wait that watches
        // it also returns ECANCELED.
        if (cancelFd >= 0 && fds[1].revents != 0) return ECANCELED;
        // Ready, or an error or hang-up that the next read or write reports.
        if (n > 0) return 0;
        if (n == 0) return ETIMEDOUT;
        return errno;
    }
}

// --- DialCanceller ------------------------------------------------------------------------

DialCanceller::DialCanceller() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// m_fd is -1 when eventfd failed in the constructor; there is nothing to close then.
DialCanceller::~DialCanceller() {
    if (m_fd >= 0) ::close(m_fd);
}

// Adds 1 to the eventfd counter, which makes it readable to every waitForSocket that watches it.
// The write's result is ignored; with m_fd at -1 it simply fails and nothing is cancelled.
void DialCanceller::cancel() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(m_fd, &one, sizeof one);
}

// --- Socket -------------------------------------------------------------------------------

Socket::~Socket() { close(); }

// Takes ownership of fd, which the Socket closes when it is closed or destroyed. The peer and
// local address texts are gathered only for error messages; a failed getpeername or getsockname
// leaves the matching text empty.
std::shared_ptr<Socket> Socket::adopt(int fd) {
    std::shared_ptr<Socket> socket(new Socket());
    socket->m_fd = fd;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Every wait goes through waitForSocket, which bounds it by the deadline.
    setNonBlocking(fd);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        std::tie(socket->m_remoteAddress, socket->m_remoteHost) = addressTexts(address);
    }
    // Reset because getpeername overwrote length with the size of the peer's address.
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        socket->m_localAddress = addressTexts(address).first;
    }
    return socket;
}

// A timeout of zero or less gives no deadline. Otherwise a single deadline covers the lookup's
// aftermath, every connect attempt and the TLS handshake together. The canceller's eventfd is
// watched in each of those waits.
Result<std::shared_ptr<Socket>> Socket::dial(std::string_view addressAndPort, std::chrono::milliseconds timeout,
                                             const std::optional<TlsClientSettings>& tls,
                                             const DialCanceller* canceller) {
    const std::string target(addressAndPort);
    auto failure = [&](const std::string& detail) { return Error::fromText(fmt::format("dial tcp {}: {}", target, detail)); };
    Deadline deadline;
    if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
    const int cancelFd = canceller != nullptr ? canceller->fd() : -1;

    // The split is at the last colon, so "name:1234" gives host "name" and port "1234", and a
    // bracketed IPv6 host keeps its inner colons; the brackets are removed below.
    size_t colon = target.rfind(':');
    if (colon == std::string::npos) return failure("missing port in address");
    std::string host = target.substr(0, colon);
    const std::string port = target.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    // A numeric address is read as one first, which needs no name service and so spares a
    // loopback or literal-address connect the cost of a lookup; anything else falls back to
    // the full lookup, whose answer and error text are the same as before.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV makes the port numeric-only, so a service name is refused in both lookups.
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    // Only EAI_NONAME, the answer for a host that is not a literal address, leads to the second
    // lookup; any other lookup failure is reported as it stands.
    if (rc == EAI_NONAME) {
        hints.ai_flags = AI_NUMERICSERV;
        rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    }
    if (rc != 0) return failure(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
    // From here the address list is freed on every return path.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

    int fd = -1;
    std::string lastError = "no address";
    // Tries the addresses in the order the lookup gave them and stops at the first one that
    // connects.
    for (addrinfo* ai = addresses.get(); ai != nullptr && fd < 0; ai = ai->ai_next) {
        // The socket is non-blocking from the start, so connect answers EINPROGRESS at once
        // instead of blocking past the deadline.
        int candidate = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (candidate < 0) {
            lastError = "socket: " + systemErrorText(errno);
            continue;
        }
        int error = 0;
        if (::connect(candidate, ai->ai_addr, ai->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // POLLOUT marks the end of the connect. SO_ERROR then holds its outcome: 0 for
                // success, or the error, such as ECONNREFUSED.
                error = waitForSocket(candidate, POLLOUT, deadline, cancelFd);
                if (error == 0) {
                    socklen_t length = sizeof error;
                    ::getsockopt(candidate, SOL_SOCKET, SO_ERROR, &error, &length);
                }
            }
        }
        if (error == 0) {
            fd = candidate;
            break;
        }
        ::close(candidate);
        // A time-out ends the dial only when the shared deadline has really passed. A kernel
        // ETIMEDOUT read from SO_ERROR while time remains moves on to the next address, like any
        // other connect error.
        if (error == ETIMEDOUT && deadline && std::chrono::steady_clock::now() >= *deadline) return failure("i/o timeout");
        // Cancellation stops the dial without trying the remaining addresses.
        if (error == ECANCELED) return failure("operation was canceled");
        lastError = "connect: " + systemErrorText(error);
    }
    // When every address fails, the message carries the failure of the last one tried.
    if (fd < 0) return failure(lastError);

    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // From here the Socket owns fd, so each error return below closes the descriptor when the last
    // shared_ptr goes.
    std::shared_ptr<Socket> socket = adopt(fd);

    if (tls) {
        SSL* ssl = SSL_new(clientContext());
        // Stored before the null check so that Socket::close frees the SSL object on any later
        // error return.
        socket->m_ssl = ssl;
        BIO* bio = BIO_new(noSignalBioMethod());
        // BIO_free accepts a null BIO, so this one branch handles either allocation failing.
        if (ssl == nullptr || bio == nullptr) {
            BIO_free(bio);
            return Error::fromText("tls: " + openSslErrorText());
        }
        // The noSignalBio read, write and ctrl callbacks read the descriptor back from this data
        // pointer.
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        // The same BIO serves both directions, and the SSL object takes ownership of it; SSL_free
        // in close releases it.
        SSL_set_bio(ssl, bio, bio);
        SSL_set_min_proto_version(ssl, tls->minVersion);
        // An empty list keeps the library's default suites and versions.
        if (!tls->cipherSuites.empty() && !offerCipherSuites(ssl, tls->cipherSuites)) {
            return Error::fromText("tls: the requested cipher suite is not available: " + openSslErrorText());
        }
        for (;;) {
            // Empties the error queue so that what SSL_get_error and openSslErrorText see belongs
            // to this call.
            ERR_clear_error();
            int rc = SSL_connect(ssl);
            if (rc == 1) break;
            int reason = SSL_get_error(ssl, rc);
            // errno is saved at once, before any later call can change it.
            int savedErrno = errno;
            if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
                // The handshake waits use the same deadline and canceller as the connect, so the
                // timeout bounds the whole dial.
                int wait = waitForSocket(fd, reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, cancelFd);
                if (wait == ETIMEDOUT) return Error::fromText(fmt::format("tls: handshake with {} timed out", target));
                if (wait == ECANCELED) return failure("operation was canceled");
                continue;
            }
            // A system-call failure with nothing queued by OpenSSL is a socket-level failure; a
            // saved errno of 0 there means the peer closed the stream, reported as "EOF".
            if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                return Error::fromText(fmt::format("tls: handshake with {} failed: {}", target,
                                                   savedErrno == 0 ? std::string("EOF") : systemErrorText(savedErrno)));
            }
            return Error::fromText(fmt::format("tls: handshake with {} failed: {}", target, openSslErrorText()));
        }
        // Records the negotiated version, the suite and the peer's certificates for the
        // certificate check that follows the handshake.
        auto state = std::make_unique<TlsState>();
        state->version = static_cast<uint16_t>(SSL_version(ssl));
        if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
            // The protocol id is the two-byte wire identifier, the same form as
            // TlsClientSettings::cipherSuites.
            state->cipherSuite = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(cipher));
            // The library can lack a standard name for a suite; the name is then left empty rather
            // than null.
            state->cipherSuiteName = SSL_CIPHER_standard_name(cipher) != nullptr ? SSL_CIPHER_standard_name(cipher) : "";
        }
        if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
            for (int i = 0; i < sk_X509_num(chain); ++i) {
                X509* cert = sk_X509_value(chain, i);
                // The chain belongs to the SSL object, so each certificate gets its own reference
                // here, and the X509_free deleter drops it again. The stored certificates
                // therefore outlive SSL_free.
                X509_up_ref(cert);
                state->peerCertificates.emplace_back(cert, X509_free);
            }
        }
        socket->m_tls = std::move(state);
    }
    return socket;
}

// Produces text such as "read tcp <local>-><remote>: connection reset by peer".
Error Socket::ioError(const char* operation, int error) const {
    return Error::fromText(
        fmt::format("{} tcp {}->{}: {}", operation, m_localAddress, m_remoteAddress, systemErrorText(error)));
}

// The outcome of a wait for the stream that did not end ready.
IoResult Socket::waitFailed(const char* operation, int error, size_t count) const {
    // count carries the bytes already moved before the failed wait, so a write cut short by a
    // time-out still reports how far it got.
    IoResult result;
    result.count = count;
    if (error == ETIMEDOUT) {
        result.status = IoResult::Status::TimedOut;
        result.error =
            Error::fromText(fmt::format("{} tcp {}->{}: i/o timeout", operation, m_localAddress, m_remoteAddress));
    } else if (error == ECANCELED) {
        result.status = IoResult::Status::Canceled;
        result.error = ioError(operation, error);
    } else {
        result.status = IoResult::Status::Failed;
        result.error = ioError(operation, error);
    }
    return result;
}

// Loops until every byte is sent or one step fails. Chunks are capped at 2^30 bytes so the int
// cast for SSL_write holds; a 3 GiB span goes out as three 1 GiB pieces. Waits use the socket's
// own m_deadline and m_cancelFd.
IoResult Socket::write(std::span<const uint8_t> bytes) {
    IoResult result;
    // A closed socket fails at once, with EBADF text.
    if (m_fd < 0) {
        result.status = IoResult::Status::Failed;
        result.error = ioError("write", EBADF);
        return result;
    }
    while (result.count < bytes.size()) {
        const size_t chunk = std::min<size_t>(bytes.size() - result.count, 1u << 30);
        if (m_ssl != nullptr) {
            ERR_clear_error();
            // errno is zeroed so a nonzero value saved after SSL_write can only come from this
            // call.
            errno = 0;
            int n = SSL_write(m_ssl, bytes.data() + result.count, static_cast<int>(chunk));
            if (n > 0) {
                result.count += static_cast<size_t>(n);
                continue;
            }
            int reason = SSL_get_error(m_ssl, n);
            int savedErrno = errno;
            // A TLS write can need to read first, for instance a post-handshake message, so
            // WANT_READ polls for POLLIN even though this is a write.
            if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
                const int wait = waitForSocket(m_fd, reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, m_deadline, m_cancelFd);
                if (wait != 0) return waitFailed("write", wait, result.count);
                continue;
            }
            // EPIPE comes from the MSG_NOSIGNAL send in the BIO, and like a close alert it means
            // the peer has gone, so it is reported as EndOfStream and not as a failure.
            if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && savedErrno == EPIPE)) {
                result.status = IoResult::Status::EndOfStream;
                result.error = Error::fromText("EOF");
            } else if (reason == SSL_ERROR_SYSCALL && savedErrno != 0) {
                result.status = IoResult::Status::Failed;
                result.error = ioError("write", savedErrno);
            } else {
                result.status = IoResult::Status::Failed;
                result.error = Error::fromText(fmt::format("write tcp {}->{}: tls: {}", m_localAddress,
                                                           m_remoteAddress, openSslErrorText()));
            }
            return result;
        }
        ssize_t n = ::send(m_fd, bytes.data() + result.count, chunk, MSG_NOSIGNAL);
        if (n >= 0) {
            result.count += static_cast<size_t>(n);
            continue;
        }
        // A signal during send retries at once, with no wait.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int wait = waitForSocket(m_fd, POLLOUT, m_deadline, m_cancelFd);
            if (wait != 0) return waitFailed("write", wait, result.count);
            continue;
        }
        // EPIPE: the gateway has closed its end, so the stream is over.
        result.status = errno == EPIPE ? IoResult::Status::EndOfStream : IoResult::Status::Failed;
        result.error = errno == EPIPE ? Error::fromText("EOF") : ioError("write", errno);
        return result;
    }
    return result;
}

// Consumes the bytes it returns; peek returns the same bytes and leaves them in the stream.
IoResult Socket::read(std::span<uint8_t> buffer) { return receive(buffer, false); }

IoResult Socket::peek(std::span<uint8_t> buffer) { return receive(buffer, true); }

// Returns after the first read that yields bytes, so count can be smaller than the buffer;
// fillFromSocket loops until a buffer is full. Only one chunk of at most 2^30 bytes is asked for
// per call.
IoResult Socket::receive(std::span<uint8_t> buffer, bool keepInStream) {
    IoResult result;
    if (m_fd < 0) {
        result.status = IoResult::Status::Failed;
        result.error = ioError("read", EBADF);
        return result;
    }
    const size_t chunk = std::min<size_t>(buffer.size(), 1u << 30);
    for (;;) {
        if (m_ssl != nullptr) {
            ERR_clear_error();
            errno = 0;
            // SSL_peek leaves the decrypted bytes in OpenSSL's buffer for the next SSL_read.
            int n = keepInStream ? SSL_peek(m_ssl, buffer.data(), static_cast<int>(chunk))
                                 : SSL_read(m_ssl, buffer.data(), static_cast<int>(chunk));
            if (n > 0) {
                result.count = static_cast<size_t>(n);
                return result;
            }
            int reason = SSL_get_error(m_ssl, n);
            int savedErrno = errno;
            if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
                const int wait = waitForSocket(m_fd, reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, m_deadline, m_cancelFd);
                if (wait != 0) return waitFailed("read", wait, 0);
                continue;
            }
            // Unlike write, a system-call failure with errno still 0 counts as end of stream here:
            // the BIO's recv returned 0 because the peer closed.
            if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && savedErrno == 0)) {
                result.status = IoResult::Status::EndOfStream;
                result.error = Error::fromText("EOF");
            } else if (reason == SSL_ERROR_SYSCALL) {
                result.status = IoResult::Status::Failed;
                result.error = ioError("read", savedErrno);
            } else {
                result.status = IoResult::Status::Failed;
                result.error = Error::fromText(fmt::format("read tcp {}->{}: tls: {}", m_localAddress, m_remoteAddress,
                                                           openSslErrorText()));
            }
            return result;
        }
        // MSG_PEEK leaves the received bytes queued in the kernel.
        ssize_t n = ::recv(m_fd, buffer.data(), chunk, keepInStream ? MSG_PEEK : 0);
        if (n > 0) {
            result.count = static_cast<size_t>(n);
            return result;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int wait = waitForSocket(m_fd, POLLIN, m_deadline, m_cancelFd);
            if (wait != 0) return waitFailed("read", wait, 0);
            continue;
        }
        // A recv of 0 is the peer's orderly close; a negative result is any other failure,
        // described by its errno.
        result.status = n == 0 ? IoResult::Status::EndOfStream : IoResult::Status::Failed;
        result.error = n == 0 ? Error::fromText("EOF") : ioError("read", errno);
        return result;
    }
}

// A second call finds both members reset and returns an empty Error. No TLS close alert is sent:
// the SSL object is freed and the descriptor is closed.
Error Socket::close() {
    if (m_ssl != nullptr) {
        SSL_free(m_ssl);  // frees the BIO too; the descriptor is closed below
        m_ssl = nullptr;
    }
    Error failed;
    if (m_fd >= 0) {
        // The descriptor is gone whatever close answers, so it is never closed twice.
        if (::close(m_fd) != 0 && errno != EINTR) failed = ioError("close", errno);
        m_fd = -1;
    }
    return failed;
}

// Decrypted bytes already buffered by OpenSSL are readable even when the socket itself has
// nothing, so SSL_pending is checked before polling.
int Socket::waitReadable(std::optional<std::chrono::steady_clock::time_point> deadline, int cancelFd) const {
    if (m_fd < 0) return EBADF;
    if (m_ssl != nullptr && SSL_pending(m_ssl) > 0) return 0;
    return waitForSocket(m_fd, POLLIN, deadline, cancelFd);
}

// A null socket counts as plain TCP.
bool isTLSSocket(const Socket* socket) { return socket != nullptr && socket->isTLS(); }

// --- WebSocket frames ---------------------------------------------------------------------

std::vector<uint8_t> makeWebSocketFrameHeader(uint64_t payloadLength) {
    // 0x82 is a final frame (FIN bit set) with the binary opcode. The second byte below never has
    // the mask bit set, and no masking key follows.
    std::vector<uint8_t> header{0x82};
    ByteWriter writer(header);
    // A payload of up to 125 bytes fits in the second byte. For example, 300 gives 126 followed by
    // a two-byte length, a 4-byte header, and 70000 gives 127 followed by an eight-byte length, a
    // 10-byte header.
    if (payloadLength <= 125) {
        writer.writeU8(static_cast<uint8_t>(payloadLength));
    } else if (payloadLength <= 0xFFFF) {
        writer.writeU8(126);
        writer.writeU16(static_cast<uint16_t>(payloadLength));
    } else {
        writer.writeU8(127);
        writer.writeU64(payloadLength);
    }
    return header;
}

// Takes the length code without the mask bit; 126 or 127 mean that 2 or 8 length bytes follow.
size_t webSocketExtendedLengthSize(uint8_t secondByte) {
    switch (secondByte & 0x7F) {
        case 126: return 2;
        case 127: return 8;
        default: return 0;
    }
}

// Expects exactly 2 header bytes plus the extended length bytes the second byte announces. A
// header of any other size is reported as incomplete before the type, mask and size checks run.
Result<uint64_t> checkWebSocketFrameHeader(std::span<const uint8_t> header, uint64_t maxPayload) {
    ByteReader reader(header);
    const uint8_t first = reader.readU8();
    const uint8_t second = reader.readU8();
    const size_t extended = webSocketExtendedLengthSize(second);
    uint64_t length = second & 0x7F;
    if (extended == 2) length = reader.readU16();
    if (extended == 8) length = reader.readU64();
    if (!reader.ok() || !reader.atEnd()) {
        return Error::fromText(fmt::format("WebSocket frame header of {} bytes is incomplete", header.size()));
    }
    // Only one final binary frame is accepted, so fragmented, text, ping and close frames are all
    // refused.
    if (first != 0x82) {
        return Error::fromText(fmt::format("Unexpected WebSocket frame type 0x{:02x}: expected one final binary frame", first));
    }
    // The mask bit must be clear, because the reader has no masking key to undo.
    if ((second & 0x80) != 0) return Error::fromText("Unexpected masked WebSocket frame from the database");
    if (length > maxPayload) {
        return Error::fromText(fmt::format("WebSocket frame payload of {} bytes exceeds the limit of {} bytes", length,
                                           maxPayload));
    }
    return length;
}

// --- Messages -----------------------------------------------------------------------------

namespace {

// Room above the response size limit for the header and a protection token.
constexpr uint64_t kProtectionAllowance = 64 * 1024;

// The body length is split across the header: the high 16 bits go in bytes 3–4 and the low 16 bits
// in bytes 8–9. For example, a body of 70000 (0x00011170) gives 0x00, 0x01, 0x11 and 0x70. The
// message must hold at least kMessageHeaderSize bytes.
void setBodyLength(std::vector<uint8_t>& message) {
    const uint64_t body = message.size() - kMessageHeaderSize;
    message[3] = static_cast<uint8_t>(body >> 24);
    message[4] = static_cast<uint8_t>(body >> 16);
    message[8] = static_cast<uint8_t>(body >> 8);
    message[9] = static_cast<uint8_t>(body);
}

// The request number is the 32-bit field at byte offset 32 of the header.
uint32_t requestNumberOf(std::span<const uint8_t> message) {
    ByteReader reader(message);
    reader.skip(32);
    return reader.readU32();
}

// Tells whether a message is wrapped at all, and whether the wrap asks for confidentiality.
struct Protection {
    bool protect = false;
    bool confidentiality = false;
};

// Over TLS nothing is wrapped. On plain TCP the logon-handshake messages travel clear, Connect
// and Reconnect always protected with confidentiality, and everything else as the database's
// security policy or the encryptdata parameter asks.
Protection protectionFor(const zembricaConnection& con, bool tls, uint8_t kind) {
    if (tls) return {};
    switch (kind) {
        case 1: case 2: case 10: case 11: case 12: return {};
        case 3: case 4: return {true, true};
        default: {
            const bool encrypt = con.m_params.M_bEncryptData;
            // For example, with m_uSecurityRequired at 1, m_uConfidentialityRequired at 0 and
            // encryptdata off, an ordinary message is wrapped without confidentiality.
            const bool protect = con.m_uSecurityRequired >= 1 || encrypt;
            return {protect, protect && (con.m_uConfidentialityRequired >= 1 || encrypt)};
        }
    }
}

// Closes a stream that can no longer be used and forgets it when it is the connection's own.
// The caller reports why; a failure of the close itself is only logged.
void closeAndForget(zembricaConnection& con, const std::shared_ptr<Socket>& socket) {
    // The socket is always closed, but con.m_socket is cleared only when it is this same socket,
    // so a newer socket the connection holds is left alone.
    Error failed = socket->close();
    if (failed && con.hasDebugLog()) debugLog("Failure closing socket: {}", failed);
    if (con.m_socket == socket) con.m_socket.reset();
}

// The first step of a message body: larger bodies grow by doubling as their bytes arrive, so
// a length the gateway announces costs memory only when it sends the bytes.
constexpr size_t kFirstBodyStep = 1u << 20;

// timedOut separates a passed deadline from a cancellation or other failure, so receiveCause can
// name the awaited reply.
struct ReadOutcome {
    Error error;
    bool timedOut = false;
};

// Fills the buffer; the end of the stream and a time-out close the socket.
ReadOutcome fillFromSocket(zembricaConnection& con, const std::shared_ptr<Socket>& socket, std::span<uint8_t> buffer) {
    // Loops because each read can return fewer bytes than asked. A plain Failed result returns its
    // error and leaves the socket open here.
    size_t filled = 0;
    while (filled < buffer.size()) {
        IoResult got = socket->read(buffer.subspan(filled));
        if (got.status == IoResult::Status::EndOfStream) {
            closeAndForget(con, socket);
            // The lost-connection error carries code 503.
            return {con.makeDriverErrorCode(got.error, 503, "Lost connection to the Zembrica Database")};
        }
        if (got.status == IoResult::Status::TimedOut || got.status == IoResult::Status::Canceled) {
            // Part of a message may have been read: the stream is out of step for good.
            closeAndForget(con, socket);
            return {got.error, got.status == IoResult::Status::TimedOut};
        }
        if (!got.ok()) return {got.error};
        filled += got.count;
    }
    return {};
}

// Copies the adapter's output and hands its buffer back; the release failure is an error.
Result<std::vector<uint8_t>> takeProtectionOutput(const zembricaConnection& con, MessageProtection& protection,
                                                  ProtectionBuffer& output) {
    // The bytes are copied before the release, since the release hands the adapter's buffer back.
    std::vector<uint8_t> bytes(output.bytes().begin(), output.bytes().end());
    uint32_t minor = 0;
    // A nonzero major status from the release becomes a security error, and the copied bytes are
    // dropped.
    uint32_t major = protection.releaseBuffer(minor, output);
    if (major != 0) return con.makeSecurityError("do_gss_release_buffer", major, minor);
    if (con.hasDebugLog()) debugLog("do_gss_release_buffer SUCCESS");
    return bytes;
}

// A protection implementation that refuses everything, as the adapter does for a connection
// without a security record.
class NoMessageProtection final : public MessageProtection {
public:
    // Every operation answers kSecurityStatusInvalidParameter with a minor status of 0, so any
    // message that needs protection fails with a security error until a real adapter is installed.
    uint32_t wrap(security_struct**, uint32_t& minorStatus, int, uint32_t, std::span<const uint8_t>, int&,
                  ProtectionBuffer&) override {
        minorStatus = 0;
        return kSecurityStatusInvalidParameter;
    }
    uint32_t unwrap(security_struct**, uint32_t& minorStatus, std::span<const uint8_t>, ProtectionBuffer&, int&,
                    uint32_t&) override {
        minorStatus = 0;
        return kSecurityStatusInvalidParameter;
    }
    uint32_t releaseBuffer(uint32_t& minorStatus, ProtectionBuffer&) override {
        minorStatus = 0;
        return kSecurityStatusInvalidParameter;
    }
};

// Guards both installation and the lazy default below.
std::mutex g_mutexMessageProtection;
std::shared_ptr<MessageProtection> g_messageProtection;

}  // namespace

// Callers that already fetched the old adapter keep their own shared_ptr to it, so a replacement
// never pulls it out from under a message in flight.
void installMessageProtection(std::shared_ptr<MessageProtection> protection) {
    std::lock_guard lock(g_mutexMessageProtection);
    g_messageProtection = std::move(protection);
}

std::shared_ptr<MessageProtection> messageProtection() {
    std::lock_guard lock(g_mutexMessageProtection);
    // The refusing default is made under the lock on first use, so each caller receives an adapter
    // and never a null one.
    if (!g_messageProtection) g_messageProtection = std::make_shared<NoMessageProtection>();
    return g_messageProtection;
}

uint64_t maxIncomingBodyLength(const zembricaConnection& con) {
    // The database's response size limit, 0 until the configuration exchange has told it. The
    // gateway tells it, so it may lower the limit but never raise it past the driver's own.
    const uint64_t configured = con.m_config.M_uMaxResponseSizeInBytes;
    // For example, a configured limit of 1 MiB allows 1 MiB + 64 KiB = 1,114,112 bytes, unless
    // kMaxIncomingBody is lower.
    return configured != 0 ? std::min(configured + kProtectionAllowance, kMaxIncomingBody) : kMaxIncomingBody;
}

// The wrap covers the bytes from offset 24 onward, so the new message is the clear message's first
// 24 bytes followed by the token. It is zero-padded when the result is shorter than
// kMessageHeaderSize, then marked protected, and its body length is rewritten. clearMessage must
// hold at least 24 bytes.
std::vector<uint8_t> remakeEncryptedRequestMessage(std::span<const uint8_t> clearMessage,
                                                   std::span<const uint8_t> token) {
    // One allocation for the whole message: it also keeps the header copy and the append in
    // one buffer, which the optimiser otherwise misreads as writing past the header's 24 bytes.
    std::vector<uint8_t> message;
    message.reserve(std::max<size_t>(24 + token.size(), kMessageHeaderSize));
    message.assign(clearMessage.begin(), clearMessage.begin() + 24);
    message.insert(message.end(), token.begin(), token.end());
    message.resize(std::max<size_t>(message.size(), kMessageHeaderSize));
    // The protected bit in byte 1 is what makes socketReceiveMessage unwrap a message.
    message[1] |= kProtectedMessageBit;
    setBodyLength(message);
    return message;
}

// Mirrors remakeEncryptedRequestMessage for a reply: the first 24 header bytes, then the unwrapped
// bytes, with the protected bit cleared and the body length rewritten.
std::vector<uint8_t> remakeDecryptedResponseMessage(std::span<const uint8_t> protectedMessage,
                                                    std::span<const uint8_t> clearBytes) {
    std::vector<uint8_t> message;
    message.reserve(std::max<size_t>(24 + clearBytes.size(), kMessageHeaderSize));
    message.assign(protectedMessage.begin(), protectedMessage.begin() + 24);
    message.insert(message.end(), clearBytes.begin(), clearBytes.end());
    message.resize(std::max<size_t>(message.size(), kMessageHeaderSize));
    message[1] &= static_cast<uint8_t>(~kProtectedMessageBit);
    setBodyLength(message);
    return message;
}

// Returns a copy for the dump log; the message itself is never changed. Only a clear Connect or
// Reconnect with a body is masked, because a protected one is unreadable in the dump anyway.
std::vector<uint8_t> maskSecretsForDump(std::span<const uint8_t> message) {
    std::vector<uint8_t> shown(message.begin(), message.end());
    constexpr uint8_t kConnectKind = 3;
    constexpr uint8_t kReconnectKind = 4;
    constexpr uint16_t kLogonParcelFlavor = 36;  // holds the credential text with the password
    if (message.size() <= kMessageHeaderSize || (message[2] != kConnectKind && message[2] != kReconnectKind) ||
        (message[1] & kProtectedMessageBit) != 0) {
        return shown;
    }
    // The parcels are views into message, so their offsets from message.data() index the same
    // bytes in the copy.
    auto mask = [&](ByteView bytes) {
        const auto offset = static_cast<std::ptrdiff_t>(bytes.data() - message.data());
        std::fill(shown.begin() + offset, shown.begin() + offset + static_cast<std::ptrdiff_t>(bytes.size()),
                  uint8_t{'*'});
    };
    const ByteView body = message.subspan(kMessageHeaderSize);
    const ParcelWalk walk = walkParcels(body);
    // Tracks where the last parcel that added up ends. For example, with a fault after parcels
    // that end at byte 120 of a 200-byte message, bytes 120–199 become '*'.
    size_t soundEnd = kMessageHeaderSize;
    for (const ByteView parcel : walk.parcels) {
        // Only the logon parcel's body is hidden; its parcel header stays readable in the dump.
        if (cookedParcelFlavor(parcel) == kLogonParcelFlavor) mask(constrainedParcelBody(parcel));
        soundEnd = static_cast<size_t>(parcel.data() - message.data()) + parcelLength(parcel);
    }
    // Past a parcel that does not add up nothing can be told apart, so nothing is shown.
    if (!walk.fault.empty() && soundEnd < message.size()) mask(message.subspan(soundEnd));
    return shown;
}

// Does nothing unless the dump log is on, and always dumps the masked copy.
void dumpMessage(const zembricaConnection& con, std::string_view title, std::span<const uint8_t> message) {
    if (!con.hasDumpLog()) return;
    dumpLogHexDump(fmt::format("{} message dump = {} bytes", title, message.size()), maskSecretsForDump(message));
}

// Only the end of the stream closes and forgets the socket, with code 503. A time-out,
// cancellation or other failure is returned as it is, and the socket stays open.
Error writeToSocket(zembricaConnection& con, const std::shared_ptr<Socket>& socket, std::span<const uint8_t> bytes) {
    if (con.hasTraceLog()) traceLog("> enter writeToSocket {} len={}", con, bytes.size());
    ScopeExit leave([&] {
        if (con.hasTraceLog()) traceLog("< leave writeToSocket {} len={}", con, bytes.size());
    });
    // A null or already-closed socket fails without touching the stream.
    if (!socket || !socket->isOpen()) return con.makeDriverError(Error(), "Connection is closed");
    IoResult written = socket->write(bytes);
    if (written.status == IoResult::Status::EndOfStream) {
        closeAndForget(con, socket);
        return con.makeDriverErrorCode(written.error, 503, "Lost connection to the Zembrica Database");
    }
    return written.error;
}

namespace {

// readFromSocket, telling a time-out apart.
ReadOutcome readPart(zembricaConnection& con, const std::shared_ptr<Socket>& socket, std::span<uint8_t> buffer) {
    // Returns the timedOut flag as well as the error; readFromSocket keeps only the error.
    if (con.hasTraceLog()) traceLog("> enter readFromSocket {} len={}", con, buffer.size());
    ScopeExit leave([&] {
        if (con.hasTraceLog()) traceLog("< leave readFromSocket {} len={}", con, buffer.size());
    });
    if (!socket || !socket->isOpen()) return {con.makeDriverError(Error(), "Connection is closed")};
    return fillFromSocket(con, socket, buffer);
}

// Reads a body of the given length after the header already in message, growing message in
// steps as the bytes arrive.
ReadOutcome readBody(zembricaConnection& con, const std::shared_ptr<Socket>& socket, std::vector<uint8_t>& message,
                     size_t bodyLength) {
    if (con.hasTraceLog()) traceLog("> enter readFromSocket {} len={}", con, bodyLength);
    ScopeExit leave([&] {
        if (con.hasTraceLog()) traceLog("< leave readFromSocket {} len={}", con, bodyLength);
    });
    if (!socket || !socket->isOpen()) return {con.makeDriverError(Error(), "Connection is closed")};
    size_t filled = 0;
    while (filled < bodyLength) {
        // The first step is min(body, 1 MiB), and after that each step equals the bytes already
        // read. For example, a 5 MiB body grows by 1, 1, 2 and then 1 MiB, the last step cut to
        // what remains.
        const size_t step = std::min(bodyLength - filled, std::max(kFirstBodyStep, filled));
        message.resize(kMessageHeaderSize + filled + step);
        // The subspan runs from the end of the bytes already filled to the end of the resized
        // message, which is exactly step bytes.
        ReadOutcome outcome = fillFromSocket(con, socket, std::span<uint8_t>(message).subspan(kMessageHeaderSize + filled));
        if (outcome.error) return outcome;
        filled += step;
    }
    return {};
}

// The cause of a receive failure: a time-out says which reply it was waiting for.
Error receiveCause(const zembricaConnection& con, const ReadOutcome& outcome, std::string_view awaited) {
    // Only a time-out is reworded. An empty awaited title gives the general message; otherwise the
    // message names the request whose reply was due.
    if (!outcome.timedOut) return outcome.error;
    if (awaited.empty()) return con.makeDriverError(outcome.error, "Timed out waiting for a message from the Zembrica Database");
    return con.makeDriverError(outcome.error, "Timed out waiting for the reply to the {} message", awaited);
}

}  // namespace

Error readFromSocket(zembricaConnection& con, const std::shared_ptr<Socket>& socket, std::span<uint8_t> buffer) {
    return readPart(con, socket, buffer).error;
}

// Returns the moment the write began, for the timing log of the matching receive. frameRoom lets
// the caller offer free bytes just before message, so the frame header can be written there and no
// copy of the message is needed.
Result<SendTime> socketSendMessage(zembricaConnection& con, const std::shared_ptr<Socket>& socket,
                                   std::span<const uint8_t> message, std::span<uint8_t> frameRoom) {
    const uint32_t requestNumber = requestNumberOf(message);
    const std::string title = MessageTitle(message);
    if (con.hasTraceLog()) traceLog("> enter sendMessage {} req={} {} len={}", con, requestNumber, title, message.size());
    ScopeExit leave([&] {
        if (con.hasTraceLog()) traceLog("< leave sendMessage {} req={}", con, requestNumber);
    });

    const bool tls = isTLSSocket(socket.get());
    // A message of two bytes or fewer reads as kind 0, which takes the policy branch of
    // protectionFor.
    const uint8_t kind = message.size() > 2 ? message[2] : 0;
    const Protection protection = protectionFor(con, tls, kind);
    std::vector<uint8_t> protectedMessage;
    std::span<const uint8_t> outgoing = message;
    // A message shorter than the header is never wrapped.
    if (protection.protect && message.size() >= kMessageHeaderSize) {
        // The clear message is dumped, masked, before it is wrapped, and the wrapped form is
        // dumped again below.
        dumpMessage(con, title, message);
        std::shared_ptr<MessageProtection> adapter = messageProtection();
        uint32_t minor = 0;
        int confidentialityApplied = 0;
        ProtectionBuffer output;
        const int confidentialityDesired = protection.confidentiality ? 1 : 0;
        // The address of con.m_pSecurity is passed, so the adapter can use or update the
        // connection's security record.
        uint32_t major = adapter->wrap(&con.m_pSecurity, minor, confidentialityDesired, con.m_uSecurityLevel,
                                       message.subspan(24), confidentialityApplied, output);
        if (major != 0) return con.makeSecurityError("zembsso_gss_wrap", major, minor);
        if (con.hasDebugLog()) {
            debugLog("zembsso_gss_wrap SUCCESS nConfidentialityDesired={} nConfidentialityApplied={} nQOPDesired={}",
                     confidentialityDesired, confidentialityApplied, con.m_uSecurityLevel);
        }
        Result<std::vector<uint8_t>> token = takeProtectionOutput(con, *adapter, output);
        if (!token.ok()) return token.error();
        protectedMessage = remakeEncryptedRequestMessage(message, token.value());
        outgoing = protectedMessage;
    }

    // One write of the whole frame: header and message in one buffer, the caller's when it left
    // room for the header before the message. A copy of a clear Connect or Reconnect holds the
    // password, so it is wiped before it is freed.
    std::vector<uint8_t> frame;
    // Only the frame vector is wiped, and only for kinds 3 and 4; the caller's own buffer is left
    // untouched. When the header went into frameRoom, frame holds just the header.
    ScopeExit wipeFrame([&] {
        if (kind == 3 || kind == 4) OPENSSL_cleanse(frame.data(), frame.size());
    });
    std::span<const uint8_t> wire = outgoing;
    if (tls) {
        frame = makeWebSocketFrameHeader(outgoing.size());
        if (con.hasDumpLog()) dumpLogHexDump("Transmit WebSocket frame", frame);
        // The in-place path needs an unwrapped message, enough room, and room that ends exactly
        // where message begins. For a 300-byte message, the 4-byte header goes into the last 4
        // bytes of frameRoom.
        const bool roomBeforeMessage = outgoing.data() == message.data() && frameRoom.size() >= frame.size() &&
                                       frameRoom.data() + frameRoom.size() == message.data();
        if (roomBeforeMessage) {
            uint8_t* const frameStart = frameRoom.data() + frameRoom.size() - frame.size();
            std::copy(frame.begin(), frame.end(), frameStart);
            wire = std::span<const uint8_t>(frameStart, frame.size() + outgoing.size());
        } else {
            frame.insert(frame.end(), outgoing.begin(), outgoing.end());
            wire = frame;
        }
    }
    // Under TLS this dumps the message without its frame header, which was dumped on its own
    // above.
    dumpMessage(con, title, outgoing);

    // Taken before the write, so the send-and-receive time in the timing log includes the write.
    const SendTime start = std::chrono::steady_clock::now();
    if (Error failed = writeToSocket(con, socket, wire)) {
        if (con.hasTimingLog()) timingLog("Send message took {} and failed", formatElapsed(start));
        return con.makeDriverError(failed, "Failure sending {} message", title);
    }
    return start;
}

// Reads in a fixed order: the WebSocket frame header (TLS only), the message header, the body, and
// then an unwrap when the protected bit is set. sendTime, when present, only feeds the timing log.
Result<std::vector<uint8_t>> socketReceiveMessage(zembricaConnection& con, const std::shared_ptr<Socket>& socket,
                                                  std::optional<SendTime> sendTime, std::string_view awaited) {
    uint32_t requestNumber = 0;
    std::string title;
    size_t length = 0;
    if (con.hasTraceLog()) traceLog("> enter receiveMessage {}", con);
    ScopeExit leave([&] {
        if (con.hasTraceLog()) traceLog("< leave receiveMessage {} req={} {} len={}", con, requestNumber, title, length);
    });
    const auto start = std::chrono::steady_clock::now();
    const uint64_t maxBody = maxIncomingBodyLength(con);
    const bool tls = isTLSSocket(socket.get());

    // A length the session cannot allow leaves the stream unreadable: close it, so later calls
    // fail with "Connection is closed" instead of reading from the middle of a message.
    auto refuse = [&](const std::string& what, std::string reason) {
        if (socket) closeAndForget(con, socket);
        return con.makeDriverError(Error::fromText(std::move(reason)), "{}", what);
    };

    std::optional<uint64_t> framePayload;
    if (tls) {
        // The first two bytes tell how many extended length bytes follow.
        std::vector<uint8_t> frameHeader(2);
        ReadOutcome got = readPart(con, socket, frameHeader);
        if (!got.error) {
            // A code of 126 makes the header 4 bytes and 127 makes it 10. With no extended bytes,
            // the second readPart gets an empty span and reads nothing.
            frameHeader.resize(2 + webSocketExtendedLengthSize(frameHeader[1]));
            got = readPart(con, socket, std::span<uint8_t>(frameHeader).subspan(2));
        }
        if (got.error) {
            if (con.hasTimingLog()) timingLog("Receive WebSocket frame took {} and failed", formatElapsed(start));
            return con.makeDriverError(receiveCause(con, got, awaited), "Failure receiving WebSocket frame");
        }
        if (con.hasDumpLog()) dumpLogHexDump("Received WebSocket frame", frameHeader);
        // The frame payload holds the whole message, so its limit is the body limit plus the
        // header.
        Result<uint64_t> payload = checkWebSocketFrameHeader(frameHeader, maxBody + kMessageHeaderSize);
        // refuse closes the socket, because the stream can no longer be followed.
        if (!payload.ok()) return refuse("Failure receiving WebSocket frame", payload.error().text());
        framePayload = payload.value();
    }

    std::vector<uint8_t> message(kMessageHeaderSize);
    // message begins at the header's size; readBody appends the body after it.
    if (ReadOutcome got = readPart(con, socket, message); got.error) {
        if (con.hasTimingLog()) timingLog("Receive message header took {} and failed", formatElapsed(start));
        return con.makeDriverError(receiveCause(con, got, awaited), "Failure receiving message header");
    }
    requestNumber = requestNumberOf(message);
    title = MessageTitle(message);
    const uint32_t bodyLength = MessageBodyLength(message);
    if (con.hasDebugLog()) debugLog("{} message body length = {} bytes", title, bodyLength);
    // Checked before any memory for the body is allocated.
    if (bodyLength > maxBody) {
        return refuse(fmt::format("Failure receiving {} message body", title),
                      fmt::format("The message body length {} exceeds the limit of {} bytes", bodyLength, maxBody));
    }
    // The frame must hold exactly one message. For example, a 1000-byte frame around a 900-byte
    // message is refused, and the socket is closed.
    if (framePayload && *framePayload != kMessageHeaderSize + uint64_t{bodyLength}) {
        return refuse(fmt::format("Failure receiving {} message body", title),
                      fmt::format("The WebSocket frame of {} bytes does not hold the {}-byte message it begins",
                                  *framePayload, kMessageHeaderSize + uint64_t{bodyLength}));
    }
    // Bit 0 of header byte 5 is copied into m_bInTransaction only once the connection is logged
    // on, and this happens before the body is read.
    if (con.m_bLoggedOn) con.m_bInTransaction = (message[5] & 1) != 0;

    if (ReadOutcome got = readBody(con, socket, message, bodyLength); got.error) {
        if (con.hasTimingLog()) timingLog("Receive {} message took {} and failed", title, formatElapsed(start));
        return con.makeDriverError(receiveCause(con, got, awaited), "Failure receiving {} message body", title);
    }
    if (con.hasTimingLog()) {
        if (sendTime) {
            timingLog("Receive {} message took {}, send and receive took {}", title, formatElapsed(start),
                      formatElapsed(*sendTime));
        } else {
            timingLog("Receive {} message took {}", title, formatElapsed(start));
        }
    }

    // Unwraps the bytes from offset 24 on and rebuilds the message with the protected bit cleared.
    // The protected form is dumped first, then the clear one below.
    if ((message[1] & kProtectedMessageBit) != 0) {
        dumpMessage(con, title, message);
        std::shared_ptr<MessageProtection> adapter = messageProtection();
        uint32_t minor = 0;
        int confidentialityApplied = 0;
        uint32_t qopApplied = 0;
        ProtectionBuffer output;
        uint32_t major = adapter->unwrap(&con.m_pSecurity, minor, std::span<const uint8_t>(message).subspan(24), output,
                                         confidentialityApplied, qopApplied);
        if (major != 0) return con.makeSecurityError("zembsso_gss_unwrap", major, minor);
        if (con.hasDebugLog()) {
            debugLog("zembsso_gss_unwrap SUCCESS nConfidentialityApplied={} nQOPApplied={}", confidentialityApplied,
                     qopApplied);
        }
        Result<std::vector<uint8_t>> clear = takeProtectionOutput(con, *adapter, output);
        if (!clear.ok()) return clear.error();
        message = remakeDecryptedResponseMessage(message, clear.value());
    }
    // Recorded for the trace "leave" line.
    length = message.size();
    dumpMessage(con, title, message);
    return message;
}

// Passes the send's start time so the timing log covers the round trip, and uses the request's
// title to name the reply if the wait times out.
Result<std::vector<uint8_t>> socketSendAndReceive(zembricaConnection& con, const std::shared_ptr<Socket>& socket,
                                                  std::span<const uint8_t> message, std::span<uint8_t> frameRoom) {
    Result<SendTime> sent = socketSendMessage(con, socket, message, frameRoom);
    if (!sent.ok()) return sent.error();
    return socketReceiveMessage(con, socket, sent.value(), MessageTitle(message));
}

// A connection with no socket fails in writeToSocket with "Connection is closed".
Result<std::vector<uint8_t>> sendAndReceive(zembricaConnection& con, std::span<const uint8_t> message,
                                            std::span<uint8_t> frameRoom) {
    // A copy of the pointer: a lost connection forgets con.m_socket while the call runs.
    const std::shared_ptr<Socket> socket = con.m_socket;
    return socketSendAndReceive(con, socket, message, frameRoom);
}

// Closes and forgets the connection's socket whatever the outcome. A close failure is logged, and
// it is stored in error only when error is still empty, so an earlier cause is kept.
void alwaysCloseSocket(zembricaConnection& con, Error& error) {
    TraceScope trace(con.m_params.M_uLog, "alwaysCloseSocket {}", con);
    if (!con.m_socket) {
        if (con.hasDebugLog()) {
            debugLog("alwaysCloseSocket: Socket is already closed {}", con);
        }
        return;
    }
    Error failed = con.m_socket->close();
    con.m_socket.reset();
    if (failed) {
        if (con.hasDebugLog()) debugLog("Failure closing socket: {}", failed);
        if (!error) error = failed;
    }
}

// Closes the socket only when an error is already set, keeping that error unless it is empty.
void closeSocketOnError(zembricaConnection& con, Error& error) {
    TraceScope trace(con.m_params.M_uLog, "closeSocketOnError {}", con);
    if (error) {
        alwaysCloseSocket(con, error);
    }
}

}  // namespace zembrica
