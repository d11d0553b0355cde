// Feeds arbitrary request texts to the escape translator on a connection that is never
// connected. The first byte picks the session: bit 0 an export session, bits 1-3 the byte
// length of its block key, bit 4 ANSI mode, bit 5 a database before RIGHT became native. The
// translation must succeed or fail with a driver error; on success nothing is lost that the
// translator never removes (a text without braces keeps its length, line breaks aside). A second
// connection runs the byte-at-a-time reference translator, which must give the same translation
// or the same error message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "zembricasql/escape/NativeSQL.h"
#include "zembricasql/escape/NativeSQL_reference.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"

using namespace zembrica;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The message of a driver error, without the stack lines that name the function that made it.
std::string messageOf(const Error& error) {
    const std::string& text = error.text();
    return text.substr(0, text.find("\n at "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    ConParams params;
    if (flags & 1) params.M_sPartition = "EXPORT";
    if (flags & 0x10) params.M_sTMode = "ANSI";
    auto makeConnection = [&] {
        auto con = std::make_unique<zembricaConnection>(params);
        con->m_nBurstExportReqMsgLen = (flags >> 1) & 7;
        con->m_config.M_uDatabaseVersionNumber = (flags & 0x20) ? 140000 : 170000;
        return con;
    };
    const std::unique_ptr<zembricaConnection> con = makeConnection();
    const std::unique_ptr<zembricaConnection> referenceCon = makeConnection();

    ZembricaRows rows(zembricaStatementRecord{con.get(), text, nullptr}, true);
    ZembricaRows referenceRows(zembricaStatementRecord{referenceCon.get(), text, nullptr}, true);
    const Error error = toNativeSQL(rows);
    std::string expected;
    const Error referenceError = referenceNativeSQL(referenceRows, expected);
    check(static_cast<bool>(error) == static_cast<bool>(referenceError));
    if (error) {
        check(error.text().find("[Zembrica SQL Driver] ") != std::string::npos);
        check(messageOf(error) == messageOf(referenceError));
        return 0;
    }
    if (!rows.m_bLSN && !rows.m_bGetErrors && !rows.m_bGetWarnings) check(rows.m_sNativeSQL == expected);
    if (text.find_first_of("{}") == std::string::npos && !rows.m_bLSN && !rows.m_bGetErrors && !rows.m_bGetWarnings) {
        // Without blocks the text is only trimmed and its line breaks rewritten.
        check(rows.m_sNativeSQL.size() <= text.size());
    }
    return 0;
}
