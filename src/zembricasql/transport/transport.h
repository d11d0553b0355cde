// Moving whole messages between a connection and the database gateway.
//
// Socket: one stream to a gateway, plain TCP or TLS over TCP. TLS sockets carry every message
// in one WebSocket binary frame (the upgrade itself belongs to the connect code). The TLS
// client accepts any server certificate: the certificate check judges it afterwards from
// tlsState(). Sockets are close-on-exec and never raise SIGPIPE.
//
// The message operations decide per message whether it travels protected (through the
// security adapter's wrap and unwrap), frame it on TLS, write and read it, and write the
// TRACE, DEBUG, DUMP and TIMING lines of the traffic. Failures are driver errors; a stream that
// ends gives error 503 and closes the socket. A length announced by the gateway that is larger
// than the session allows is refused before any buffer is allocated for it, and a body is
// stored in steps that grow with the bytes that arrived. A read that runs past the socket's
// deadline closes the socket, since the stream is then out of step.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "zembricasql/errors/errors.h"
#include "zembricasql/wire/message.h"

namespace zembrica {

class zembricaConnection;

// What the TLS handshake settled, read by the certificate check.
struct TlsState {
    uint16_t version = 0;           // protocol version number, 0x0303 for TLS 1.2
    uint16_t cipherSuite = 0;       // cipher-suite identifier
    std::string cipherSuiteName;    // its standard name
    // The certificates the server presented, its own first, in the order sent.
    std::vector<std::shared_ptr<X509>> peerCertificates;
};

// The outcome of one read or write.
struct IoResult {
    enum class Status { Ok, EndOfStream, TimedOut, Canceled, Failed };
    Status status = Status::Ok;
    size_t count = 0;  // bytes moved before the outcome
    Error error;       // "EOF" for the end of the stream, "... i/o timeout", else the platform's failure

    bool ok() const { return status == Status::Ok; }
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The one place a socket operation waits: until fd is ready for the events, the deadline
// passes, or cancelFd (when not -1) becomes readable. Returns 0 when ready, else ETIMEDOUT or
// ECANCELED.
int waitForSocket(int fd, short events, const Deadline& deadline, int cancelFd);

// TLS options of a dial: the cipher suites to offer (empty: the TLS library's defaults) and
// the lowest protocol version.
struct TlsClientSettings {
    std::vector<uint16_t> cipherSuites;
    uint16_t minVersion = 0x0303;
};

// Lets another thread abort a dial that is waiting to connect or in its TLS handshake.
class DialCanceller {
public:
    DialCanceller();
    ~DialCanceller();
    DialCanceller(const DialCanceller&) = delete;
    DialCanceller& operator=(const DialCanceller&) = delete;

    void cancel();
    int fd() const { return m_fd; }  // readable once cancelled

private:
    int m_fd;
};

class Socket {
public:
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to "host:port" ("[v6]:port" for IPv6), then runs the TLS handshake when tls is
    // given. timeout 0 waits without a limit of its own; the limit covers the handshake too.
    // Errors read like "dial tcp 127.0.0.1:1025: connect: connection refused".
    static Result<std::shared_ptr<Socket>> dial(std::string_view addressAndPort, std::chrono::milliseconds timeout,
                                                const std::optional<TlsClientSettings>& tls,
                                                const DialCanceller* canceller = nullptr);

    // Takes an already connected stream socket (plain TCP); the Socket closes it.
    static std::shared_ptr<Socket> adopt(int fd);

    bool isTLS() const { return m_ssl != nullptr; }
    bool isOpen() const { return m_fd >= 0; }
    // Waits until a read would find bytes (including bytes the TLS layer already holds), the
    // deadline passes (none: no limit) or cancelFd becomes readable. Returns 0 when readable,
    // else ETIMEDOUT or ECANCELED (or the poll failure).
    int waitReadable(std::optional<std::chrono::steady_clock::time_point> deadline, int cancelFd) const;
    // The peer's address and port as "host:port" ("[v6]:port"), and the host part alone.
    const std::string& remoteAddress() const { return m_remoteAddress; }
    const std::string& remoteHost() const { return m_remoteHost; }
    // This side's address and port as "host:port" ("[v6]:port").
    const std::string& localAddress() const { return m_localAddress; }
    // Null on a plain socket.
    const TlsState* tlsState() const { return m_tls.get(); }

    // Writes every byte (one logical write; a plain socket may take several send calls).
    IoResult write(std::span<const uint8_t> bytes);
    // Reads at least one byte into the buffer, at most its size.
    IoResult read(std::span<uint8_t> buffer);
    // Like read, but leaves the bytes in the stream: the next read or peek returns them again.
    // Over TLS it shows only what the current record holds, so it may return fewer bytes than
    // have arrived.
    IoResult peek(std::span<uint8_t> buffer);
    // Every later read and write that would wait past the deadline fails with "i/o timeout"
    // instead (none: they wait as long as it takes). Connecting and closing a session bound
    // their exchanges this way.
    void setDeadline(Deadline deadline) { m_deadline = deadline; }
    const Deadline& deadline() const { return m_deadline; }
    // Every later read and write that waits also ends, with status Canceled, once the
    // descriptor becomes readable (-1: none). The descriptor stays the caller's.
    void setCancelDescriptor(int cancelFd) { m_cancelFd = cancelFd; }
    int cancelDescriptor() const { return m_cancelFd; }
    // Closes the stream; later reads and writes fail. Idempotent. Returns the failure of the
    // close call, if there was one.
    Error close();
private:
    Socket() = default;
    Error ioError(const char* operation, int error) const;
    IoResult receive(std::span<uint8_t> buffer, bool keepInStream);
    IoResult waitFailed(const char* operation, int error, size_t count) const;

