// Uploads the database asks for before it answers a request: a client file (ELICITFILE) and
// a large bound value that binding kept back under a token (ELICITDATA). Each goes out in
// chunks, one Elicit message per chunk under the request's own number; the reply to the last
// chunk is the database's next response, which the caller processes. An upload builds its
// messages in one buffer: a file's chunk is read straight into its message, so the only copies
// are the kernel's (out of the file, into the socket). The next chunk is read (or copied) into
// that buffer while the database takes the current one in and answers, once the current one
// has gone out; it is sent only after that answer has been read, so the order and pace of the
// messages are those of one chunk at a time.
//
// The database chooses the file name, so a file is uploaded only when a string literal of the
// request text this rows object sent names it as a whole token (fileNamedByRequest) and it is
// a regular file (a FIFO would block and a device never end). A file that cannot be sent is a
// file error: the database still receives one empty last chunk so that it can finish, and the
// error becomes the cause of the request's error. A failed exchange ends the request.
#include "zembricasql/rows/ZembricaRowsElicit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/byte_reader.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/transport/transport.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/wire/message.h"

namespace zembrica {

namespace {

// Bytes of a request the chunk's bytes must leave to the message and parcel headers.
constexpr uint32_t kElicitOverhead = 100;

// Goes before the bytes of a deferred large object's first chunk.
constexpr std::array<uint8_t, 8> kElicitDataLength{};

// An Elicit message's buffer: before the payload, room for a TLS frame header, the message
// header, a long parcel header and the prefix, rounded up so that the payload starts on a
// cache line; after it, the empty end parcel.
constexpr size_t kPayloadAlignment = 64;
constexpr size_t kRoomBeforePayload = 128;
static_assert(kMaxWebSocketFrameHeaderSize + kMessageHeaderSize + kLongParcelHeaderLength + kElicitDataLength.size() <=
              kRoomBeforePayload);
constexpr size_t kRoomAfterPayload = kShortParcelHeaderLength;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The enter and leave lines of the large-object handler, written bare (without the log
// prefix) when TRACE is set.
class BareTraceScope {
public:
    BareTraceScope(bool enabled, std::string text) : m_bEnabled(enabled), m_sText(std::move(text)) {
        if (m_bEnabled) writeLogText(fmt::format("> enter {}\n", m_sText));
    }
    ~BareTraceScope() {
        if (m_bEnabled) writeLogText(fmt::format("< leave {}\n", m_sText));
    }
    BareTraceScope(const BareTraceScope&) = delete;
    BareTraceScope& operator=(const BareTraceScope&) = delete;

private:
    bool m_bEnabled;
    std::string m_sText;
};

Error systemError(int error) { return Error::fromText(std::strerror(error)); }

// Reads exactly buffer.size() bytes unless the file ends first; the count read, or the
// failure's errno.
struct FileRead {
    size_t count = 0;
    int error = 0;
};
FileRead readFull(int fd, std::span<uint8_t> buffer) {
    FileRead result;
    while (result.count < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + result.count, buffer.size() - result.count);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            return result;
        }
        if (n == 0) return result;
        result.count += static_cast<size_t>(n);
    }
    return result;
}

}  // namespace

Result<elicitFileRequest> readElicitFileParcel(const zembricaConnection& con, ByteView parcel) {
    ByteReader in = parcelBodyReader(parcel);
    elicitFileRequest request;
    request.uLanguage = in.readU8();
    request.uFileType = in.readU8();
    request.uFileSupplied = in.readU8();
    in.readU8();
    const uint16_t length = in.readU16();
    request.sFileName = std::string(in.readText(length));
    if (!in.ok()) return makeMalformedParcelError(con, parcel);
    return request;
}

Result<int32_t> readElicitDataParcel(const zembricaConnection& con, ByteView parcel) {
    ByteReader in = parcelBodyReader(parcel);
    const uint32_t token = in.readU32();
    if (!in.ok()) return makeMalformedParcelError(con, parcel);
    return static_cast<int32_t>(token);
}

