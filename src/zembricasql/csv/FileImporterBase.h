// Reading the bound values of a request from a file, one segment of rows at a time. A
// segment's rows are VARCHAR texts or NULL VARCHARs, one column per field, and each segment
// is small enough to travel in one request. newFileImporter opens the file and builds the
// reader of the kind asked for; open and status failures come back as the system reports them.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembricasql/csv/large_buffer.h"
#include "zembricasql/errors/errors.h"
#include "zembricasql/values/value_rows.h"

namespace zembrica {

// The rows of a segment in compact form: the bytes of every field in one block, and per field
// where in the block its bytes lie or that it is NULL. Reading a file builds this form; the
// typed values a request is composed from are made from it only then (toValueRows), so that
// reading costs no value per field.
class compactRows {
public:
    // A field in eight bytes (a segment holds up to a few hundred thousand): its bytes'
    // offset in the block and its length (both below 2 GiB, as the block is) and whether it
    // is present.
    struct field {
        static constexpr uint32_t kPresent = uint32_t{1} << 31;
        uint32_t offset = 0;
        uint32_t lengthAndPresence = 0;  // the length in the low 31 bits; NULL: kPresent clear

        static field of(size_t offset, size_t length, bool present) {
            return field{static_cast<uint32_t>(offset),
                         static_cast<uint32_t>(length) | (present ? kPresent : uint32_t{0})};
        }
        uint32_t length() const { return lengthAndPresence & ~kPresent; }
        bool present() const { return (lengthAndPresence & kPresent) != 0; }
        void setLength(size_t length) {
            lengthAndPresence = (lengthAndPresence & kPresent) | static_cast<uint32_t>(length);
        }
    };
    // The block's size stays below this, so that every offset and length fits a field. Only a
    // segment of pathological records (or a run of blank lines) comes near; its reader fails.
    static constexpr size_t kMaxBlockBytes = (size_t{1} << 31) - 1;
    // The block: large and kept between segments, so it lives in large-buffer memory.
    using block = std::basic_string<char, std::char_traits<char>, largeBufferAllocator<char>>;

    size_t columnCount() const { return m_nColumns; }
    size_t rowCount() const { return m_nRows; }
    bool empty() const { return m_nRows == 0; }
    bool isNull(size_t r, size_t c) const { return !m_fields[r * m_nColumns + c].present(); }
    std::string_view text(size_t r, size_t c) const {
        const field& f = m_fields[r * m_nColumns + c];
        return std::string_view(m_bytes).substr(f.offset, f.length());
    }

    // The rows as VARCHAR values (NULL VARCHARs for absent fields). Values longer than a
    // value holds inline share one copy of the block.
    ValueRows toValueRows() const;

    // Building, row by row: the bytes go to the block (appendBytes, or written by the builder
    // into room it asked for), the fields that point into it are pushed, and commitRow closes a
    // row (the first row sets the column count). Everything added after the last committed row
    // is pending and can be dropped.
    block& bytes() { return m_bytes; }
    const block& bytes() const { return m_bytes; }
    void pushField(const field& f) {
        if (m_fields.size() == m_fields.capacity()) m_fields.reserve(std::max<size_t>(64, 2 * m_fields.size()));
        *m_fields.end() = f;
        m_fields.grow(1);
    }
    // For a builder that writes fields itself: room for count more after the last field (where
    // the next one goes), then fieldsWritten with how many it wrote there.
    field* fieldRoom(size_t count) {
        if (m_fields.capacity() - m_fields.size() < count) {
            m_fields.reserve(std::max(m_fields.size() + count, 2 * m_fields.capacity()));
        }
        return m_fields.end();
    }
    void fieldsWritten(size_t count) { m_fields.grow(count); }
    size_t pendingFields() const { return m_fields.size() - m_nRows * m_nColumns; }
    void commitRow() { commitRow(m_bytes.size()); }
    // The same for a builder that reads ahead into the block: the committed rows' bytes end at
    // bytesEnd, and what follows in the block is the builder's.
    void commitRow(size_t bytesEnd) {
        if (m_nRows == 0 && m_nColumns == 0) m_nColumns = pendingFields();
        ++m_nRows;
        m_nCommittedBytes = bytesEnd;
    }
    // Forgets the pending fields and the bytes added after the last committed row.
    void dropPending() {
        dropPendingFields();
        m_bytes.resize(m_nCommittedBytes);
    }
    // Forgets the pending fields only.
    void dropPendingFields() { m_fields.shrink(m_nRows * m_nColumns); }
    size_t committedBytes() const { return m_nCommittedBytes; }
    std::span<const field> pending() const { return m_fields.from(m_nRows * m_nColumns); }
    std::span<field> pending() { return m_fields.from(m_nRows * m_nColumns); }
    // Empties the rows and keeps the memory for the next segment.
    void clear() {
        clearRows();
        m_bytes.clear();
    }
    // Empties the rows and leaves the block as it is, for a builder that keeps bytes it read
    // ahead.
    void clearRows() {
        m_nColumns = 0;
        m_nRows = 0;
        m_nCommittedBytes = 0;
        m_fields.shrink(0);
    }
    size_t fieldCount() const { return m_fields.size(); }
    void reserveFields(size_t count) { m_fields.reserve(count); }

private:
    size_t m_nColumns = 0;
    size_t m_nRows = 0;
    size_t m_nCommittedBytes = 0;
    block m_bytes;
    // A plain array of fields in large-buffer memory: unlike a vector it leaves room it was
    // asked for unwritten until fields go there.
    class fieldList {
    public:
        fieldList() = default;
        fieldList(const fieldList& other) { *this = other; }
        fieldList(fieldList&& other) noexcept { swap(other); }
        fieldList& operator=(fieldList&& other) noexcept {
            swap(other);
            return *this;
        }
        void swap(fieldList& other) noexcept {
            std::swap(m_data, other.m_data);
            std::swap(m_size, other.m_size);
            std::swap(m_capacity, other.m_capacity);
        }
        fieldList& operator=(const fieldList& other) {
            if (this != &other) {
                m_size = 0;
                reserve(other.m_size);
                if (other.m_size > 0) std::memcpy(m_data, other.m_data, other.m_size * sizeof(field));
                m_size = other.m_size;
            }
            return *this;
        }
        ~fieldList() { releaseLargeBuffer(m_data, m_capacity * sizeof(field)); }

