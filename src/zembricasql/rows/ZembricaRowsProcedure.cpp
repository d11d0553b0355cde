// Requests that create or replace a stored procedure. Their text can be far longer than one
// request parcel, so it travels in numbered pieces, each in its own Start message: the first
// piece carries the request options and the stored-procedure options, the last one is marked
// as last. Every reply is processed like a request's first reply; the last piece's reply is the
// one the rows object serves.
#include <algorithm>
#include <array>
#include <cctype>

#include "platform/byte_reader.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/wire/responses.h"

namespace zembrica {

namespace {

// The white space of the word split: blank, tab, line feed, form feed and carriage return.
bool isSplitSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r'; }

bool equalsNoCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() &&
           std::equal(word.begin(), word.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The text split at runs of white space into at most three pieces, the third holding the rest
// (white space included). Leading white space gives an empty first piece.
std::vector<std::string_view> splitThree(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (pieces.size() < 2) {
        const auto run = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), isSplitSpace);
        if (run == text.end()) break;
        const size_t runStart = static_cast<size_t>(run - text.begin());
        size_t runEnd = runStart;
        while (runEnd < text.size() && isSplitSpace(text[runEnd])) ++runEnd;
        pieces.push_back(text.substr(start, runStart - start));
        start = runEnd;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

bool isUtf8Continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

// PCLMULTITSR: the piece number and the last-piece flag. A long procedure text has this parcel
// in the 8-byte header form although its body is short.
std::vector<uint8_t> pieceNumberParcel(uint16_t piece, bool last, bool longHeader) {
    const std::array<uint8_t, 3> body{static_cast<uint8_t>(piece >> 8), static_cast<uint8_t>(piece),
                                      static_cast<uint8_t>(last ? 1 : 0)};
    if (!longHeader) return makeParcel(flavor::PCLMULTITSR, {ByteView(body)});
    std::vector<uint8_t> parcel;
    ByteWriter out(parcel);
    out.writeU16(static_cast<uint16_t>(flavor::PCLMULTITSR | 0x8000));
    out.writeU16(0);
    out.writeU32(static_cast<uint32_t>(8 + body.size()));
    out.writeBytes(body);
    return parcel;
}

ByteView textBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

}  // namespace

std::optional<std::vector<std::string_view>> cutProcedureText(std::string_view text,
                                                              const procedurePieceLimits& limits) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (text.size() - start > limits.cutAbove) {
        if (pieces.size() + 1 >= limits.maxPieces) return std::nullopt;  // no number left for the rest
        size_t end = start + limits.pieceBytes;
        while (end < text.size() && isUtf8Continuation(text[end])) ++end;
        pieces.push_back(text.substr(start, end - start));
        start = end;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

bool ZembricaRows::isCreateProcedure() const {
    const bool trace = con().hasTraceLog();
    if (trace) traceLog("> enter isCreateProcedure {}", *this);
    const std::vector<std::string_view> words = splitThree(m_sNativeSQL);
    const bool bReturn = words.size() == 3 && (equalsNoCase(words[0], "CREATE") || equalsNoCase(words[0], "REPLACE")) &&
                         equalsNoCase(words[1], "PROCEDURE");
    if (trace) traceLog("< leave isCreateProcedure bReturn={} {}", bReturn, *this);
    return bReturn;
}

Error ZembricaRows::executeCreateProcedure() {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "executeCreateProcedure {}", *this);

    const std::optional<std::vector<std::string_view>> pieces = cutProcedureText(m_sNativeSQL);
    if (!pieces) {
        return c.makeDriverError(Error(), "The stored procedure text of {} bytes needs more than {} pieces of {} bytes",
                                 m_sNativeSQL.size(), procedurePieceLimits{}.maxPieces,
                                 procedurePieceLimits{}.pieceBytes);
    }
    const bool longHeader = m_sNativeSQL.size() + 4 > 0xFFFF;
    std::array<uint8_t, 4> limit{};
    for (size_t i = 0; i < 4; ++i) limit[i] = static_cast<uint8_t>(m_uResponseLimit >> (24 - 8 * i));
    const std::array<uint8_t, 2> procedureOptions{'N', 'Y'};

    for (size_t index = 0; index < pieces->size(); ++index) {
        const bool first = index == 0;
        const bool last = index + 1 == pieces->size();
        std::vector<std::vector<uint8_t>> parcels;
        parcels.push_back(pieceNumberParcel(static_cast<uint16_t>(index + 1), last, longHeader));
        if (first) {
            // The options set here stay for the rest of the request.
            m_byRPO = 'E';
            const std::vector<uint8_t> options = composeOptionsParcel();
            parcels.push_back(makeParcel(flavor::PCLOPTIONS, {ByteView(options)}));
        }
        parcels.push_back(makeParcel(flavor::PCLINDICREQ, {textBytes((*pieces)[index])}));
        if (first) parcels.push_back(makeParcel(flavor::PCLSPOPTIONS, {ByteView(procedureOptions)}));
        parcels.push_back(makeParcel(flavor::PCLBIGRESP, {ByteView(limit)}));

        const std::vector<ByteView> views(parcels.begin(), parcels.end());
        const std::vector<uint8_t> message =
            makeMessage(c, message_class::Request, message_kind::Start, kNextRequestNumber, views);
        Result<std::vector<uint8_t>> reply = exchange(message, m_ctx);
        if (!reply.ok()) return reply.error();

        takeReply(std::move(reply.value()));
        {
            ByteReader header(*m_reply);
            header.skip(32);
            m_uRequestNumber = header.readU32();
        }
        Result<ParcelList> list = getParcelHeadersFromMessage(c, *m_reply);
        if (!list.ok()) return list.error();
        if (c.hasDebugLog()) debugLogParcelHeaders("executeCreateProcedure", list.value());

        // The database may ask for a client file while it compiles the procedure: it is answered
        // once, and a file that could not be sent becomes the cause of the reply's error.
        Error fileError;
        if (peekCookedParcelFlavor(list.value()) == flavor::PCLELICITFILE) {
            ElicitOutcome outcome = processElicitFileParcel(list.value().front());
            if (outcome.errCon) return outcome.errCon;
            fileError = std::move(outcome.errFile);
            list = std::move(outcome.aabyOutputParcelHeaders);
        }

        if (last) {
            const auto& parcelList = list.value();
            if (std::any_of(parcelList.begin(), parcelList.end(),
                            [](ByteView p) { return cookedParcelFlavor(p) == flavor::PCLENDREQUEST; })) {
                m_bFreedSpool = true;
            }
        }
        if (Error failed = processResponseBundle(fileError, std::move(list.value()))) return failed;
        if (Error failed = fetchMessagesFromResultSet()) return failed;

        if (warningIsReallyError(m_uWarningCode)) {
            const Error cause = m_sWarningMsg.empty() ? Error() : Error::fromText(m_sWarningMsg);
            Error err = c.formatDatabaseError(cause, m_uWarningCode, m_sRawWarningMsg);
            if (c.hasDebugLog()) debugLog("warningIsReallyError: {} {}", *this, err);
            return err;
        }
    }
    return Error();
}

}  // namespace zembrica
