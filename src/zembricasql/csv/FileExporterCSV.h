// The CSV writer: one record per call, fields separated by the separator character and ended
// by a single LF. Floats are written in exponent form with the fewest digits that read back
// to the same value (1.5e+00, NaN, +Inf), integers in decimal, byte arrays as [1 2 255]. A
// null is an empty field, the empty text two quote characters; a field whose text holds the
// quote, the separator, a CR or a LF, whatever kind of value it came from, is enclosed in
// quotes with each quote inside written twice, so every file reads back through the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zembricasql/csv/FileExporterBase.h"

namespace zembrica {

class fileExporterCSV : public fileExporter {
public:
    fileExporterCSV(std::unique_ptr<fileExporterBase> base, std::string_view separator, std::string_view quote);
    ~fileExporterCSV() override;

    Error close() override;
    Error exportRecord(std::span<const HostValue> values, int64_t recordNumber, bool burstExporting) override;
    const std::string& getFileExportPath() const override { return m_base->m_sExportFilePath; }
    std::string String() const override;

    static constexpr size_t kWriteBufferBytes = 10240;

    // Appends one record to out as the writer writes it (for callers and tests that want the
    // bytes without a file).
    static void formatRecord(std::string& out, std::span<const HostValue> values, std::string_view separator,
                             std::string_view quote);

private:
    Error flush();

    std::unique_ptr<fileExporterBase> m_base;
    std::string m_sFieldSeparator;
    std::string m_sFieldQuote;
    char32_t m_rFieldSeparator = 0;
    char32_t m_rFieldQuote = 0;
    size_t m_nQuoteLen = 0;
    int64_t m_nRecordNumber = -1;
    std::string m_buffer;
    Error m_errWrite;   // the first failure to write; every later exportRecord reports it
};

}  // namespace zembrica