    int m_fd = -1;
    SSL* m_ssl = nullptr;
    std::string m_localAddress;
    std::string m_remoteAddress;
    std::string m_remoteHost;
    std::unique_ptr<TlsState> m_tls;
    Deadline m_deadline;
    int m_cancelFd = -1;
};

bool isTLSSocket(const Socket* socket);

// --- WebSocket frames ---------------------------------------------------------------------

// The most header bytes a frame takes: those of a payload with a 64-bit length.
inline constexpr size_t kMaxWebSocketFrameHeaderSize = 10;

// The 2, 4 or 10 header bytes of the unmasked final binary frame that carries a payload of the
// given length.
std::vector<uint8_t> makeWebSocketFrameHeader(uint64_t payloadLength);

// The extra length bytes that follow the first two bytes of a frame header: 0, 2 or 8.
size_t webSocketExtendedLengthSize(uint8_t secondByte);

// Checks a whole frame header (2 bytes and its extended length) from the gateway and returns
// the announced payload length. A message always travels as one final, unmasked binary frame
// of at most maxPayload bytes; anything else is refused with a text saying why.
Result<uint64_t> checkWebSocketFrameHeader(std::span<const uint8_t> header, uint64_t maxPayload);

// --- Messages -----------------------------------------------------------------------------

// The largest message body accepted from the gateway: before its configuration is known, and
// whatever response size limit the database announces.
inline constexpr uint64_t kMaxIncomingBody = 64u << 20;

// The largest message body this connection accepts from the gateway: the database's response
// size limit (once the configuration exchange has told it) with room for protection, at most
// kMaxIncomingBody.
uint64_t maxIncomingBodyLength(const zembricaConnection& con);

// A protected message: the first 24 clear header bytes with the protected bit of the class
// byte set and the body-length fields set for the token, followed by the token. Both remakes
// pad a result shorter than a header with zero bytes, so it always holds a whole header.
std::vector<uint8_t> remakeEncryptedRequestMessage(std::span<const uint8_t> clearMessage,
                                                   std::span<const uint8_t> token);
// The clear message: the first 24 bytes with the protected bit cleared and the body-length
// fields set for the clear bytes, followed by the unwrapped bytes.
std::vector<uint8_t> remakeDecryptedResponseMessage(std::span<const uint8_t> protectedMessage,
                                                    std::span<const uint8_t> clearBytes);

// The bytes a DUMP line may show of a message: a clear Connect or Reconnect message has the
// credential text of its logon parcel replaced by asterisks (and, should its parcels not add
// up, everything after the last sound parcel); every other message is shown as it is.
std::vector<uint8_t> maskSecretsForDump(std::span<const uint8_t> message);

// --- Message operations of a connection ----------------------------------------------------

using SendTime = std::chrono::steady_clock::time_point;

// Sends on the connection's socket and, when that succeeded, receives the reply.
Result<std::vector<uint8_t>> sendAndReceive(zembricaConnection& con, std::span<const uint8_t> message,
                                            std::span<uint8_t> frameRoom = {});
// The same on a given socket (the configuration probe runs before a socket is chosen).
Result<std::vector<uint8_t>> socketSendAndReceive(zembricaConnection& con, const std::shared_ptr<Socket>& socket,
                                                  std::span<const uint8_t> message, std::span<uint8_t> frameRoom = {});
// Protects (when the rules ask for it), frames (TLS) and writes one message; returns the time
// the write began. A TLS frame is written whole in one write: its header goes into frameRoom
// when the caller left at least kMaxWebSocketFrameHeaderSize bytes right before the message in
// the same buffer (a large message is then not copied), else header and message are copied
// into one buffer.
Result<SendTime> socketSendMessage(zembricaConnection& con, const std::shared_ptr<Socket>& socket,
                                   std::span<const uint8_t> message, std::span<uint8_t> frameRoom = {});
// Reads one message (its frame on TLS) and returns it clear. awaited names the message whose
// reply this is ("Logoff Request"), for the error of a read that timed out.
Result<std::vector<uint8_t>> socketReceiveMessage(zembricaConnection& con, const std::shared_ptr<Socket>& socket,
                                                  std::optional<SendTime> sendTime, std::string_view awaited = {});
// Writes all bytes; the end of the stream closes the socket and gives error 503.
Error writeToSocket(zembricaConnection& con, const std::shared_ptr<Socket>& socket, std::span<const uint8_t> bytes);
// Fills the buffer completely; the end of the stream closes the socket and gives error 503, a
// read past the socket's deadline closes it and gives the "i/o timeout" failure.
Error readFromSocket(zembricaConnection& con, const std::shared_ptr<Socket>& socket, std::span<uint8_t> buffer);
// With DUMP: "TITLE message dump = N bytes" and the hex dump (secrets masked).
void dumpMessage(const zembricaConnection& con, std::string_view title, std::span<const uint8_t> message);

// Closes and forgets the socket. A failure to close is kept in error only when error is not
// yet set, so the first failure of an operation is the one reported.
void alwaysCloseSocket(zembricaConnection& con, Error& error);

// Closes the socket only when error is set; run as the clean-up of a step that must not
// leave a half-used socket open after failing.
void closeSocketOnError(zembricaConnection& con, Error& error);

}  // namespace zembrica
