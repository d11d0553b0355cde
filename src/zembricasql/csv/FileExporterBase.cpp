/*
 * Opens the export file, writes bytes to it through the descriptor and builds the CSV writer on
 * top of it. create must succeed before write or close are used; close marks the descriptor as -1
 * before closing it, so a later close, including the one the destructor makes, does nothing and
 * returns no error.
 */
#include "zembricasql/csv/FileExporterBase.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zembricasql/csv/FileExporterCSV.h"

namespace zembrica {

namespace {

Error systemError(std::string_view operation, std::string_view path, int error) {
    return Error::fromText(fmt::format("{} {}: {}", operation, path, std::strerror(error)));
}

}  // namespace

Result<std::unique_ptr<fileExporterBase>> fileExporterBase::create(std::string_view filePath) {
    std::unique_ptr<fileExporterBase> base(new fileExporterBase());
    base->m_sExportFilePath = std::string(filePath);
    // O_TRUNC empties an existing file of that name, and O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    base->m_file = ::open(base->m_sExportFilePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (base->m_file < 0) return systemError("open", filePath, errno);
    return base;
}

fileExporterBase::~fileExporterBase() { close(); }

Error fileExporterBase::write(std::span<const uint8_t> bytes) {
    if (m_file < 0) return Error::fromText(fmt::format("write {}: file already closed", m_sExportFilePath));
    // A write may take fewer bytes than asked, so the loop moves past what was taken and writes
    // the rest; a call interrupted by a signal (EINTR) is tried again without moving.
    while (!bytes.empty()) {
        const ssize_t n = ::write(m_file, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("write", m_sExportFilePath, errno);
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return Error();
}

Error fileExporterBase::close() {
    if (m_file < 0) return Error();
    const int file = m_file;
    // The descriptor is marked closed before ::close, so a close that fails is not tried again on
    // the same number.
    m_file = -1;
    if (::close(file) != 0) return systemError("close", m_sExportFilePath, errno);
    return Error();
}

std::string fileExporterBase::String() const {
    return fmt::format("fileExporterBase(m_sExportFilePath={} m_bBurstloading={})", m_sExportFilePath,
                       m_bBurstExporting);
}

Result<std::unique_ptr<fileExporter>> newFileExporter(std::string_view filePath, int exporterKind,
                                                      std::string_view separator, std::string_view quote) {
    // The kind is checked before the file is opened, so an unknown kind neither creates nor
    // truncates a file.
    if (exporterKind != kFileExporterCSV) {
        return Error::fromText(fmt::format("unknown file exporter kind {}", exporterKind));
    }
    Result<std::unique_ptr<fileExporterBase>> base = fileExporterBase::create(filePath);
    if (!base.ok()) return base.error();
    return std::unique_ptr<fileExporter>(
        std::make_unique<fileExporterCSV>(std::move(base).value(), separator, quote).release());
}

}  // namespace zembrica