namespace {

// What ends a word inside a string literal: white space, and the separators of name lists
// and of the external-name form 'CS!name!path'. A period or a slash does not, so that neither
// the start of a longer file name nor a directory of a path counts as named.
bool endsWord(char c) {
    switch (c) {
        case ' ': case '\t': case '\r': case '\n': case '\f': case '\v':
        case ',': case ';': case '!': case '(': case ')': case '=':
            return true;
        default:
            return false;
    }
}

// Whether the literal's text is the name, or holds it as a word of its own.
bool literalHoldsName(std::string_view literal, std::string_view name) {
    for (size_t at = literal.find(name); at != std::string_view::npos; at = literal.find(name, at + 1)) {
        const size_t end = at + name.size();
        if ((at == 0 || endsWord(literal[at - 1])) && (end == literal.size() || endsWord(literal[end]))) return true;
    }
    return false;
}

// The end of the quoted stretch that opens at text[open], past its closing quote; a quote
// written twice stands for itself. npos when the stretch never closes. The text between the
// quotes, with doubled quotes undone, goes to contents when asked for.
size_t skipQuoted(std::string_view text, size_t open, std::string* contents) {
    const char quote = text[open];
    size_t i = open + 1;
    while (i < text.size()) {
        const size_t next = text.find(quote, i);
        if (next == std::string_view::npos) return std::string_view::npos;
        if (contents != nullptr) contents->append(text.substr(i, next - i));
        if (next + 1 < text.size() && text[next + 1] == quote) {
            if (contents != nullptr) contents->push_back(quote);
            i = next + 2;
            continue;
        }
        return next + 1;
    }
    return std::string_view::npos;
}

}  // namespace

bool fileNamedByRequest(std::string_view requestText, std::string_view fileName) {
    if (fileName.empty() || fileName.find('\0') != std::string_view::npos) return false;
    // Only string literals name files: the request's SQL words (table and column names) and
    // its comments do not, and neither do quoted identifiers.
    std::string literal;
    size_t i = 0;
    while (i < requestText.size()) {
        const std::string_view rest = requestText.substr(i);
        if (rest.starts_with("--")) {
            i = requestText.find_first_of("\r\n", i + 2);
        } else if (rest.starts_with("/*")) {
            i = requestText.find("*/", i + 2);
            if (i != std::string_view::npos) i += 2;
        } else if (rest.front() == '"') {
            i = skipQuoted(requestText, i, nullptr);
        } else if (rest.front() == '\'') {
            literal.clear();
            i = skipQuoted(requestText, i, &literal);
            // A literal that never closes names nothing.
            if (i != std::string_view::npos && literalHoldsName(literal, fileName)) return true;
        } else {
            ++i;
        }
        if (i == std::string_view::npos) return false;
    }
    return false;
}

ElicitMessage::ElicitMessage(size_t maxChunk)
    : m_maxChunk(maxChunk),
      m_storage(std::make_unique_for_overwrite<uint8_t[]>(kPayloadAlignment + kRoomBeforePayload + maxChunk +
                                                          kRoomAfterPayload)) {
    const auto address = reinterpret_cast<uintptr_t>(m_storage.get() + kRoomBeforePayload);
    m_payload = m_storage.get() + kRoomBeforePayload + (kPayloadAlignment - address % kPayloadAlignment) % kPayloadAlignment;
    m_parcelHeader.reserve(kLongParcelHeaderLength);
}

ElicitMessage::Layout ElicitMessage::layOut(size_t length, std::span<const uint8_t> prefix, bool last) {
    // The prefix is at most the 8 bytes the room before the payload was sized for.
    uint8_t* const body = m_payload - prefix.size();
    std::copy(prefix.begin(), prefix.end(), body);
    m_parcelHeader.clear();
    appendParcelHeader(m_parcelHeader, flavor::PCLMULTIPARTDATA, prefix.size() + length);
    uint8_t* const parcel = body - m_parcelHeader.size();
    std::copy(m_parcelHeader.begin(), m_parcelHeader.end(), parcel);
    uint8_t* end = m_payload + length;
    if (last) {
        m_parcelHeader.clear();
        appendParcelHeader(m_parcelHeader, flavor::PCLENDMULTIPARTDATA, 0);
        end = std::copy(m_parcelHeader.begin(), m_parcelHeader.end(), end);
    }
    uint8_t* const message = parcel - kMessageHeaderSize;
    return {std::span<uint8_t>(m_storage.get(), message), std::span<uint8_t>(message, end)};
}

Result<ParcelList> ZembricaRows::sendElicitedChunk(ElicitMessage& message, size_t uChunkLength,
                                                   ByteView abyElicitDataLength, bool bEOF,
                                                   const std::function<void()>& whileAwaitingReply) {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "sendElicitedChunk {} len={} eof={}", *this, uChunkLength, bEOF);
    // The chunk is already in the message's buffer: the headers are written around it, and the
    // message goes out from there.
    const ElicitMessage::Layout layout = message.layOut(uChunkLength, abyElicitDataLength, bEOF);
    writeMessageHeader(c, message_class::Response, message_kind::Elicit, m_uRequestNumber,
                       layout.message.size() - kMessageHeaderSize, layout.message.first<kMessageHeaderSize>());
    Result<SentMessage> sent = sendRequest(layout.message, m_ctx, layout.frameRoom);
    if (!sent.ok()) return sent.error();
    if (whileAwaitingReply) whileAwaitingReply();
    Result<std::vector<uint8_t>> reply = receiveReply(sent.value(), m_ctx);
    if (!reply.ok()) return reply.error();
    takeReply(std::move(reply.value()));
    Result<ParcelList> parcels = getParcelHeadersFromMessage(c, *heldReply());
    if (parcels.ok() && c.hasDebugLog()) debugLogParcelHeaders("sendElicitedChunk", parcels.value());
    return parcels;
}

