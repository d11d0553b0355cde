// The CSV reader: records of fields separated by one separator character, optionally enclosed
// in one quote character, ended by a line feed (carriage returns right before it belong to
// the line end). The first record is the header: its field count is the count every record
// must have and it is never handed out. An empty unquoted field is NULL, a quoted field always
// a text (an empty quoted field the empty text); inside quotes the quote is written twice and
// separators and line ends are data. Blank lines are skipped but counted.
//
// Records that fail to parse are skipped and reported together with their segment; a read
// error, or a record larger than the limit, ends the segment at once with that error.
//
// With a separator and a quote of one byte each (neither CR nor LF), the file is read in large
// pieces straight into the segment's block, which is kept from one segment to the next, and
// parsed where it lies; the fields point into the block (a quoted field's doubled quotes are
// undone in place). Bytes read past the segment's last record move to the front of the block
// for the next segment. Two ways share this: the quote-aware way finds the field ends of whole
// stretches at once (csv_field_ends.h) and takes record after record while they are plain; a
// record it cannot take (a misplaced quote, a blank line, a wrong field count, the record
// limit, the end of the source) goes to the careful way, which walks the separators, quotes
// and line feeds it finds 64 at a time as bit masks and produces every error text.
//
// Other delimiters take the byte-by-byte way: each record's bytes are copied once, line by
// line, to the end of its segment's block, and its fields point into that copy.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zembricasql/csv/FileImporterBase.h"
#include "zembricasql/csv/csv_field_ends.h"

namespace zembrica {

class fileImporterCSV : public fileImporter {
public:
    // Reads from the source; fileName names it in texts. base is the source when it is a file
    // (for close and the text form), else null.
    fileImporterCSV(std::unique_ptr<byteSource> source, fileImporterBase* base, std::string fileName,
                    std::string_view separator, std::string_view quote, fileImportLimits limits);

    Error close() override;
    fileSegment getBatchSegment(uint32_t maxByteCount, bool burstloading) override;
    compactFileSegment& getCompactSegment(uint32_t maxByteCount, bool burstloading) override;
    const std::string& getFileName() const override { return m_sFileName; }
    std::string String() const override;

    // A long text counts as a deferred large object's token towards the segment size.
    static constexpr size_t kDeferredFieldThreshold = 32000;
    static constexpr uint32_t kDeferredTokenBytes = 4;
    // Bytes asked of the source per read.
    static constexpr size_t kReadBufferBytes = 256 * 1024;
    // A block of more than this that the last segment used less than a quarter of (after a
    // huge record) is given back rather than kept for the next segment.
    static constexpr size_t kMaxKeptBlockBytes = 8u << 20;
    // Fields a segment reserves room for at most.
    static constexpr size_t kReservedFields = 1u << 20;

    // Reads every record byte by byte, whatever the delimiters: for the tests that compare the
    // two ways of reading. Call before the first segment.
    void useByteByByteReading() { m_bMaskScan = false; }

private:
    enum class recordStatus { ok, parseError, endOfFile, readError };

    // Counts of the record being read (its fields are the pending fields of the rows).
    struct record {
        size_t fieldCount = 0;
        uint64_t byteCount = 0;      // bytes towards the segment size
        uint64_t deferredBytes = 0;  // bytes of the texts that will travel deferred
    };

    // A record read but left for the next segment: its bytes and fields, offsets from 0.
    struct heldRecord {
        record counts;
        std::string bytes;
        std::vector<compactRows::field> fields;
    };

    // Reads the next record: its bytes go to the end of the rows' block (from m_nRecordStart
    // on), its fields are pushed as pending fields.
    recordStatus processRecord(compactRows& rows, record& out, Error& err, bool& endOfFile);
    // Checks the record against the field count the first record fixed.
    recordStatus checkFieldCount(const record& out, Error& err);
    // Appends the next line of the source (up to and including its LF) to the block.
    Error readLine(compactRows& rows, bool append, bool& endOfFile);
    Error parseError(std::string_view message);
    void appendField(compactRows& rows, record& out, size_t offset, size_t length, bool present);
    // Reads the quoted field whose opening quote ends at position (relative to the record's
    // start); its bytes are made whole in place. Returns the position after it.
    recordStatus quotedField(compactRows& rows, record& out, size_t& position, Error& err, bool& endOfFile);

    // The mask-scan way (see above). Positions are offsets in the segment's block.
    recordStatus scanRecord(compactRows& rows, record& out, Error& err, bool& endOfFile);
    // Moves the bytes from the first record not handed out to the front of the block, before
    // a segment is built.
    void carryOver(compactRows& rows);
    // Reads more of the source to the end of the block; false at the end of the source.
    Result<bool> readMore(compactRows& rows);
    // The first stop (separator, quote, LF) at or after from, reading more as needed: the
    // position, or m_nDataEnd at the end of the source. kTooLong when the line holding from
    // is longer than the record limit allows; a read error sets err.
    static constexpr size_t kTooLong = SIZE_MAX;
    size_t nextStop(compactRows& rows, size_t from, Error& err);
    // Whether the byte at position is in the block, reading more as needed (within the record
    // limit). False at the end of the source, past the record limit (tooLong set), or on a read
    // error (err set).
    bool available(compactRows& rows, size_t position, bool& tooLong, Error& err);
    // The end of the line holding position (after its LF, or the end of the source).
    size_t lineEnd(compactRows& rows, size_t position, bool& tooLong, Error& err);
    // The error of a record longer than the limit.
    Error recordTooLong(int64_t recordNumber, int64_t lineNumber) const;

