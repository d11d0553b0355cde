// The negotiation log: a record per event, kept up to a cap, and its text (a banner and one
// block per record), built directly into one string and cut with a marker where it would no
// longer fit the 16-bit user-property record. Texts from the peer are escaped so that no
// control byte reaches the log text or a log line built from it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "mech/zbnego/zbnego.h"
#include "zbgss/gssp_helpers.h"

namespace {

// Limit on one record's text: each block counts bytes from where it began in the shared string,
// and the first line that would pass 4095 ends it.
constexpr size_t kBlockLimit = 4095;

// Appends one formatted line to the block unless the block would pass its limit; false once
// a line did not fit (the block ends there).
class Block {
public:
    // Only this block's bytes count toward the limit, however much the banner and earlier records
    // already wrote.
    explicit Block(std::string& out) : m_out(out), m_start(out.size()) {}
    bool line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (m_full) return false;
        char text[kBlockLimit + 1];
        va_list args;
        va_start(args, format);
        // vsnprintf returns the full length even when it clipped the text to the buffer, so an
        // overlong line is refused whole instead of appended clipped.
        const int n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        // Example: with 4000 bytes in the block, a 100-byte line gives 4100 > 4095, so the block
        // is marked full and this and every later line return false; a failed format (n < 0) also
        // ends it.
        if (n < 0 || m_out.size() - m_start + static_cast<size_t>(n) > kBlockLimit) {
            m_full = true;
            return false;
        }
        m_out.append(text, static_cast<size_t>(n));
        return true;
    }

private:
    std::string& m_out;
    size_t m_start;
    bool m_full = false;
};

// Every byte outside printable ASCII, and the backslash itself, becomes four characters "\xNN", so
// the output can be four times the input; escaping the backslash keeps a literal "\x" in the input
// from reading as an escape.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

const char* stateName(int32_t state) {
    // Slot 0 is empty so values 1 to 3 index directly; 0 or anything out of range gives null,
    // which the caller prints as invalid with its number.
    static const char* const kNames[] = {nullptr, "Available", "Selected", "Rejected"};
    return state >= 1 && state <= 3 ? kNames[state] : nullptr;
}

const char* reasonName(int32_t reason) {
    static const char* const kNames[] = {nullptr,
                                         "Available",
                                         "GSSAPI Error",
                                         "Not Available at Client",
                                         "Not Available at Server",
                                         "Due to Policy",
                                         "Due to Rank",
                                         "Single Sign-On Required",
                                         "Authentication ID not Available",
                                         "Authorization Required"};
    return reason >= 1 && reason <= 9 ? kNames[reason] : nullptr;
}

const char* negStateName(int32_t state) {
    static const char* const kNames[] = {nullptr, "Completed", "Incomplete", "Reject", "Request MIC"};
    return state >= 1 && state <= 4 ? kNames[state] : nullptr;
}

// The banner is its own block; the host and time lines are left out when gethostname, time,
// localtime_r or strftime fails.
void banner(std::string& out) {
    Block b(out);
    b.line("%s\n", "\nZBNEGO Negotiation Log\n\n");
    b.line("Package: %s\n", "ZembGSS");
    b.line("Version: %s\n", "ZBNEGO_VERSION");
    char host[260] = {};
    if (gethostname(host, sizeof host - 1) == 0) b.line("Run on:  %s\n", host);
    const std::time_t now = std::time(nullptr);
    char when[64];
    std::tm local{};
    if (now != static_cast<std::time_t>(-1) && localtime_r(&now, &local) != nullptr &&
        std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y\n", &local) != 0) {
        b.line("Run at:  %s\n", when);
    }
}

