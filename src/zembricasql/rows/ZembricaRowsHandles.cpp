/*
 * Keeps a process-wide table from rows handle to a rows object pointer, guarded by one shared
 * mutex. Registration and removal take it exclusively, lookup takes it shared, and the error for a
 * taken handle is built after the lock is released. The file also holds small rows accessors, the
 * numbering of export file names per result set, and the creation of a CSV exporter whose first
 * record is the column names.
 */
#include "zembricasql/rows/ZembricaRowsHandles.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "zembricasql/errors/log.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

std::shared_mutex g_mutexRowsHandles;
// Holds borrowed pointers; an entry is only erased by removeRowsHandle.
std::unordered_map<uint64_t, ZembricaRows*> g_mapRowsHandles;

}  // namespace

Error registerRowsHandle(ZembricaRows& rows) {
    // Handle 0 means no handle, so it is never entered and registering it always succeeds.
    if (rows.m_uRowsHandle == 0) return Error();
    bool taken = false;
    {
        std::unique_lock<std::shared_mutex> lock(g_mutexRowsHandles);
        // emplace leaves an existing entry untouched, so registering the same object twice is
        // accepted (inserted is false but the pointer matches).
        auto [it, inserted] = g_mapRowsHandles.emplace(rows.m_uRowsHandle, &rows);
        taken = !inserted && it->second != &rows;
    }
    if (taken) {
        return rows.con().makeDriverError(Error(), "Rows handle {} is already in use by another request",
                                          rows.m_uRowsHandle);
    }
    return Error();
}

void removeRowsHandle(const ZembricaRows& rows) {
    if (rows.m_uRowsHandle == 0) return;
    std::unique_lock<std::shared_mutex> lock(g_mutexRowsHandles);
    auto it = g_mapRowsHandles.find(rows.m_uRowsHandle);
    // Checking the pointer keeps a refused rows object, sharing the handle number, from erasing
    // the owner's entry.
    if (it != g_mapRowsHandles.end() && it->second == &rows) g_mapRowsHandles.erase(it);
}

ZembricaRows* ZembricaRowsFromHandle(uint64_t uLog, uint64_t uRowsHandle) {
    const bool trace = hasTraceLog(uLog);
    if (trace) traceLog("> enter ZembricaRowsFromHandle uRowsHandle={}", uRowsHandle);
    ZembricaRows* rows = nullptr;
    {
        std::shared_lock<std::shared_mutex> lock(g_mutexRowsHandles);
        auto it = g_mapRowsHandles.find(uRowsHandle);
        // The pointer is copied under the shared lock, but its use afterwards is not covered by
        // the lock.
        if (it != g_mapRowsHandles.end()) rows = it->second;
    }
    if (trace) traceLog("< leave ZembricaRowsFromHandle uRowsHandle={}", uRowsHandle);
    return rows;
}

// --- Accessors ------------------------------------------------------------------------------

uint64_t ZembricaRows::ActivityCount() const {
    TraceScope trace(con().m_params.M_uLog, "ActivityCount {}", *this);
    return m_uActivityCount;
}

void ZembricaRows::AvoidFreeingSpool() {
    TraceScope trace(con().m_params.M_uLog, "AvoidFreeingSpool {}", *this);
    m_bFreedSpool = true;
}

bool ZembricaRows::ResultPOSIXlt() const {
    TraceScope trace(con().m_params.M_uLog, "ResultPOSIXlt {}", *this);
    return m_bPOSIXlt;
}

// Only a dot in the file name itself counts: a dot in a directory name must not move the
// number into the directory (dir.d/out gives dir.d/out_1, not dir_1.d/out).
std::string ZembricaRows::getExportFilePathName(const std::string& sExportPathName, int64_t nFileExporterResultSet) {
    // Set 0, negative numbers and an empty path keep the name unchanged.
    if (nFileExporterResultSet < 1 || sExportPathName.empty()) return sExportPathName;
    const size_t slash = sExportPathName.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = sExportPathName.find_last_of('.');
    // For "dir.d/out" and set 1, slash is 5, so nameStart is 6; the dot at 3 lies before it and
    // the result is "dir.d/out_1". For "out.csv" and set 2 the result is "out_2.csv".
    if (dot == std::string::npos || dot < nameStart) {
        return fmt::format("{}_{}", sExportPathName, nFileExporterResultSet);
    }
    return fmt::format("{}_{}{}", sExportPathName.substr(0, dot), nFileExporterResultSet, sExportPathName.substr(dot));
}

Result<std::unique_ptr<fileExporter>> ZembricaRows::createFileExporter(const std::string& sExportPathName,
                                                                     const std::vector<std::string>& asColumnNames,
                                                                     const std::string& sFieldSeparator,
                                                                     const std::string& sFieldQuote) const {
    auto created = newFileExporter(sExportPathName, kFileExporterCSV, sFieldSeparator, sFieldQuote);
    if (!created) {
        // Reports driver error code 548, with the exporter's error as the cause.
        return con().makeDriverErrorCode(created.error(), 548,
                                         "Escape function ZEMBRICA_WRITE_CSV contains an invalid file path name {}",
                                         sExportPathName);
    }
    std::unique_ptr<fileExporter> exporter = std::move(created).value();
    std::vector<HostValue> header(asColumnNames.begin(), asColumnNames.end());
    if (Error err = exporter->exportRecord(header, 0, false)) {
        (void)exporter->close();  // the write's failure is the one to report
        return err;
    }
    return exporter;
}

}  // namespace zembrica
