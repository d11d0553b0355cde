/*
 * Writes each statement's exported result into its own CSV file while the request runs. create
 * settles quote and separator, then prepares and checks the statements; executeSelect settles them
 * again, connects the sessions and begins the export, and writeExportedData then calls
 * writeStatement until the control rows run out of result sets. writeStatement opens an exporter
 * on a temporary path and runs request and receive passes. Each block's reply reaches
 * blockReceived, which lends that exporter to the export session's rows object. The file is then
 * closed and renamed into place. m_fileExporter is the state that writeStatement, blockReceived
 * and abandonFile share.
 */
#include "zembricasql/bulk/BurstExportManagerCSV.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

// One counter for the whole process; together with the process id it keeps temporary names apart,
// e.g. out.csv.4242.0.tmp and then out.csv.4242.1.tmp for two files made from the same final path.
std::atomic<uint64_t> g_uTemporaryFileCount{0};

bool isByteType(uint16_t cooked) {
    return cooked == typecode::kVarbyte || cooked == typecode::kByte || cooked == typecode::kLongVarbyte;
}

}  // namespace

std::string burstExportManagerCSV::String() const {
    return fmt::format("buxCSVManager={} key={} {}", static_cast<const void*>(this), m_sSelectStmt,
                       m_appRows != nullptr ? m_appRows->String() : std::string("<none>"));
}

Error burstExportManagerCSV::create() {
    if (Error refused = settleDelimiters()) return refused;
    if (Error failed = prepareInsert()) return failed;
    return checkStatements();
}

Error burstExportManagerCSV::settleDelimiters() {
    ZembricaRows& app = *m_appRows;
    // Only empty values are filled from the connection parameters; a quote or separator the
    // request set itself is kept.
    if (app.m_sFieldQuote.empty()) app.m_sFieldQuote = m_appCon->m_params.M_sFieldQuote;
    if (app.m_sFieldSeparator.empty()) app.m_sFieldSeparator = m_appCon->m_params.M_sFieldSeparator;
    // Settled before anything is sent: a file of equal quote and separator could not be read back.
    if (app.m_sFieldQuote == app.m_sFieldSeparator) {
        return m_appCon->makeDriverErrorCode(Error(), 550,
                                             "Different values must be specified for the field quote and field "
                                             "separator characters, but the same value {} was used",
                                             app.m_sFieldQuote);
    }
    return Error();
}

Error burstExportManagerCSV::isZembricaTypeSupported() {
    const uint64_t mask = m_appCon->m_params.M_uLog;
    if (hasTraceLog(mask)) {
        traceLog("> enter burstExportManagerCSV.isZembricaTypeSupported len(m_aColumnMetadata)={} "
                 "m_atColumnScanTypes={}",
                 m_aColumnMetadata.size(), m_atColumnScanTypes.size());
    }
    // Only the current statement of the prepared rows object is checked, and the first byte column
    // found is reported, 1-based: the column at index 2 is named column 3.
    const std::vector<columnMetadata>& columns = m_preparedRows->m_aColumnMetadata;
    for (size_t i = 0; i < columns.size(); ++i) {
        const columnMetadata& m = columns[i];
        if (!isByteType(m.M_uCookedDataType)) continue;
        if (hasTraceLog(mask)) traceLog("< leave burstExportManagerCSV.isZembricaTypeSupported sWarning=");
        return m_appCon->makeDriverErrorCode(Error(), 533,
                                             "Cannot BurstExport because a data type of {} ({}) in column {} of the "
                                             "selected table {}.{} is not supported when exporting to a csv file",
                                             m.M_sTypeName, m.M_uCookedDataType, i + 1, m.M_sDatabaseName,
                                             m.M_sObjectName);
    }
    // Counting the warnings first lets the trace show only a warning that the base check adds.
    const size_t warningsBefore = m_asWarnings.size();
    Error err = burstExportManagerBase::isZembricaTypeSupported();
    if (hasTraceLog(mask)) {
        traceLog("< leave burstExportManagerCSV.isZembricaTypeSupported sWarning={}",
                 m_asWarnings.size() > warningsBefore ? m_asWarnings.back().text() : std::string());
    }
    return err;
}

Error burstExportManagerCSV::executeSelect(std::span<const sqldriver::NamedValue> args) {
    const uint64_t mask = m_appCon->m_params.M_uLog;
    if (hasTraceLog(mask)) {
        traceLog("> enter BurstExportManager.executeSelect len(m_asWarnings)={} {}", m_asWarnings.size(), String());
    }
    // The request may be a later one than the request that made the manager: its own quote
    // and separator are settled as at creation.
    Error err = m_appRows != nullptr ? settleDelimiters() : Error();
    if (!err) err = connectBurstExport();
    if (!err) err = beginBurstExport(args);
    if (!err) err = writeExportedData();
    if (hasTraceLog(mask)) traceLog("< leave BurstExportManager.executeSelect {}", err);
    return err;
}

Error burstExportManagerCSV::writeExportedData() {
    m_asCompletedFiles.clear();
    for (;;) {
        Error err = writeStatement();
        // writeStatement ends with the control rows' NextResultSet, so end of rows means the last
        // statement's file was written, which is success.
        if (sqldriver::isEndOfRows(err)) return Error();
        // Any other failure is chained with the list of files already renamed into place.
        if (err) return withCompletedFiles(err);
    }
}