// Each line that does not fit ends the record at that point (the early returns), without its
// trailing blank line; the next record starts a fresh block.
void formatRecord(std::string& out, size_t number, const NegLogRecord_t& r) {
    Block b(out);
    // The record number is the 0-based log position while the call is TokenNum plus one: TokenNum
    // 0 in the first record reads "Record 0: ... call 1".
    if (!b.line(r.IsInitiator != 0 ? "Record %zu: ZBNEGO_init_sec_context call %u\n"
                                   : "Record %zu: ZBNEGO_accept_sec_context call %u\n",
                number, r.TokenNum + 1)) {
        return;
    }
    if (!r.pszLogString.empty() && !b.line("   Text:             %s\n", r.pszLogString.c_str())) return;
    // Mechanism lines appear only for records that carry an OID; text-only records go straight to
    // the policy and state lines.
    if (!r.MechOid.empty()) {
        const std::string oid = ZBNEGO_INT_oid_to_string(r.MechOid);
        if (!(oid.empty() ? b.line("   Mechanism OID:    <Unable to print OID>\n")
                          : b.line("   Mechanism OID:    %s\n", oid.c_str()))) {
            return;
        }
        const char* mechName = nullptr;
        zbgss_OID_desc desc{static_cast<OM_uint32>(r.MechOid.size()), const_cast<uint8_t*>(r.MechOid.data())};
        // A negative index or a failed or empty name lookup just omits this line; only a line that
        // does not fit ends the record.
        if (r.MechIndex >= 0 && !ZBGSS_ERROR(gssp_oid_to_mechstr(nullptr, &desc, &mechName)) && mechName != nullptr &&
            !b.line("   Mechanism:        %s\n", mechName)) {
            return;
        }
        const char* state = stateName(r.MechState);
        if (!(state != nullptr ? b.line("   MechState:        %s\n", state)
                               : b.line("   MechState:        Invalid MechState (%d)\n", r.MechState))) {
            return;
        }
        const char* reason = reasonName(r.MechReason);
        if (!(reason != nullptr ? b.line("   MechReason:       %s\n", reason)
                                : b.line("   MechReason:       Invalid MechReason (%d)\n", r.MechReason))) {
            return;
        }
        if (r.MechReason == NEG_MECH_REASON_GSSAPI_ERROR) {
            if (!b.line("   GSS MajorStatus:  %08X\n", r.GssMajorStatus) ||
                !b.line("   GSS MinorStatus:  %08X\n", r.GssMinorStatus)) {
                return;
            }
            if (!r.GssMinorStatusText.empty()) {
                // Width and precision both clip the escaped text to the block limit; a text that
                // long still overflows once the indentation is added, ending the block.
                const std::string text = escaped(r.GssMinorStatusText);
                const int width = static_cast<int>(std::min<size_t>(text.size(), kBlockLimit));
                if (!b.line("   GSS MinorStatusText:  %*.*s\n", width, width, text.c_str())) return;
            }
        }
        if (!b.line("   IsCtxEstablished: %s\n", r.IsCtxEstablished != 0 ? "TRUE" : "FALSE")) return;
    }
    if (!b.line("   IsPolicyApplied:  %s\n", r.IsPolicyApplied != 0 ? "TRUE" : "FALSE")) return;
    const char* neg = negStateName(r.NegState);
    if (!(neg != nullptr ? b.line("   NegState:         %s\n", neg)
                         : b.line("   NegState:         Invalid NegState (%d)\n", r.NegState))) {
        return;
    }
    const char* peer = negStateName(r.NegStateFromPeer);
    if (!(peer != nullptr ? b.line("   NegStateFromPeer: %s\n", peer)
                          : b.line("   NegStateFromPeer: Invalid NegState (%d)\n", r.NegStateFromPeer))) {
        return;
    }
    if (!b.line("   Elapsed Time:     %ld ms\n", static_cast<long>(r.ElapsedTime))) return;
    b.line("\n");
}

}  // namespace

// Wall-clock milliseconds, which can step backwards, hence the clamp when elapsed time is taken.
uint64_t ZBNEGO_INT_NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Lowercase hex bytes joined by dots, e.g. 2b 06 01 gives "2b.06.01"; within 127 characters a
// 42-byte OID fits (2 + 3*41 = 125), while a 43rd byte would reach 128 and the result becomes
// empty.
std::string ZBNEGO_INT_oid_to_string(const std::vector<uint8_t>& oid) {
    std::string out;
    char hex[4];
    for (size_t i = 0; i < oid.size(); ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : ".%02x", oid[i]);
        if (out.size() + std::char_traits<char>::length(hex) > 127) return {};
        out += hex;
    }
    return out;
}