    // The quote-aware way (csv_field_ends.h), tried before each record of the mask-scan way
    // once the header is read: it takes whole records while their quotes are well placed and
    // their line ends plain, and hands a record it cannot take, untouched, to scanRecord.
    enum class quickOutcome { segmentDone, careful };
    quickOutcome quickRecords(compactRows& rows, uint64_t& total, uint64_t& deferred, uint32_t maxByteCount);
    // Finds the field ends of the next bytes (reading more as needed); false when the careful
    // way must go on: the source ends within two pieces, the record passes the limit, or a
    // read failed (the failure is kept for the careful way's next read).
    bool scanMoreEnds(compactRows& rows, size_t recordStart);
    // Undoes the doubled quotes of the pending record's fields listed for them; returns the
    // bytes it took out.
    size_t undoDoubledQuotes(compactRows& rows);
    // Sets the line number for the parse position from the line feeds the scan counted.
    void catchUpLineNumber(const compactRows& rows);

    // The current record's bytes in the block.
    const char* recordData(const compactRows& rows) const { return rows.bytes().data() + m_nRecordStart; }
    size_t recordSize(const compactRows& rows) const { return rows.bytes().size() - m_nRecordStart; }
    bool startsWith(const compactRows& rows, size_t position, std::string_view what) const {
        return recordSize(rows) - position >= what.size() &&
               std::memcmp(recordData(rows) + position, what.data(), what.size()) == 0;
    }
    // CRs at the position, then a LF.
    bool isEndOfLine(const compactRows& rows, size_t position) const;
    // The byte count of the line end (CRs and the LF) at the end of the record; 0 without LF.
    size_t lengthOfNewLine(const compactRows& rows) const;
    // The first whole occurrence of what in [from, to) of the record, or npos.
    size_t find(const compactRows& rows, std::string_view what, size_t from, size_t to) const;
    // Where the unquoted field at position ends: the first separator in [position, to), or to.
    // A quote inside the field is a parse error (found quote set).
    size_t unquotedFieldEnd(const compactRows& rows, size_t position, size_t to, bool& foundQuote) const;

    std::unique_ptr<byteSource> m_source;
    fileImporterBase* m_base;
    std::string m_sFileName;
    fileImportLimits m_limits;

    std::string m_sFieldSeparator;   // the separator character's UTF-8 bytes
    std::string m_sFieldQuote;       // the quote character's UTF-8 bytes
    char32_t m_rFieldSeparator = 0;
    char32_t m_rFieldQuote = 0;
    bool m_bSingleByteDelimiters = false;  // separator and quote are one byte each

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
    compactFileSegment m_segment;  // handed out, reused by the next call
    heldRecord m_aoLastRecord;
    size_t m_nRecordStart = 0;  // where the current record's bytes begin in the block

    // The mask-scan way's state: the block holds the source's bytes up to m_nDataEnd, parsed
    // up to m_nParsePos; a held record begins at m_nHeldStart. The mask m_nStops covers the
    // bytes [m_nMaskBase, m_nMaskEnd).
    bool m_bMaskScan = false;
    size_t m_nDataEnd = 0;
    size_t m_nParsePos = 0;
    size_t m_nHeldStart = 0;
    size_t m_nMaskBase = 0;
    size_t m_nMaskEnd = 0;
    uint64_t m_nStops = 0;

    // The quote-aware way's state: the ends m_aEnds[m_nEndNext, m_nEndCount) are offsets from
    // m_nEndsBase; the scan goes on at m_nScanPos. m_nScanTrouble is where the scan stopped at
    // a misplaced quote. All of it holds only while m_bEndsValid; the careful way clears it.
    bool m_bEndsValid = false;
    csvFieldEndScan m_endScan;
    std::unique_ptr<uint32_t[]> m_aEnds;
    size_t m_nEndCount = 0;
    size_t m_nEndNext = 0;
    size_t m_nEndsBase = 0;
    size_t m_nScanPos = 0;
    size_t m_nScanTrouble = SIZE_MAX;
    size_t m_nScanPieces = 0;  // pieces the next scan takes; grows after a restart
    int64_t m_nScanStartLine = 0;  // the line number where the scan started
    Error m_errRead;           // a read failure the quote-aware way met, for the next read
    // The pending record's fields that hold doubled quotes: index among the pending fields.
    std::vector<uint32_t> m_aDoubledQuoteFields;

    std::vector<uint8_t> m_buffer;  // the byte-by-byte way's read buffer
    size_t m_nBufferStart = 0;
    size_t m_nBufferEnd = 0;
    bool m_bSourceDone = false;
    Error m_errFatal;        // a read error ends the import: every later call answers it
};

// The CSV reader over an opened file.
std::unique_ptr<fileImporterCSV> newFileImporterCSV(std::unique_ptr<fileImporterBase> base,
                                                    std::string_view separator, std::string_view quote,
                                                    fileImportLimits limits = {});

}  // namespace zembrica
