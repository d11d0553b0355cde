// Fuzzes what the transport reads from a gateway: WebSocket frame headers, whole messages
// received on a socket (header, announced body length, end of stream, the protected bit) and
// the parcel walk of the DUMP masking. The first input byte picks the target; the rest is what
// the gateway would have sent.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "zembricasql/wire/connection.h"
#include "zembricasql/params/params.h"
#include "zembricasql/transport/transport.h"

using namespace zembrica;

namespace {

// Bodies between these lengths are accepted by the transport but only cost the fuzzer time
// and memory: the refusal above the limit and short bodies are what matter here.
constexpr uint32_t kLargestBodyWorthFuzzing = 1u << 20;

void receiveFromStream(std::span<const uint8_t> stream) {
    if (stream.size() >= kMessageHeaderSize && MessageBodyLength(stream) > kLargestBodyWorthFuzzing &&
        MessageBodyLength(stream) <= kMaxIncomingBody) {
        return;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    // Inputs are far smaller than the socket buffer, so this write does not block.
    size_t written = 0;
    while (written < stream.size()) {
        ssize_t n = ::send(fds[1], stream.data() + written, stream.size() - written, MSG_NOSIGNAL);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    zembricaConnection con(ConParams{});
    con.m_bLoggedOn = stream.size() % 2 == 0;
    con.m_socket = Socket::adopt(fds[0]);
    (void)socketReceiveMessage(con, con.m_socket, std::nullopt);
    ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            const size_t headerLength = input.size() >= 2 ? 2 + webSocketExtendedLengthSize(input[1]) : input.size();
            (void)checkWebSocketFrameHeader(input.first(std::min(headerLength, input.size())), 1u << 20);
            break;
        }
        case 1: receiveFromStream(input); break;
        case 2: (void)maskSecretsForDump(input); break;
    }
    return 0;
}
