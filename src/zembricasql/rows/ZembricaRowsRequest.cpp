// The Start message of a request: its options, the parameter description and data parcels,
// the response parcel; sending it (whole, send-only or receive-only) and reading the first
// reply up to the first result set.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/byte_reader.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/transport/transport.h"
#include "zembricasql/values/copy_bytes.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/wire/responses.h"

namespace zembrica {

namespace {

constexpr uint16_t kBurstLoadResponseSize = 0xFE50;
constexpr size_t kResponseParcelLength = 6;  // PCLRESP: header and u16

bool equalsNoCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() &&
           std::equal(word.begin(), word.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool hasPrecisionAndScale(uint16_t cooked) {
    switch (cooked) {
        case typecode::kDecimal:
        case typecode::kNumber:
        case typecode::kPeriodDate:
        case typecode::kPeriodTime:
        case typecode::kPeriodTimeWithTimeZone:
        case typecode::kPeriodTimestamp:
        case typecode::kPeriodTimestampWithTimeZone:
            return true;
        default:
            return false;
    }
}

ByteView textBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

}  // namespace

std::vector<uint8_t> ZembricaRows::composeOptionsParcel() const {
    const config& cfg = con().m_config;
    std::array<uint8_t, 21> body{};
    body[0] = m_bUseLOB ? 'M' : 'I';
    body[1] = m_byRPO;
    body[2] = m_bUseLOB ? m_byLOBSelect : 0;
    body[3] = m_bUseLOB ? m_byCLOBTranslate : 0;
    body[4] = 'Y';
    body[5] = m_bWantSIP ? 'Y' : 0;
    body[7] = 0x26;
    body[9] = 'Y';
    body[12] = cfg.M_uExtendedObjectNamesInParcels >= 2 ? 1 : 0;
    body[14] = m_bProcessingBatchRequest ? 'Y' : 0;
    body[17] = m_bFailFast ? 'Y' : 0;
    body[20] = m_bWantBigRows ? 1 : 0;
    size_t length = 10;
    if (cfg.M_uMaxAvailableBytesInResponseRow > 0xFD00) {
        length = 21;
    } else if (cfg.M_uXMLDataTypeAndXQuerySupport >= 1 || cfg.M_uZBWMFailFastSupport >= 1) {
        length = 18;
    } else if (cfg.M_uArrayDataTypeSupport >= 1) {
        length = 16;
    } else if (cfg.M_uExtendedObjectNamesInParcels >= 2 || cfg.M_uStructSupport >= 2 ||
               cfg.M_uTrustedSQLRequestSupport >= 1 || cfg.M_uStatementIndependenceSupport >= 1) {
        length = 15;
    } else if (cfg.M_uSPDynamicResultSetsSupport >= 1) {
        length = 11;
    }
    return std::vector<uint8_t>(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
}

Result<std::vector<uint8_t>> ZembricaRows::composeStatementInfoParcel(const std::vector<bindMetadata>& metadata) const {
    TraceScope trace(con().m_params.M_uLog, "composeStatementInfoParcel {}", *this);
    std::vector<uint8_t> body;
    ByteWriter out(body);
    for (const bindMetadata& m : metadata) {
        const bool server = m.m_uServerDataType != 0;
        out.writeU16(server ? 5 : 2);
        out.writeU16(8);
        out.writeU16(server ? 24 : 16);
        out.writeU16(m.m_uNullableDataType);
        out.writeU64(m.m_uByteCount);
        out.writeU16(m.m_uPrecision);
        out.writeU16(m.m_uIntervalDigits);
        out.writeU16(m.m_uScale);
        if (server) {
            out.writeZeros(6);
            out.writeU16(m.m_uServerDataType);
        }
    }
    out.writeU16(4);
    out.writeU16(8);
    out.writeU16(0);
    return makeParcel(flavor::PCLSTATEMENTINFO, {ByteView(body)});
}

// The DATAINFO byte count is a u16 and is written cut to 16 bits as the database expects it;
// only the maxima of deferred large objects exceed it, and their data travels elsewhere.
Result<std::vector<uint8_t>> ZembricaRows::composeDataInfoParcel(const std::vector<bindMetadata>& metadata) const {
    TraceScope trace(con().m_params.M_uLog, "composeDataInfoParcel {}", *this);
    std::vector<uint8_t> body;
    ByteWriter out(body);
    if (m_bUseLOB) {
        out.writeU32(static_cast<uint32_t>(metadata.size()));
    } else {
        if (metadata.size() > 0xFFFF) {
            return con().makeDriverError(Error(), "Too many parameters for a data description: {}", metadata.size());
        }
        out.writeU16(static_cast<uint16_t>(metadata.size()));
    }
    for (const bindMetadata& m : metadata) {
        out.writeU16(m.m_uNullableDataType);
        if (hasPrecisionAndScale(m.m_uCookedDataType)) {
            if (m_bUseLOB) {
                out.writeU32(m.m_uPrecision);
                out.writeU32(m.m_uScale);
            } else {
                out.writeU8(m.m_uPrecision);
                out.writeU8(m.m_uScale);
            }
        } else if (m_bUseLOB) {
            out.writeU64(m.m_uByteCount);
        } else {
            out.writeU16(static_cast<uint16_t>(m.m_uByteCount));
        }
    }
    return makeParcel(m_bUseLOB ? flavor::PCLDATAINFOX : flavor::PCLDATAINFO, {ByteView(body)});
}

// A value longer than its length prefix can carry is refused, never cut; so is a NULL whose
// fixed width is larger than any request may be.
Result<std::vector<uint8_t>> ZembricaRows::composeDataParcel(std::span<const ZembricaValue> values) const {
    std::vector<uint8_t> parcel;
    if (Error failed = appendDataParcel(parcel, values, nullptr)) return failed;
    return parcel;
}

namespace {

// Big-endian n-byte number at p, for n of 1, 2, 4 or 8; returns the position after it.
uint8_t* putBigEndian(uint8_t* p, uint64_t value, size_t n) {
    switch (n) {
        case 1: p[0] = static_cast<uint8_t>(value); break;
        case 2:
            p[0] = static_cast<uint8_t>(value >> 8);
            p[1] = static_cast<uint8_t>(value);
            break;
        case 4:
            for (size_t k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(value >> (24 - 8 * k));
            break;
        default:
            for (size_t k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(value >> (56 - 8 * k));
            break;
    }
    return p + n;
}

}  // namespace

Error ZembricaRows::appendDataParcel(std::vector<uint8_t>& out, std::span<const ZembricaValue> values,
                                     const int32_t* rowNumber) const {
    // Called for every row: the trace lines' scope only when they are written.
    if (hasTraceLog(con().m_params.M_uLog)) {
        TraceScope trace(con().m_params.M_uLog, "composeDataParcel {}", *this);
        return encodeDataParcel(out, values, rowNumber);
    }
    return encodeDataParcel(out, values, rowNumber);
}

Error ZembricaRows::encodeDataParcel(std::vector<uint8_t>& out, std::span<const ZembricaValue> values,
                                     const int32_t* rowNumber) const {
    const size_t fields = values.size() + (rowNumber != nullptr ? 1 : 0);
    const size_t indicatorBytes = fields == 0 ? 1 : (fields - 1) / 8 + 1;

    // First the checks and the body's length, then the bytes, written once into room made once.
    size_t body = indicatorBytes + (rowNumber != nullptr ? 4 : 0);  // the row number: an INTEGER
    for (size_t i = 0; i < values.size(); ++i) {
        const ZembricaValue& value = values[i];
        const uint8_t prefix = dataTypeInfo(value.CookedDataType()).prefixByteCount;
        if (value.Valid()) {
            const size_t length = value.Bytes().size();
            const uint64_t limit = prefix == 1 ? 0xFF : prefix == 2 ? 0xFFFF : UINT64_MAX;
            if (length > limit) {
                return con().makeDriverError(Error(), "Parameter {} of {} bytes is longer than its {}-byte length "
                                                      "prefix can carry",
                                             i + 1, length, prefix);
            }
            body += prefix + length;
        } else {
            const uint64_t zeros = prefix != 0 ? prefix : value.ByteCount();
            if (zeros > std::max<uint64_t>(m_uRequestLimit, 0xFFFF)) {
                return con().makeDriverError(Error(), "Parameter {} is a NULL of {} bytes, more than a request holds",
                                             i + 1, zeros);
            }
            body += static_cast<size_t>(zeros);
        }
    }

    // The header as appendParcelHeader writes it: short when the parcel fits 16 bits.
    const uint16_t parcelFlavor = m_bUseLOB ? flavor::PCLMULTIPARTINDICDATA : flavor::PCLINDICDATA;
    const bool shortHeader = body + kShortParcelHeaderLength <= kMaxShortParcelLength;
    const size_t headerLength = shortHeader ? kShortParcelHeaderLength : kLongParcelHeaderLength;
    const size_t start = out.size();
    out.resize(start + headerLength + body);
    uint8_t* p = out.data() + start;
    if (shortHeader) {
        p = putBigEndian(p, parcelFlavor, 2);
        p = putBigEndian(p, headerLength + body, 2);
    } else {
        p = putBigEndian(p, parcelFlavor | kLongParcelHeaderBit, 2);
        p = putBigEndian(p, 0, 2);
        p = putBigEndian(p, headerLength + body, 4);
    }
    uint8_t* indicators = p;  // zero from the resize
    p += indicatorBytes;
    for (size_t i = 0; i < values.size(); ++i) {
        const ZembricaValue& value = values[i];
        const uint8_t prefix = dataTypeInfo(value.CookedDataType()).prefixByteCount;
        if (value.Valid()) {
            const std::span<const uint8_t> bytes = value.Bytes();
            if (prefix != 0) p = putBigEndian(p, bytes.size(), prefix);
            copyBytes(p, bytes.data(), bytes.size());
            p += bytes.size();
        } else {
            indicators[i / 8] = static_cast<uint8_t>(indicators[i / 8] | (0x80u >> (i % 8)));
            p += prefix != 0 ? prefix : static_cast<size_t>(value.ByteCount());  // zeros from the resize
        }
    }
    if (rowNumber != nullptr) putBigEndian(p, static_cast<uint32_t>(*rowNumber), 4);
    return Error();
}

namespace {

constexpr size_t kRowsFetchedAhead = 4;

void prefetchValues(std::span<const ZembricaValue> values) {
    const auto* first = reinterpret_cast<const char*>(values.data());
    for (size_t offset = 0; offset < values.size_bytes(); offset += 64) __builtin_prefetch(first + offset);
}

}  // namespace

Error ZembricaRows::composeLoadMessage(const parameterRows& rows, bool batch, std::vector<uint8_t>& message) {
    zembricaConnection& c = con();
    message.assign(kMessageHeaderSize, 0);  // keeps the buffer's capacity from the last message
    if (batch && !rows.empty()) c.m_nBurstLoadCurrentRow = 0;
    // A load session packs as many rows as fit the request limit, less the response parcel.
    uint64_t budget = m_uRequestLimit > kResponseParcelLength ? m_uRequestLimit - kResponseParcelLength : 0;
    for (size_t row = 0; row < rows.size(); ++row) {
        // A load session's rows lie apart in the array the sessions share, beyond what the
        // processor fetches ahead by itself: a later row's values are asked for now, so that
        // they are at hand when their turn comes.
        if (row + kRowsFetchedAhead < rows.size()) prefetchValues(rows[row + kRowsFetchedAhead]);
        const size_t start = message.size();
        const auto rowNumber = static_cast<int32_t>(rows.rowNumber(row));
        if (Error failed = appendDataParcel(message, rows[row], rows.numbered() ? &rowNumber : nullptr)) return failed;
        const size_t length = message.size() - start + (m_bUseLOB ? kShortParcelHeaderLength : 0);
        if (batch) {
            if (length > budget) {
                // A first row that does not fit would otherwise read as "all rows fitted"
                // and be dropped without a word.
                if (row == 0) {
                    return c.makeDriverError(Error(), "Row 1 of {} bytes does not fit a request of at most {} "
                                                      "bytes",
                                             length, m_uRequestLimit);
                }
                message.resize(start);
                c.m_nBurstLoadCurrentRow = static_cast<int>(row);
                break;
            }
            budget -= length;
        }
        if (m_bUseLOB) appendParcelHeader(message, flavor::PCLENDMULTIPARTINDICDATA, 0);
    }
    const std::array<uint8_t, 2> size{static_cast<uint8_t>(kBurstLoadResponseSize >> 8),
                                      static_cast<uint8_t>(kBurstLoadResponseSize & 0xFF)};
    appendParcel(message, flavor::PCLRESP, std::array<ByteView, 1>{ByteView(size)});
    return Error();
}

void ZembricaRows::processEndRequest(const ParcelList& parcels) {
    TraceScope trace(con().m_params.M_uLog, "processEndRequest {}", *this);
    if (keepResponse()) return;
    for (const ByteView parcel : parcels) {
        if (cookedParcelFlavor(parcel) == flavor::PCLENDREQUEST) {
            m_bFreedSpool = true;
            return;
        }
    }
}

void ZembricaRows::takeReply(std::vector<uint8_t> reply) {
    m_reply = std::make_shared<const std::vector<uint8_t>>(std::move(reply));
    m_abyCurrentParcelHeader = {};
}

Result<std::vector<uint8_t>> ZembricaRows::exchange(std::span<const uint8_t> message, const Context& ctx,
                                                    std::span<uint8_t> frameRoom) {
    Result<SentMessage> sent = sendRequest(message, ctx, frameRoom);
    if (!sent.ok()) return sent.error();
    return receiveReply(sent.value(), ctx);
}

Result<ZembricaRows::SentMessage> ZembricaRows::sendRequest(std::span<const uint8_t> message, const Context& ctx,
                                                            std::span<uint8_t> frameRoom) {
    zembricaConnection& c = con();
    // A copy of the pointer: a lost connection forgets c.m_socket while the reply is read.
    SentMessage sent{c.m_socket, {}, MessageTitle(message)};
    if (sent.socket && ctx.done()) {
        return c.makeDriverError(Error::fromText(std::string(contextErrorText(ctx.err()))), "{} message not sent",
                                 sent.title);
    }
    Result<SendTime> start = socketSendMessage(c, sent.socket, message, frameRoom);
    if (!start.ok()) return start.error();
    sent.sendTime = start.value();
    return sent;
}

// With a context that can end (a deadline or a cancellation), every wait of the reply's read -
// for its first byte and for each later part of it - polls the socket together with a
// descriptor that the context's end makes readable. A reply abandoned that way, before or
// part-way through its body, would still arrive and put the stream out of step, so the socket is
// closed and the error says why. A background context waits as long as the reply takes.
Result<std::vector<uint8_t>> ZembricaRows::receiveReply(const SentMessage& sent, const Context& ctx) {
    zembricaConnection& c = con();
    const std::optional<Context::Clock::time_point> deadline = ctx.deadline();
    const std::shared_ptr<Socket>& socket = sent.socket;
    if (!socket || (!deadline && !ctx.cancellable())) return socketReceiveMessage(c, socket, sent.sendTime, sent.title);

    struct CancelDescriptor {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ~CancelDescriptor() {
            if (fd >= 0) ::close(fd);
        }
    };
    auto cancel = std::make_shared<CancelDescriptor>();
    const uint64_t callback = ctx.onDone([cancel] {
        const uint64_t one = 1;
        (void)!::write(cancel->fd, &one, sizeof one);
    });
    // The socket's own deadline (none during requests) still holds when it comes first.
    const Deadline socketDeadline = socket->deadline();
    const int socketCancel = socket->cancelDescriptor();
    socket->setDeadline(socketDeadline && (!deadline || *socketDeadline < *deadline) ? socketDeadline : deadline);
    socket->setCancelDescriptor(cancel->fd);
    const int waited = socket->waitReadable(socket->deadline(), cancel->fd);
    std::optional<Result<std::vector<uint8_t>>> reply;
    if (waited == 0) reply.emplace(socketReceiveMessage(c, socket, sent.sendTime, sent.title));
    socket->setDeadline(socketDeadline);
    socket->setCancelDescriptor(socketCancel);
    ctx.removeOnDone(callback);
    if (reply && (reply->ok() || !ctx.done())) return std::move(*reply);

    // The context ended: before the reply began (waited) or while it was being read.
    const ContextError reason = ctx.done() ? ctx.err()
                                : waited == ETIMEDOUT ? ContextError::DeadlineExceeded
                                : waited == ECANCELED ? ContextError::Canceled
                                                      : ContextError::None;
    const Error cause = Error::fromText(reason != ContextError::None ? std::string(contextErrorText(reason))
                                                                     : "poll: " + std::to_string(waited));
    Error err = c.makeDriverError(cause,
                                  "The wait for the reply to the {} message was abandoned; the connection is closed "
                                  "because the reply would leave its stream out of step",
                                  sent.title);
    alwaysCloseSocket(c, err);
    return err;
}

Error ZembricaRows::executeSQLRequest(parameterRows parameterSets, bool batch,
                                      const std::vector<bindMetadata>* metadata) {
    zembricaConnection& c = con();
    const bool partitionBurstLoad = equalsNoCase(c.m_params.M_sPartition, "BURSTLOAD");
    const bool partitionExport = equalsNoCase(c.m_params.M_sPartition, "EXPORT");

    // A load session's message is built in place in the session's buffer; every other request
    // is a list of parcels.
    std::vector<std::vector<uint8_t>> parcels;
    if (partitionBurstLoad) {
        if (Error failed = composeLoadMessage(parameterSets, batch, c.m_burstloadMessage)) return failed;
    } else {
        if (partitionExport) {
            parcels.push_back(makeParcel(flavor::PCLREQUEST, {textBytes(m_sNativeSQL)}));
        } else {
            const std::vector<uint8_t> options = composeOptionsParcel();
            parcels.push_back(makeParcel(flavor::PCLOPTIONS, {ByteView(options)}));
            parcels.push_back(makeParcel(flavor::PCLINDICREQ, {textBytes(m_sNativeSQL)}));
        }
        if (!parameterSets.empty()) {
            const std::vector<bindMetadata> none;
            const std::vector<bindMetadata>& described = metadata != nullptr ? *metadata : none;
            Result<std::vector<uint8_t>> description =
                m_bSendSIP ? composeStatementInfoParcel(described) : composeDataInfoParcel(described);
            if (!description.ok()) return description.error();
            parcels.push_back(std::move(description.value()));
            if (m_bSendSIP) parcels.push_back(makeParcel(flavor::PCLSTATEMENTINFOEND));
            if (batch) c.m_nBurstLoadCurrentRow = 0;
            for (size_t row = 0; row < parameterSets.size(); ++row) {
                Result<std::vector<uint8_t>> data = composeDataParcel(parameterSets[row]);
                if (!data.ok()) return data.error();
                parcels.push_back(std::move(data.value()));
                if (m_bUseLOB) parcels.push_back(makeParcel(flavor::PCLENDMULTIPARTINDICDATA));
            }
        }
        std::array<uint8_t, 4> limit{};
        for (int i = 0; i < 4; ++i) limit[static_cast<size_t>(i)] = static_cast<uint8_t>(m_uResponseLimit >> (24 - 8 * i));
        parcels.push_back(makeParcel(keepResponse() ? flavor::PCLBIGKEEPRESP : flavor::PCLBIGRESP, {ByteView(limit)}));
    }

    if (Error refused = checkDeferredLobLimit()) return refused;

    Result<std::vector<uint8_t>> reply = Error();
    if (m_bReceiveOnly) {
        reply = socketReceiveMessage(c, c.m_socket, std::nullopt);
    } else {
        std::vector<uint8_t> assembled;
        std::span<const uint8_t> message;
        if (partitionBurstLoad) {
            std::vector<uint8_t>& built = c.m_burstloadMessage;
            writeMessageHeader(c, message_class::Request, message_kind::Start, kNextRequestNumber,
                               built.size() - kMessageHeaderSize,
                               std::span<uint8_t, kMessageHeaderSize>(built.data(), kMessageHeaderSize));
            message = built;
        } else {
            std::vector<ByteView> views(parcels.begin(), parcels.end());
            assembled = makeMessage(c, message_class::Request, message_kind::Start, kNextRequestNumber, views);
            message = assembled;
        }
        if (m_bSendOnly) {
            Result<SendTime> sent = socketSendMessage(c, c.m_socket, message);
            return sent.error();
        }
        reply = exchange(message, m_ctx);
    }
    if (!reply.ok()) return reply.error();

    takeReply(std::move(reply.value()));
    Result<ParcelList> list = getParcelHeadersFromMessage(c, *m_reply);
    {
        ByteReader header(*m_reply);
        header.skip(32);
        m_uRequestNumber = header.readU32();
    }
    if (!list.ok()) return list.error();
    if (c.hasDebugLog()) debugLogParcelHeaders("newZembricaRows", list.value());

    Error fileError;
    if (Error failed = answerElicitations(list.value(), fileError)) return failed;

    processEndRequest(list.value());
    if (Error failed = processResponseBundle(fileError, std::move(list.value()))) return failed;
    if (Error failed = fetchMessagesFromResultSet()) return failed;

    if (warningIsReallyError(m_uWarningCode)) {
        const Error cause = m_sWarningMsg.empty() ? Error() : Error::fromText(m_sWarningMsg);
        Error err = c.formatDatabaseError(cause, m_uWarningCode, m_sRawWarningMsg);
        if (c.hasDebugLog()) debugLog("warningIsReallyError: {} {}", c, err);
        return err;
    }
    if (!m_sExportPathName.empty()) return exportResultSets();
    return Error();
}

}  // namespace zembrica
