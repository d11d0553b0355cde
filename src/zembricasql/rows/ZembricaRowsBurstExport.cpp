// The bulk-export side of the rows object: the route that hands a request to the bulk-export
// manager of its text, the reader that serves the blocks the manager fetched in block order,
// statement by statement, and the export session's request, whose bound values describe the
// columns of the block it fetches.
#include "zembricasql/bulk/BurstExportManagerBase.h"
#include "zembricasql/bulk/BurstExportManagerCSV.h"
#include "zembricasql/errors/datatypes.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/escape/NativeSQL.h"
#include "zembricasql/rows/ZembricaRows.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

std::string managerTable(const zembricaConnection& con) {
    std::vector<std::string> keys;
    for (const auto& [key, manager] : con.m_mapRequestToManager) {
        keys.push_back(fmt::format("{}:{}", key, static_cast<const void*>(manager.get())));
    }
    return fmt::format("map[{}]", fmt::join(keys, " "));
}

std::shared_ptr<burstExportManager> storedManager(zembricaConnection& con, const std::string& key) {
    const auto found = con.m_mapRequestToManager.find(key);
    if (found == con.m_mapRequestToManager.end() || !found->second) return nullptr;
    burstExportManager* manager = found->second->ValueAsBurstExport();
    if (manager == nullptr) return nullptr;
    return std::shared_ptr<burstExportManager>(found->second, manager);
}

}  // namespace

Error ZembricaRows::burstExportRoute(const Context& ctx, std::span<const sqldriver::NamedValue> args, bool& ordinary) {
    zembricaConnection& c = con();
    const std::string key(trimUnicodeSpace(m_sNativeSQL));
    if (c.hasDebugLog()) debugLog("m_mapRequestToManager={}", managerTable(c));
    std::shared_ptr<burstExportManager> manager = storedManager(c, key);
    // A manager made for the other kind of request (rows to the caller, or CSV files) does not
    // serve this one; it is replaced like one that had warnings.
    const bool csv = !m_sExportPathName.empty() && m_nFileExporterType == kFileExporterCSV;
    const bool sameKind = manager && (dynamic_cast<burstExportManagerCSV*>(manager.get()) != nullptr) == csv;
    if (!manager || !sameKind || manager->hadWarningsAtNew()) {
        if (c.hasDebugLog()) debugLog("m_mapRequestToManager[{}]={}", key, static_cast<const void*>(manager.get()));
        burstExportCreation created = newBurstExportManager(*this, ctx);
        if (created.error) return created.error;
        manager = std::move(created.manager);
        manager->setWarningsAtNew(!manager->getWarnings().empty());
        c.m_mapRequestToManager[key] = manager;
        if (!m_sExportPathName.empty()) manager->setFileExportPath(m_sExportPathName);
    }
    if (manager->hadWarningsAtNew()) {
        ordinary = true;
        return Error();
    }
    // This request reads the manager's rows from now on; the request itself sends nothing.
    manager->setAppRows(this);
    m_burstexportManager = manager;
    m_bFreedSpool = true;
    if (!manager->isConnected()) {
        // The file this request names, also when the manager was made for an earlier one.
        if (!m_sExportPathName.empty()) manager->setFileExportPath(m_sExportPathName);
        if (zembricaConnection* app = manager->getAppCon()) app->m_mapRequestToErrors.erase(m_sNativeSQL);
        manager->setWarnings({});
        if (c.hasDebugLog()) debugLog("m_mapRequestToManager[{}]={}", key, static_cast<const void*>(manager.get()));
        // A failed export leaves no session of the manager open: the manager stays registered
        // but not connected, so that the next run of the same text starts the export anew
        // instead of reading what is left of this one.
        if (Error failed = manager->executeSelect(args)) return c.chainErrors(failed, manager->closeBurstExport());
    }
    if (c.hasDebugLog()) debugLog("m_burstexportManager={}", static_cast<const void*>(manager.get()));
    return Error();
}

