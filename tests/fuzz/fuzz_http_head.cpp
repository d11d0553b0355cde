// Feeds arbitrary bytes as the HTTP response head of the WebSocket upgrade (and of the browser
// sign-on listener): the head reader must stop at its limits and never read past what came.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "zembricasql/connect/connect.h"
#include "zembricasql/transport/transport.h"

using namespace zembrica;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return 0;
    for (size_t bufferSize : {size_t{1}, size_t{4096}}) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
        std::shared_ptr<Socket> reader = Socket::adopt(fds[0]);
        std::thread writer([&] {
            size_t written = 0;
            while (written < size) {
                const ssize_t n = ::write(fds[1], data + written, size - written);
                if (n <= 0) break;
                written += static_cast<size_t>(n);
            }
            ::close(fds[1]);
        });
        HttpHeaders head = readHttpHeaders(reader, bufferSize);
        (void)isWebSocketUpgradeAccepted(head.lines);
        reader->close();  // a writer blocked on a head that ended early sees the end
        writer.join();
    }
    return 0;
}