Result<ParcelList> ZembricaRows::sendElicitedFileChunk(ElicitMessage& message, size_t uChunkLength, bool bEOF,
                                                       const std::function<void()>& whileAwaitingReply) {
    TraceScope trace(con().m_params.M_uLog, "sendElicitedFileChunk {} len={} eof={}", *this, uChunkLength, bEOF);
    return sendElicitedChunk(message, uChunkLength, {}, bEOF, whileAwaitingReply);
}

ZembricaRows::ElicitOutcome ZembricaRows::processElicitFileParcel(ByteView abyParcelHeader) {
    zembricaConnection& c = con();
    TraceScope trace(c.m_params.M_uLog, "processElicitFileParcel {}", *this);
    Result<elicitFileRequest> read = readElicitFileParcel(c, abyParcelHeader);
    if (!read.ok()) return {{}, Error(), read.error()};
    const elicitFileRequest& request = read.value();
    const std::string& name = request.sFileName;
    if (c.hasDebugLog()) {
        debugLog("processElicitFileParcel: {} {} uStatementNumber={} uLanguage={} uFileType={} uFileSupplied={} "
                 "sFileName={}",
                 c, flavorName(cookedParcelFlavor(abyParcelHeader)), m_uStatementNumber, request.uLanguage,
                 request.uFileType, request.uFileSupplied, name);
    }

    // After a file error the database still gets its last chunk, empty.
    auto answerEmpty = [&](Error errFile) -> ElicitOutcome {
        ElicitMessage empty(0);
        Result<ParcelList> reply = sendElicitedFileChunk(empty, 0, true);
        if (!reply.ok()) return {{}, std::move(errFile), reply.error()};
        return {std::move(reply.value()), std::move(errFile), Error()};
    };
    auto notOpened = [&](Error cause) {
        return c.makeDriverError(cause, "File {} was requested by the Zembrica Database and could not be opened", name);
    };

    const uint32_t limit = c.m_config.M_uMaxRequestSizeInBytes;
    if (limit <= kElicitOverhead) {
        return answerEmpty(c.makeDriverError(Error(), "File {} was requested by the Zembrica Database, whose request "
                                                      "size limit of {} bytes leaves no room for file data",
                                             name, limit));
    }
    if (!fileNamedByRequest(m_sNativeSQL, name)) {
        return answerEmpty(notOpened(Error::fromText("not named by the request")));
    }
    // The type is checked before opening, so that no device or FIFO is opened at all, and again
    // on the open file, in case the name was replaced in between.
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) return answerEmpty(notOpened(systemError(errno)));
    if (!S_ISREG(status.st_mode)) return answerEmpty(notOpened(Error::fromText("not a regular file")));
    const FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return answerEmpty(notOpened(systemError(errno)));
    if (::fstat(file.get(), &status) != 0) {
        return answerEmpty(c.makeDriverError(systemError(errno), "Could not obtain information for file {}", name));
    }
    if (!S_ISREG(status.st_mode)) return answerEmpty(notOpened(Error::fromText("not a regular file")));

    uint64_t remaining = static_cast<uint64_t>(status.st_size);
    const size_t chunkSize = static_cast<size_t>(std::min<uint64_t>(remaining, limit - kElicitOverhead));
    // Each chunk is read straight into the message that carries it: the next remaining bytes,
    // at most chunkSize of them. A chunk that cannot be read whole is a file error.
    ElicitMessage message(chunkSize);
    auto readChunk = [&]() -> Error {
        const auto length = static_cast<size_t>(std::min<uint64_t>(remaining, chunkSize));
        const FileRead got = readFull(file.get(), message.payload().first(length));
        if (got.error == 0 && got.count == length) return Error();
        const Error cause = got.error != 0 ? systemError(got.error)
                                           : Error::fromText(fmt::format("the file ended {} bytes early",
                                                                         remaining - got.count));
        return c.makeDriverError(cause, "Failure reading from resource {}", name);
    };
    if (Error failed = readChunk()) return answerEmpty(std::move(failed));
    for (;;) {
        const auto length = static_cast<size_t>(std::min<uint64_t>(remaining, chunkSize));
        remaining -= length;
        const bool last = remaining == 0;
        // The next chunk is read while this one's reply is on its way. A failed read is
        // answered only after that reply: a lost connection comes first.
        Error readFailure;
        std::function<void()> readAhead;
        if (!last) readAhead = [&readFailure, &readChunk] { readFailure = readChunk(); };
        Result<ParcelList> reply = sendElicitedFileChunk(message, length, last, readAhead);
        if (!reply.ok()) return {{}, Error(), reply.error()};
        if (last) return {std::move(reply.value()), Error(), Error()};
        if (readFailure) return answerEmpty(std::move(readFailure));
    }
}