// Must run before the first entry: it sets the base time every record's elapsed time is measured
// from.
void ZBNEGO_INT_InitNegLog(NegLog_desc* log) {
    log->pRecords.clear();
    log->pRecords.reserve(64);
    log->MaxCount = 64;
    log->BaseTime = ZBNEGO_INT_NowMs();
    log->Dropped = 0;
}

// Snapshots the context's negotiation state, plus the candidate's fields when one is given; past
// LOG_RECORD_CAP records, events are only counted in Dropped.
void ZBNEGO_INT_NegLogEntry(NegContext_desc* ctx, const NegMechEntry_t* entry, const char* text) {
    NegLog_desc& log = ctx->NegLog;
    if (entry != nullptr && entry->MechOid.empty()) return;  // a candidate without identifier is not recorded
    if (log.pRecords.size() >= zbnego::LOG_RECORD_CAP) {
        ++log.Dropped;
        return;
    }
    // MaxCount is the reserved capacity and grows in steps of 16 past the initial 64.
    if (log.pRecords.size() >= log.MaxCount) {
        log.MaxCount += 16;
        log.pRecords.reserve(log.MaxCount);
    }
    NegLogRecord_t r;
    r.IsInitiator = ctx->IsInitiator;
    r.TokenNum = ctx->TokenNum;
    r.IsPolicyApplied = ctx->IsPolicyApplied;
    r.NegState = ctx->NegState;
    r.NegStateFromPeer = ctx->NegStateFromPeer;
    const uint64_t now = ZBNEGO_INT_NowMs();
    // Without this, a clock set back past BaseTime would wrap the unsigned difference to a huge
    // value.
    r.ElapsedTime = now >= log.BaseTime ? now - log.BaseTime : 0;
    if (text != nullptr) r.pszLogString = text;
    if (entry != nullptr) {
        r.MechOid = entry->MechOid;
        r.MechState = entry->MechState;
        r.MechReason = entry->MechReason;
        r.GssMajorStatus = entry->GssMajorStatus;
        r.GssMinorStatus = entry->GssMinorStatus;
        r.GssMinorStatusText = entry->GssMinorStatusText;
        r.MechIndex = entry->MechIndex;
        r.IsCtxEstablished = entry->IsCtxEstablished;
    } else if (text == nullptr) {
        r.pszLogString = "ZBNEGO_INT_NegLogEntry: ***WARNING*** No information provided for logging.";
    }
    log.pRecords.push_back(std::move(r));
}

std::string ZBNEGO_INT_GetNegLog(const NegContext_desc& ctx) {
    const NegLog_desc& log = ctx.NegLog;
    std::string out;
    // Room for the records up to the cut: a long log is never built past the limit.
    out.reserve(std::min<size_t>(1024 + 512 * log.pRecords.size(), zbnego::LOG_TEXT_LIMIT + 1024));
    banner(out);
    if (log.pRecords.empty()) out += "\nNo records found in Negotiation Log.\n\n";
    for (size_t i = 0; i < log.pRecords.size(); ++i) {
        formatRecord(out, i, log.pRecords[i]);
        // Formatting stops at the first record that crosses the limit, so a huge log costs at most
        // one record beyond the cut.
        if (out.size() > zbnego::LOG_TEXT_LIMIT) break;
    }
    if (log.Dropped != 0) {
        char note[96];
        std::snprintf(note, sizeof note, "%llu later events not recorded.\n\n",
                      static_cast<unsigned long long>(log.Dropped));
        out += note;
    }
    // The kept prefix is LOG_TEXT_LIMIT minus the marker's length, so with the marker the result
    // is exactly LOG_TEXT_LIMIT bytes; the dropped-events note may be what crosses the limit and
    // is then cut away.
    if (out.size() > zbnego::LOG_TEXT_LIMIT) {
        const std::string marker = zbnego::LOG_CUT_MARKER;
        out.resize(zbnego::LOG_TEXT_LIMIT - marker.size());
        out += marker;
    }
    return out;
}