Error burstExportManagerCSV::writeStatement() {
    // Files follow the statements of the SELECT's reply, and only the prepared ones have
    // names and a header: a further statement is the database's fault, not another file.
    const size_t k = static_cast<size_t>(m_nColumnMetadataIndex);
    if (k >= m_asColumnNames.size()) {
        return m_appCon->makeDriverError(Error(), "The Zembrica Database replied with statement {} of a request that "
                                                  "has {} statements",
                                         m_controlRows->m_uStatementNumber, m_asColumnNames.size());
    }
    // Files hold rows only: a fake result set of the statement is not served ahead of them.
    m_controlRows->m_nFakeState = 0;
    if (Error failed = initStatementBlock()) return failed;
    initBindMetadata();

    // The path comes from the statement index, so statement 0 uses the given path and later ones
    // get the numbered names.
    m_sFinalPath = ZembricaRows::getExportFilePathName(m_sExportPathName, m_nColumnMetadataIndex);
    // The temporary name sits beside the final one, so the rename below stays within one
    // directory.
    m_sTemporaryPath = fmt::format("{}.{}.{}.tmp", m_sFinalPath, ::getpid(), g_uTemporaryFileCount.fetch_add(1));
    Result<std::unique_ptr<fileExporter>> created = m_controlRows->createFileExporter(
        m_sTemporaryPath, m_asColumnNames[k], m_appRows->m_sFieldSeparator, m_appRows->m_sFieldQuote);
    if (!created.ok()) {
        (void)std::remove(m_sTemporaryPath.c_str());
        // An error coded 548 from the exporter is reported as an invalid path; any other code is
        // reported as a write failure.
        if (m_appCon->getErrorCode(created.error()) != 548) {
            return m_appCon->makeDriverError(created.error(), "Cannot write the export file {}", m_sFinalPath);
        }
        return m_appCon->makeDriverErrorCode(created.error(), 548,
                                             "Escape function ZEMBRICA_WRITE_CSV contains an invalid file path name {}",
                                             m_sFinalPath);
    }
    m_fileExporter = std::move(created.value());
    m_nFileExporterType = kFileExporterCSV;

    // One pass of requests, then its replies, until the statement's last block.
    const size_t n = sessionsInUse();
    // A session marked skip has ended the current statement; it takes no further block requests.
    auto someSessionOpen = [&] {
        for (size_t i = 0; i < n; ++i) {
            if (!m_burstexportRowsSkip[i]) return true;
        }
        return false;
    };
    // With spool the loop ends once the block to receive passes m_uBlkCount. Without spool the
    // count is kNoSpoolBlockCount, so only every session being skipped ends the loop.
    while (m_uBlkNumberReceive <= m_uBlkCount && someSessionOpen()) {
        Error err = requestResults();
        if (!err) err = receiveResults();
        if (err) {
            // The partial file is closed and removed before the error leaves; no rename happens.
            abandonFile();
            return err;
        }
    }

    // Moving the exporter out leaves m_fileExporter empty, so a block that arrives later finds no
    // open file in blockReceived.
    const std::shared_ptr<fileExporter> exporter = std::move(m_fileExporter);
    m_nFileExporterType = 0;
    if (Error closed = exporter->close()) {
        (void)std::remove(m_sTemporaryPath.c_str());
        return m_appCon->makeDriverError(closed, "Cannot write the export file {}", m_sFinalPath);
    }
    // The rename comes only after a successful close, so the final name never holds a file that is
    // still being written.
    if (std::rename(m_sTemporaryPath.c_str(), m_sFinalPath.c_str()) != 0) {
        // errno is read before remove runs, since remove may change it.
        const Error cause = Error::fromText(std::strerror(errno));
        (void)std::remove(m_sTemporaryPath.c_str());
        return m_appCon->makeDriverError(cause, "Cannot write the export file {}", m_sFinalPath);
    }
    m_asCompletedFiles.push_back(m_sFinalPath);

    // The next statement's metadata is made ready before the control rows advance; end of rows
    // from NextResultSet ends the loop in writeExportedData.
    if (Error failed = nextExportResultSet()) return failed;
    return m_controlRows->NextResultSet();
}

Error burstExportManagerCSV::blockReceived(size_t session) {
    ZembricaRows* rows = m_burstexportRows[session].get();
    // With no open file the block's rows are dropped and success is returned.
    if (rows == nullptr || !m_fileExporter) return Error();
    // The block's rows go into the statement's open file through the export session's rows
    // object, handed the exporter here rather than through escape functions in the request.
    rows->m_sExportPathName = m_sExportPathName;
    rows->m_fileExporter = m_fileExporter;
    rows->m_nFileExporterType = kFileExporterCSV;
    Error err = rows->exportResultSet(true, 0);
    // The reset keeps the session's rows object from holding the file after its block is written,
    // so the close in writeStatement ends the last reference it knows of.
    rows->m_fileExporter.reset();
    if (err) return m_appCon->makeDriverError(err, "Cannot write the export file {}", m_sFinalPath);
    return Error();
}

void burstExportManagerCSV::abandonFile() {
    if (!m_fileExporter) return;
    (void)m_fileExporter->close();  // the file is removed; the failure that ended it is reported
    m_fileExporter.reset();
    m_nFileExporterType = 0;
    (void)std::remove(m_sTemporaryPath.c_str());
}

Error burstExportManagerCSV::withCompletedFiles(const Error& err) const {
    // The list reads e.g. "a.csv, a_1.csv", or "none" when the first statement failed.
    const std::string files =
        m_asCompletedFiles.empty() ? std::string("none") : fmt::format("{}", fmt::join(m_asCompletedFiles, ", "));
    return m_appCon->chainErrors(
        err, m_appCon->makeDriverError(Error(), "Export files completed before the failure: {}", files));
}

Error burstExportManagerCSV::nextExportResultSet() {
    // The column metadata is copied to the control rows before the base moves on to the next
    // statement.
    copyColMDToControlRows();
    return burstExportManagerBase::nextExportResultSet();
}

}  // namespace zembrica