        size_t size() const { return m_size; }
        size_t capacity() const { return m_capacity; }
        field* end() { return m_data + m_size; }
        field& operator[](size_t i) { return m_data[i]; }
        const field& operator[](size_t i) const { return m_data[i]; }
        std::span<field> from(size_t i) { return std::span<field>(m_data + i, m_size - i); }
        std::span<const field> from(size_t i) const { return std::span<const field>(m_data + i, m_size - i); }
        void grow(size_t count) { m_size += count; }
        void shrink(size_t size) { m_size = size; }
        void reserve(size_t capacity) {
            if (capacity <= m_capacity) return;
            auto* data = static_cast<field*>(allocateLargeBuffer(capacity * sizeof(field)));
            if (m_size > 0) std::memcpy(data, m_data, m_size * sizeof(field));
            releaseLargeBuffer(m_data, m_capacity * sizeof(field));
            m_data = data;
            m_capacity = capacity;
        }

    private:
        field* m_data = nullptr;
        size_t m_size = 0;
        size_t m_capacity = 0;
    };

    fieldList m_fields;
};

// What one call of getCompactSegment hands out: fileSegment with its rows in compact form.
struct compactFileSegment {
    compactRows rows;
    bool bParseError = false;
    int64_t nLastRecordProcessed = 0;
    Error err;

    void clear() {
        rows.clear();
        bParseError = false;
        nLastRecordProcessed = 0;
        err = Error();
    }
};

// What one call of getBatchSegment hands out.
struct fileSegment {
    ValueRows rows;                   // the rows of the segment; none at the end of the file
    bool bParseError = false;         // records of the segment failed to parse (err tells which)
    int64_t nLastRecordProcessed = 0; // number of the last record of the segment (header is 0)
    Error err;                        // parse errors of the segment, or a read error
};

// Records per segment: each segment is sent as one request, whose statement count the
// database takes in 16 bits and caps at 16383.
inline constexpr size_t kMaxRowsPerSegment = 16383;

// Bounds that keep a reader's memory flat whatever the file holds.
struct fileImportLimits {
    // Records per segment. Without it a file of empty fields (0 bytes each) would make one
    // segment of the whole file.
    size_t maxRowsPerSegment = kMaxRowsPerSegment;
    // The bytes of one record (all its lines, line ends included). A longer record ends the
    // import with a read error: typically a quoted field whose closing quote is missing, which
    // would otherwise pull the rest of the file into memory.
    uint64_t maxRecordBytes = 64ull << 20;
    // The bytes of the long texts (over 32000 bytes) of one segment. Such a text counts only 4
    // bytes towards the segment's size because it travels as a deferred large object, but its
    // bytes are held in memory until the segment is sent; a segment stops taking records before
    // it would hold more than this. A segment always takes at least one record.
    uint64_t maxDeferredBytesPerSegment = 64ull << 20;
};

class fileImporter {
public:
    virtual ~fileImporter() = default;

    // Closes the file; the error of closing it.
    virtual Error close() = 0;

    // The next segment of at most maxByteCount bytes of field values (0: no limit), read for a
    // bulk load when burstloading is set. A segment with no rows and no error is the end of
    // the file.
    virtual fileSegment getBatchSegment(uint32_t maxByteCount, bool burstloading) = 0;

    // The same segment with its rows in compact form. The segment is the reader's: it stays
    // valid until the next call, which reuses its memory (so that reading a file does not ask
    // for fresh memory per segment). Readers that build the compact form directly override
    // this; the default packs the values of getBatchSegment.
    virtual compactFileSegment& getCompactSegment(uint32_t maxByteCount, bool burstloading);

    // The file name given at creation.
    virtual const std::string& getFileName() const = 0;

    // The text form for log lines.
    virtual std::string String() const = 0;

private:
    compactFileSegment m_packedSegment;  // the default getCompactSegment's
};

// Where a reader's bytes come from: a file, or bytes in memory for tests.
class byteSource {
public:
    virtual ~byteSource() = default;
    // Reads up to out.size() bytes; 0 at the end of the data; an error when reading fails.
    virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

// The reader's file part: the open file and what its status said.
class fileImporterBase : public byteSource {
public:
    // Opens the file and reads its status.
    static Result<std::unique_ptr<fileImporterBase>> open(std::string_view fileName);
    ~fileImporterBase() override;

    Result<size_t> read(std::span<uint8_t> out) override;
    Error close();

    // "fileImporterBase(m_sFileName=... size=... m_bBurstloading=...)".
    std::string String() const;

    std::string m_sFileName;
    int m_file = -1;
    off_t m_nFileSize = 0;
    bool m_bBurstloading = false;

private:
    fileImporterBase() = default;
};

inline constexpr int kFileImporterCSV = 1;

// Opens the file and builds the reader of the kind (1, CSV, is the only kind) with the first
// characters of the separator and quote texts. An unknown kind is an error.
Result<std::unique_ptr<fileImporter>> newFileImporter(std::string_view fileName, int importerKind,
                                                      std::string_view separator, std::string_view quote,
                                                      fileImportLimits limits = {});

}  // namespace zembrica
