// Feeds arbitrary bytes to the HTTP client's callbacks as a response arrives: every line up to
// and including its '\n' to the header callback (status lines included), until an empty line,
// and the rest to the body callback in pieces; then the status text of what was gathered.
// Small limits are used so that the refusals are reached too.
// Seeds (written by hand): a 200 response with a body, a redirect chain of two heads, and a
// status line without a reason phrase.
#include <cstdint>
#include <string>

#include "zembricasql/connect/http_request.h"

using namespace zembrica;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HttpLimits limits;
    limits.maxHeaderLines = 8;
    limits.maxHeaderBytes = 512;
    limits.maxBodyBytes = 1024;
    HttpTransfer transfer{&limits, {}, {}, 0, 0, {}};
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    bool inBody = false;
    while (at < input.size()) {
        if (!inBody) {
            const size_t newline = input.find('\n', at);
            const size_t end = newline == std::string::npos ? input.size() : newline + 1;
            const std::string line = input.substr(at, end - at);
            at = end;
            if (onHttpHeader(input.data() + end - line.size(), 1, line.size(), &transfer) != line.size()) break;
            inBody = line == "\r\n" || line == "\n";
            continue;
        }
        // The first byte of each body piece tells its length, as a transfer splits it anyhow.
        const size_t piece = std::min<size_t>(input.size() - at, 1 + static_cast<uint8_t>(input[at]));
        const size_t taken = onHttpBody(input.data() + at, 1, piece, &transfer);
        if (taken != piece) break;
        at += piece;
    }
    if (transfer.body.size() > limits.maxBodyBytes) __builtin_trap();
    (void)httpStatusText(transfer.statusLine, 200);
    return 0;
}
