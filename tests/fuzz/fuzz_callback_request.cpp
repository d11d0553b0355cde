// Feeds arbitrary bytes as the request head that reaches browser sign-on's callback listener:
// the parser must take only a GET of the callback with the expected state, and never read past
// the head it was given.
#include <cstdint>
#include <string_view>

#include "zembricasql/credentials/browser_auth.h"

using namespace zembrica;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > httpServer::kCallbackHeadLimit) return 0;
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    const CallbackRequest request = parseCallbackRequest(head, "/openid-callback?", "Zq3-state_value");
    if (request.accepted && request.params.at("state") != "Zq3-state_value") __builtin_trap();
    if (!request.accepted && !request.params.empty()) __builtin_trap();
    (void)queryUnescape(head);
    return 0;
}
