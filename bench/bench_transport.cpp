// Round trips of whole messages through the transport and the test gateway, plain TCP and
// TLS with WebSocket frames, at 100 B, 64 KiB and 2 MiB. Each iteration runs one round trip
// through the transport and one through a bare socket echo of the same bytes (blocking
// send/recv on loopback, no driver code) alternately, so both are measured in the same run.
// Counters: the time per round trip of each, "x_bare" (transport time / bare time; 1.0 means
// the transport adds nothing), and the transport's throughput (bytes or round trips per second).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "peer/test_gateway.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/params/params.h"
#include "zembricasql/transport/transport.h"

namespace zembrica {
namespace {

using Clock = std::chrono::steady_clock;

// Loops because recv on TCP may return fewer bytes than asked for. It returns false as soon as
// recv reports the peer closed (0) or an error (negative); whatever arrived before that stays in
// out.
bool readExactly(int fd, uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::recv(fd, out + done, length - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Loops over short sends the same way. MSG_NOSIGNAL makes a send to a closed peer return an error
// instead of raising SIGPIPE, which would end the benchmark process.
bool writeExactly(int fd, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The reference: a loopback echo that reads a message by its header and writes it back.
class BareEcho {
public:
    // The address keeps port 0 from value-initialisation, so the kernel picks a free loopback port
    // and getsockname reads it back into m_port. The serving thread starts only after m_port is
    // set.
    BareEcho() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(m_listener, 8);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting down the listener makes the blocking accept4 in serve fail, which ends its loop.
    // join then also waits for every client thread, so each client descriptor must have been
    // closed by then.
    ~BareEcho() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }

    // A connected client descriptor.
    int connect() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // TCP_NODELAY sends a small message at once instead of holding it back until the previous
        // segment is acknowledged, which would distort the 100-byte round trips.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }

private:
    void serve() {
        std::vector<std::thread> clients;
        for (;;) {
            // Returns a negative value once the destructor has shut the listener down; that is the
            // only way out of this loop.
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // One thread per accepted connection. Each echoes messages until its client closes or
            // a read or write fails, then closes its descriptor.
            clients.emplace_back([fd] {
                std::vector<uint8_t> message(kMessageHeaderSize);
                while (readExactly(fd, message.data(), kMessageHeaderSize)) {
                    // The header alone gives the body length, so the buffer is resized to header
                    // plus body before the body is read. The vector is reused, keeping its
                    // capacity across messages.
                    message.resize(kMessageHeaderSize + MessageBodyLength(message));
                    if (!readExactly(fd, message.data() + kMessageHeaderSize, message.size() - kMessageHeaderSize) ||
                        !writeExactly(fd, message.data(), message.size())) {
                        break;
                    }
                }
                ::close(fd);
            });
        }
        for (auto& client : clients) client.join();
    }

    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Fills totalLength bytes with 0x5A and puts the makeMessage header in front. It then writes the
// body length big-endian, high 16 bits at bytes 3–4 and low 16 bits at bytes 8–9. For example, a
// body of 0x0001FFC0 gives 0x00 0x01 and 0xFF 0xC0. totalLength must be at least
// kMessageHeaderSize.
std::vector<uint8_t> startRequest(size_t totalLength) {
    std::vector<uint8_t> message(totalLength, 0x5A);
    const std::vector<uint8_t> header = makeMessage(1, 5, 0, 0, 1, 191, {});
    std::copy(header.begin(), header.end(), message.begin());
    const uint32_t body = static_cast<uint32_t>(totalLength - kMessageHeaderSize);
    message[3] = static_cast<uint8_t>(body >> 24);
    message[4] = static_cast<uint8_t>(body >> 16);
    message[8] = static_cast<uint8_t>(body >> 8);
    message[9] = static_cast<uint8_t>(body);
    return message;
}

// Returns nullptr when the dial or the upgrade write fails. Over TLS it sends a WebSocket upgrade
// request and consumes the response head through its blank line, so later reads start at the first
// frame.
std::shared_ptr<Socket> connectToGateway(const zbpeer::TestGateway& gateway, bool tls) {
    using namespace std::chrono_literals;
    if (!tls) {
        auto socket = Socket::dial(fmt::format("127.0.0.1:{}", gateway.plainPort()), 2s, std::nullopt);
        return socket.ok() ? socket.value() : nullptr;
    }
    auto socket = Socket::dial(fmt::format("127.0.0.1:{}", gateway.tlsPort()), 2s, TlsClientSettings{});
    if (!socket.ok()) return nullptr;
    const std::string upgrade = fmt::format(
        "GET /gateway HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        gateway.tlsPort());
    if (!socket.value()->write({reinterpret_cast<const uint8_t*>(upgrade.data()), upgrade.size()}).ok()) return nullptr;
    std::string head;
    uint8_t c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && socket.value()->read({&c, 1}).ok()) head.push_back(static_cast<char>(c));
    return socket.value();
}

void roundTrips(benchmark::State& state, bool tls) {
    // Function-local statics: the gateway and the echo start on the first call and are shared by
    // every size and by both benchmarks.
    static zbpeer::TestGateway gateway({.record = false});
    static BareEcho echo;
    const size_t length = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> request = startRequest(length);
    std::vector<uint8_t> bareReply(length);

    // The connection gets the dialed socket directly; no session is opened on it.
    zembricaConnection con(ConParams{});
    con.m_socket = connectToGateway(gateway, tls);
    const int bare = echo.connect();
    // The bare descriptor is closed before returning, so its echo thread sees end of stream and
    // exits.
    if (!con.m_socket) {
        state.SkipWithError("cannot connect to the test gateway");
        ::close(bare);
        return;
    }

    double transportNs = 0;
    double bareNs = 0;
    for (auto _ : state) {
        // t1 ends the transport interval and starts the bare one, so only three clock reads are
        // taken per iteration.
        auto t0 = Clock::now();
        Result<std::vector<uint8_t>> reply = sendAndReceive(con, request);
        auto t1 = Clock::now();
        // A reply of any other length counts as a failure. For the bare echo, readExactly itself
        // demands exactly length bytes.
        if (!reply.ok() || reply.value().size() != length) {
            state.SkipWithError("transport round trip failed");
            break;
        }
        if (!writeExactly(bare, request.data(), length) || !readExactly(bare, bareReply.data(), length)) {
            state.SkipWithError("bare round trip failed");
            break;
        }
        auto t2 = Clock::now();
        transportNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    ::close(bare);
    const double n = static_cast<double>(state.iterations());
    // With no iterations, or no bare time, no counters are set rather than dividing by zero.
    if (n == 0 || bareNs == 0) return;
    state.counters["transport_us"] = transportNs / n / 1000;
    state.counters["bare_us"] = bareNs / n / 1000;
    state.counters["x_bare"] = transportNs / bareNs;
    // Throughput of the transport alone: both directions carry the message.
    if (length >= 64 * 1024) {
        // Decimal megabytes in both directions. For example, 1000 round trips of 2,097,152 bytes
        // taking 2 s give 2 × 2097152 × 1000 / 2 / 1e6 ≈ 2097 MB/s.
        state.counters["transport_MBps"] = 2.0 * static_cast<double>(length) * n / (transportNs / 1e9) / 1e6;
        state.counters["bare_MBps"] = 2.0 * static_cast<double>(length) * n / (bareNs / 1e9) / 1e6;
    } else {
        state.counters["transport_round_trips_per_s"] = n / (transportNs / 1e9);
        state.counters["bare_round_trips_per_s"] = n / (bareNs / 1e9);
    }
}

void BM_PlainRoundTrip(benchmark::State& state) { roundTrips(state, false); }
void BM_TlsWebSocketRoundTrip(benchmark::State& state) { roundTrips(state, true); }

// The sizes are 64 << 10 = 65,536 and 2 << 20 = 2,097,152 bytes. Real time is used because much of
// each round trip is spent waiting on other threads, which this thread's CPU time would not count.
BENCHMARK(BM_PlainRoundTrip)->Arg(100)->Arg(64 << 10)->Arg(2 << 20)->UseRealTime();
BENCHMARK(BM_TlsWebSocketRoundTrip)->Arg(100)->Arg(64 << 10)->Arg(2 << 20)->UseRealTime();

}  // namespace
}  // namespace zembrica