ZembricaRows::ElicitOutcome ZembricaRows::processElicitDataParcel(ByteView abyParcelHeader) {
    zembricaConnection& c = con();
    const bool traced = c.hasTraceLog();
    const BareTraceScope trace(traced, traced ? fmt::format("processElicitDataParcel {}", *this) : "");
    Result<int32_t> token = readElicitDataParcel(c, abyParcelHeader);
    if (!token.ok()) return {{}, Error(), token.error()};
    // A token the connection does not hold is answered as an empty object.
    const std::vector<uint8_t> bytes = c.unRegisterDeferredLob(token.value()).value_or(std::vector<uint8_t>{});
    const uint32_t limit = c.m_config.M_uMaxUsingDataSizeInBytes;
    const size_t chunkSize =
        limit > kElicitOverhead ? static_cast<size_t>(std::min<uint64_t>(bytes.size(), limit - kElicitOverhead)) : 0;
    if (c.hasDebugLog()) {
        writeLogText(fmt::format("processElicitFileData: {} {} uStatementNumber={} nDeferredLobToken={} "
                                 "uDeferredLobLen={}, uBufferLen={}\n",
                                 c, flavorName(cookedParcelFlavor(abyParcelHeader)), m_uStatementNumber, token.value(),
                                 bytes.size(), chunkSize));
    }
    if (chunkSize == 0 && !bytes.empty()) {
        // The limit leaves no room for the object's bytes. The database gets an empty object so
        // that its side of the exchange ends, and the request fails saying why.
        ElicitMessage empty(0);
        Result<ParcelList> reply = sendElicitedChunk(empty, 0, kElicitDataLength, true);
        const Error refused =
            c.makeDriverError(Error(), "The Zembrica Database asked for a deferred large object of {} bytes, but its "
                                       "using-data size limit of {} bytes leaves no room for its data",
                              bytes.size(), limit);
        return {{}, Error(), reply.ok() ? refused : chainError(refused, reply.error())};
    }

    // The object is in memory: each chunk is copied once, into the message that carries it, the
    // next one while the reply to the current one is on its way. copyNext moves start and end
    // on to the next chunk (at most chunkSize bytes) and copies it.
    ElicitMessage message(chunkSize);
    size_t start = 0;
    size_t end = 0;
    auto copyNext = [&] {
        start = end;
        end = std::min(bytes.size(), start + chunkSize);
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(end),
                  message.payload().begin());
    };
    copyNext();
    for (;;) {
        const bool last = end == bytes.size();
        const ByteView prefix = start == 0 ? ByteView(kElicitDataLength) : ByteView();
        std::function<void()> copyAhead;
        if (!last) copyAhead = [&copyNext] { copyNext(); };
        Result<ParcelList> reply = sendElicitedChunk(message, end - start, prefix, last, copyAhead);
        if (!reply.ok()) return {{}, Error(), reply.error()};
        if (last) return {std::move(reply.value()), Error(), Error()};
        if (peekCookedParcelFlavor(reply.value()) != flavor::PCLELICITDATARECEIVED) {
            return {{}, Error(),
                    c.makeDriverError(Error(), "The Zembrica Database did not provide expected Received Elicit Data "
                                               "parcel")};
        }
    }
}

Error ZembricaRows::answerElicitations(ParcelList& parcels, Error& fileError) {
    for (const uint16_t elicited : {flavor::PCLELICITFILE, flavor::PCLELICITDATA}) {
        while (peekCookedParcelFlavor(parcels) == elicited) {
            ElicitOutcome outcome = elicited == flavor::PCLELICITFILE ? processElicitFileParcel(parcels.front())
                                                                      : processElicitDataParcel(parcels.front());
            if (outcome.errCon) return outcome.errCon;
            // Every file that could not be sent is reported, not only the last one.
            fileError = con().chainErrors(fileError, outcome.errFile);
            parcels = std::move(outcome.aabyOutputParcelHeaders);
        }
    }
    return Error();
}

Error ZembricaRows::checkDeferredLobLimit() const {
    const zembricaConnection& c = con();
    const uint32_t limit = c.m_config.M_uMaxUsingDataSizeInBytes;
    if (m_deferredLobTokens.tokens().empty() || limit > kElicitOverhead) return Error();
    return c.makeDriverError(Error(), "The request carries deferred large objects, but the Zembrica Database's "
                                      "using-data size limit of {} bytes leaves no room for their data",
                             limit);
}

}  // namespace zembrica