Error ZembricaRows::applyExportMetadata(std::span<const sqldriver::NamedValue> args) {
    zembricaConnection& c = con();
    if (!args.empty() && sqldriver::any_cast<sqldriver::Batch>(&args.front().value) != nullptr) {
        return c.makeDriverErrorCode(Error(), 536, "Cannot BurstExport batched metadata parameters");
    }
    if (args.size() != 3) {
        return c.makeDriverErrorCode(Error(), 537, "BurstExport expected metadata parameter count 3, got {}",
                                     args.size());
    }
    const std::vector<uint8_t>* scales = nullptr;
    const std::vector<uint16_t>* rawTypes = nullptr;
    const std::vector<uint64_t>* byteCounts = nullptr;
    Error err;
    for (size_t i = 0; i < args.size(); ++i) {
        const sqldriver::Value& value = args[i].value;
        if (const auto* bytes = sqldriver::any_cast<std::vector<uint8_t>>(&value)) {
            scales = bytes;
        } else if (const auto* types = sqldriver::any_cast<std::vector<uint16_t>>(&value)) {
            rawTypes = types;
        } else if (const auto* counts = sqldriver::any_cast<std::vector<uint64_t>>(&value)) {
            byteCounts = counts;
        } else {
            const auto* typed = sqldriver::any_cast<ZembricaValue>(&value);
            const std::string typeText =
                typed != nullptr ? fmt::format("({})", dataTypeInfo(typed->CookedDataType()).sqlTypeName) : "";
            err = c.makeDriverErrorCode(Error(), 538,
                                        "BurstExport found unexpected metadata parameter {} type {}{} value {}", i + 1,
                                        sqldriver::typeName(value), typeText, hostValueText(value));
        }
    }
    if (err) return err;
    if (scales == nullptr || rawTypes == nullptr || byteCounts == nullptr || scales->size() != rawTypes->size() ||
        scales->size() != byteCounts->size()) {
        return c.makeDriverErrorCode(Error(), 539,
                                     "BurstExport expected equal lengths for metadata parameters, got len(uaScale)={}, "
                                     "len(uaRawDataType)={}, len(uaByteCount)={}",
                                     scales != nullptr ? scales->size() : 0, rawTypes != nullptr ? rawTypes->size() : 0,
                                     byteCounts != nullptr ? byteCounts->size() : 0);
    }
    m_aColumnMetadata.clear();
    m_asColumnNames.clear();
    m_atColumnScanTypes.clear();
    for (size_t i = 0; i < rawTypes->size(); ++i) {
        columnMetadata m;
        m.M_uRawDataType = (*rawTypes)[i];
        m.M_uCookedDataType = cookedDataType(m.M_uRawDataType);
        m.M_sTypeName = std::string(dataTypeInfo(m.M_uCookedDataType).sqlTypeName);
        m.M_uByteCount = (*byteCounts)[i];
        m.M_uScale = (*scales)[i];
        m_atColumnScanTypes.push_back(outboundType(c.m_params.M_bZembricaValues, m.M_uCookedDataType));
        m_asColumnNames.emplace_back();
        m_aColumnMetadata.push_back(std::move(m));
    }
    return Error();
}

// Reads from the export session's rows object of the current block; when a block is used up
// the manager moves to the next block of the statement (receiving the next pass and asking
// for the one after), or to the first block of the statement the request has moved to. A
// block without rows is passed over like any other used-up block.
Result<bool> ZembricaRows::nextExport(std::vector<sqldriver::Value>& dest) {
    const std::shared_ptr<burstExportManager> manager = m_burstexportManager;
    ZembricaRows* control = manager->getControlRows();
    if (control == nullptr) return false;
    // With fake result sets, each statement's description comes first, from the control rows.
    if (control->m_nFakeState == 1 || control->m_nFakeState == 2) return control->Next(dest);
    ZembricaRows* rows = manager->getBurstExportRows();
    if (rows == nullptr) rows = manager->getNextBurstExportRows();
    if (rows == nullptr) return false;
    for (;;) {
        Result<bool> got = rows->Next(dest);
        if (!got.ok() || got.value()) return got;
        bool switched = false;
        if (manager->getStatementNumber() == control->m_uStatementNumber) {
            const int before = manager->getBurstExportRowsIndex();
            ZembricaRows* next = manager->getNextBurstExportRows();
            if (next == nullptr) return false;
            if (manager->getBurstExportRowsIndex() > before) {
                rows = next;
                continue;
            }
        } else {
            if (Error failed = manager->initStatementBlock()) return failed;
            manager->initBindMetadata();
            if (Error failed = manager->requestResults()) return failed;
            switched = true;
        }
        if (manager->getBlkCount() < manager->getBlkNumberReceive()) {
            if (con().hasDebugLog() && !switched) {
                debugLog("Rows.Next: got PCLENDREQUEST after consumed messagesResultSet");
            }
            return false;
        }
        if (Error failed = manager->receiveResults()) return failed;
        if (Error failed = manager->requestResults()) return failed;
        rows = manager->getBurstExportRows();
        if (rows == nullptr) rows = manager->getNextBurstExportRows();
        if (rows == nullptr) return false;
    }
}

Error ZembricaRows::closeBurstExportRequest() {
    zembricaConnection& c = con();
    const std::shared_ptr<burstExportManager> manager = std::move(m_burstexportManager);
    if (c.hasDebugLog()) debugLog("found rows.m_burstexportManager={}", static_cast<const void*>(manager.get()));
    Error err = manager->closeBurstExport();
    if (c.hasDebugLog()) {
        debugLog("delete rows.m_burstexportManager={}", static_cast<const void*>(manager.get()));
        debugLog("delete from rows.m_stmt.m_con.m_mapRequestToManager key={}", m_sNativeSQL);
    }
    zembricaConnection* app = manager->getAppCon();
    if (app == nullptr) app = &c;
    const auto found = app->m_mapRequestToManager.find(std::string(trimUnicodeSpace(m_sNativeSQL)));
    if (found != app->m_mapRequestToManager.end() && found->second.get() == manager.get()) {
        app->m_mapRequestToManager.erase(found);
    }
    if (manager->getAppRows() == this) manager->setAppRows(nullptr);
    m_bFreedSpool = true;
    return err;
}

}  // namespace zembrica
