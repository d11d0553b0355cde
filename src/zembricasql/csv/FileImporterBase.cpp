/*
 * Opens an input file read-only and records its size, reads from it, and packs the rows of a batch
 * into one byte block with a table of field positions, or unpacks them. getCompactSegment takes a
 * batch from getBatchSegment and copies each value's bytes into the reused m_packedSegment,
 * committing one packed row per batch row. The reference it returns holds only until the next call
 * clears it. toValueRows turns the packed form back into varchar values, one row per m_nColumns
 * fields.
 */
#include "zembricasql/csv/FileImporterBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zembricasql/csv/FileImporterCSV.h"

namespace zembrica {

namespace {

Error systemError(std::string_view operation, std::string_view fileName, int error) {
    return Error::fromText(fmt::format("{} {}: {}", operation, fileName, std::strerror(error)));
}

}  // namespace

Result<std::unique_ptr<fileImporterBase>> fileImporterBase::open(std::string_view fileName) {
    std::unique_ptr<fileImporterBase> base(new fileImporterBase());
    base->m_sFileName = std::string(fileName);
    base->m_file = ::open(base->m_sFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (base->m_file < 0) {
        return systemError("open", fileName, errno);
    }
    struct stat status {};
    if (::fstat(base->m_file, &status) != 0) {
        // errno is saved before close, which may change it, so the error reports the fstat
        // failure; the descriptor is closed so a failed open holds no file.
        const int error = errno;
        base->close();
        return systemError("stat", fileName, error);
    }
    // The size is taken once, at open.
    base->m_nFileSize = status.st_size;
    return base;
}

fileImporterBase::~fileImporterBase() { close(); }

Result<size_t> fileImporterBase::read(std::span<uint8_t> out) {
    for (;;) {
        const ssize_t n = ::read(m_file, out.data(), out.size());
        // 0 means end of file. A short count is returned as is, for the caller to read again,
        // while an interrupted read (EINTR) is retried here.
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return systemError("read", m_sFileName, errno);
    }
}

ValueRows compactRows::toValueRows() const {
    ValueRows rows(m_nColumns);
    rows.reserveRows(m_nRows);
    // The block is made only when the first field longer than the inline capacity is met. The
    // committed bytes are copied once into one shared string, and every long field of the result
    // points into it.
    std::shared_ptr<const std::string> block;
    for (size_t i = 0; i < m_nRows * m_nColumns; ++i) {
        const field& f = m_fields[i];
        if (!f.present()) {
            rows.pushValue(NewZembricaNullVarchar());
        } else if (f.length() <= ValueBytes::kInlineCapacity) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(m_bytes.data()) + f.offset;
            rows.pushValue(newZembricaValue(typecode::kVarchar, 0, ValueBytes(std::span<const uint8_t>(bytes, f.length()))));
        } else {
            if (!block) block = std::make_shared<const std::string>(m_bytes.data(), m_nCommittedBytes);
            const auto* bytes = reinterpret_cast<const uint8_t*>(block->data()) + f.offset;
            rows.pushValue(
                newZembricaValue(typecode::kVarchar, 0, ValueBytes(block, std::span<const uint8_t>(bytes, f.length()))));
        }
        // A row is committed after every m_nColumns fields; with 3 columns, after i = 2, 5 and 8.
        if ((i + 1) % m_nColumns == 0) rows.commitRow();
    }
    return rows;
}

compactFileSegment& fileImporter::getCompactSegment(uint32_t maxByteCount, bool burstloading) {
    fileSegment segment = getBatchSegment(maxByteCount, burstloading);
    compactFileSegment& out = m_packedSegment;
    out.clear();
    out.bParseError = segment.bParseError;
    out.nLastRecordProcessed = segment.nLastRecordProcessed;
    out.err = std::move(segment.err);
    for (size_t r = 0; r < segment.rows.rowCount(); ++r) {
        for (const ZembricaValue& value : segment.rows.row(r)) {
            const std::span<const uint8_t> bytes = value.byteArray().span();
            // If this field would take the block past kMaxBlockBytes, the whole segment is cleared
            // and given only the error, so no part of the batch reaches the caller.
            if (out.rows.bytes().size() + bytes.size() > compactRows::kMaxBlockBytes) {
                out.clear();
                out.err = Error::fromText(fmt::format("a segment of the file {} takes more than 2 GiB", getFileName()));
                return out;
            }
            // Each field records where its bytes start in the block, how long they are and whether
            // the value was valid, so toValueRows can tell a null from empty text.
            out.rows.pushField(compactRows::field::of(out.rows.bytes().size(), bytes.size(), value.Valid()));
            out.rows.bytes().append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        out.rows.commitRow();
    }
    return out;
}

Error fileImporterBase::close() {
    // A second close, including the destructor's, returns no error.
    if (m_file < 0) return Error();
    const int file = m_file;
    m_file = -1;
    if (::close(file) != 0) return systemError("close", m_sFileName, errno);
    return Error();
}

std::string fileImporterBase::String() const {
    return fmt::format("fileImporterBase(m_sFileName={} size={} m_bBurstloading={})", m_sFileName,
                       static_cast<int64_t>(m_nFileSize), m_bBurstloading);
}

Result<std::unique_ptr<fileImporter>> newFileImporter(std::string_view fileName, int importerKind,
                                                      std::string_view separator, std::string_view quote,
                                                      fileImportLimits limits) {
    // The kind is checked before the file is opened.
    if (importerKind != kFileImporterCSV) {
        return Error::fromText(fmt::format("unknown file importer kind {}", importerKind));
    }
    Result<std::unique_ptr<fileImporterBase>> base = fileImporterBase::open(fileName);
    if (!base.ok()) return base.error();
    return std::unique_ptr<fileImporter>(
        newFileImporterCSV(std::move(base).value(), separator, quote, limits).release());
}

}  // namespace zembrica
