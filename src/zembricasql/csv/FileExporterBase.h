// Writing result sets to files, one record at a time. newFileExporter creates (or truncates)
// the file and builds the writer of the kind asked for. Every failure to write, flush or
// close the file is reported: by the call that met it and by every later call, so that a full
// disk never ends in a truncated file and success.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zembricasql/errors/errors.h"
#include "zembricasql/values/ZembricaValue.h"

namespace zembrica {

class fileExporter {
public:
    virtual ~fileExporter() = default;

    // Flushes what is buffered and closes the file; the first failure met.
    virtual Error close() = 0;

    // Writes one record of host values (as ZembricaValue::AsHostType gives them); the record
    // number is 0 for the header, then 1, 2, ... The failure of a write, if any.
    virtual Error exportRecord(std::span<const HostValue> values, int64_t recordNumber, bool burstExporting) = 0;

    virtual const std::string& getFileExportPath() const = 0;

    // The text form for log lines.
    virtual std::string String() const = 0;
};

// The writer's file part: the file created for writing.
class fileExporterBase {
public:
    // Creates the file, truncating an existing one, with permission bits 0666 before the
    // process's file-creation mask.
    static Result<std::unique_ptr<fileExporterBase>> create(std::string_view filePath);
    ~fileExporterBase();

    // Writes all the bytes; the system's reason when it cannot.
    Error write(std::span<const uint8_t> bytes);
    Error close();

    // "fileExporterBase(m_sExportFilePath=... m_bBurstloading=...)".
    std::string String() const;

    std::string m_sExportFilePath;
    int m_file = -1;
    bool m_bBurstExporting = false;

private:
    fileExporterBase() = default;
};

inline constexpr int kFileExporterCSV = 1;

// Creates the file and builds the writer of the kind (1, CSV, is the only kind) with the first
// characters of the separator and quote texts. An unknown kind is an error.
Result<std::unique_ptr<fileExporter>> newFileExporter(std::string_view filePath, int exporterKind,
                                                      std::string_view separator, std::string_view quote);

}  // namespace zembrica
