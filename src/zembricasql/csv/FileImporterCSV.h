// The CSV reader: records of fields separated by one separator character, optionally enclosed
// in one quote character, ended by a line feed (carriage returns right before it belong to
// the line end). The first record is the header: its field count is the count every record
// must have and it is never handed out. An empty unquoted field is NULL, a quoted field always
// a text (an empty quoted field the empty text); inside quotes the quote is written twice and
// separators and line ends are data. Blank lines are skipped but counted.
//
// Records that fail to parse are skipped and reported together with their segment; a read
// error, or a record larger than the limit, ends the segment at once with that error.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zembricasql/csv/FileImporterBase.h"

namespace zembrica {

class fileImporterCSV : public fileImporter {
public:
    // Reads from the source; fileName names it in texts. base is the source when it is a file
    // (for close and the text form), else null.
    fileImporterCSV(std::unique_ptr<byteSource> source, fileImporterBase* base, std::string fileName,
                    std::string_view separator, std::string_view quote, fileImportLimits limits);

    Error close() override;
    fileSegment getBatchSegment(uint32_t maxByteCount, bool burstloading) override;
    const std::string& getFileName() const override { return m_sFileName; }
    std::string String() const override;

    // A long text counts as a deferred large object's token towards the segment size.
    static constexpr size_t kDeferredFieldThreshold = 32000;
    static constexpr uint32_t kDeferredTokenBytes = 4;
    // Bytes asked of the source per read.
    static constexpr size_t kReadBufferBytes = 256 * 1024;
    static constexpr size_t kArenaBytes = 64 * 1024;

private:
    enum class recordStatus { ok, parseError, endOfFile, readError };

    struct record {
        std::vector<ZembricaValue> fields;  // only for a record held for the next segment
        size_t fieldCount = 0;
        uint64_t byteCount = 0;      // bytes towards the segment size
        uint64_t deferredBytes = 0;  // bytes of the texts that will travel deferred
    };

    // Reads the next record; its values are pushed onto rows as pending values.
    recordStatus processRecord(ValueRows& rows, record& out, Error& err, bool& endOfFile);
    Error readLine(bool append, bool& endOfFile);
    Error parseError(std::string_view message);
    void appendField(ValueRows& rows, record& out, std::string_view bytes, bool present);

    bool startsWith(size_t position, std::string_view what) const {
        return m_abyLine.size() - position >= what.size() &&
               std::memcmp(m_abyLine.data() + position, what.data(), what.size()) == 0;
    }
    // CRs at the position, then a LF.
    bool isEndOfLine(size_t position) const;
    // The byte count of the line end (CRs and the LF) at the end of m_abyLine; 0 without LF.
    size_t lengthOfNewLine() const;
    size_t find(std::string_view what, size_t from, size_t to) const;

    std::unique_ptr<byteSource> m_source;
    fileImporterBase* m_base;
    std::string m_sFileName;
    fileImportLimits m_limits;

    std::string m_sFieldSeparator;   // the separator character's UTF-8 bytes
    std::string m_sFieldQuote;       // the quote character's UTF-8 bytes
    char32_t m_rFieldSeparator = 0;
    char32_t m_rFieldQuote = 0;

    Error m_errChain;
    int64_t m_nErrorCount = 0;
    int64_t m_nLineNumber = 0;
    int64_t m_nRecordNumber = -1;
    int64_t m_nColumnNumber = -1;
    int64_t m_nRecordStartLine = 0;   // the line on which the current record began
    int64_t m_nSegmentNumber = 0;
    size_t m_nFieldsPerRecord = 0;
    bool m_bBurstloading = false;
    bool m_bHaveLastRecord = false;
    size_t m_nValuesHint = 0;  // values of the last segment
    record m_aoLastRecord;
    record m_current;

    std::vector<uint8_t> m_buffer;
    size_t m_nBufferStart = 0;
    size_t m_nBufferEnd = 0;
    bool m_bSourceDone = false;
    Error m_errFatal;        // a read error ends the import: every later call answers it

    // Field bytes of the rows handed out, packed into shared blocks instead of one allocation
    // per field; the values keep their block alive.
    std::shared_ptr<uint8_t[]> m_arena;
    size_t m_nArenaUsed = 0;

    std::string m_abyLine;   // the current record's bytes: its line, and more while a quote is open
    std::string m_field;     // the pieces of the current quoted field
};

// The CSV reader over an opened file.
std::unique_ptr<fileImporterCSV> newFileImporterCSV(std::unique_ptr<fileImporterBase> base,
                                                    std::string_view separator, std::string_view quote,
                                                    fileImportLimits limits = {});

}  // namespace zembrica
