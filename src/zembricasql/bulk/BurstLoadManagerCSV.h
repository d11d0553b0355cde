// The BurstLoad manager of an INSERT whose rows come from a CSV file. It is the base manager
// with VARCHAR USING fields sized from the target columns (every value read from a file is a
// text or a NULL), an execution that reads the file segment by segment and deals each
// segment's rows round robin without row numbers, and an end of the load that reads the error
// tables instead of dropping them unread; an abort or rollback reads them before it drops them.
#pragma once

#include "zembricasql/bulk/BurstLoadManagerBase.h"

namespace zembrica {

class burstLoadManagerCSV final : public burstLoadManagerBase {
public:
    using burstLoadManagerBase::burstLoadManagerBase;

    void setFileImporter(fileImporter* importer) override { m_fileImporter = importer; }
    Error executeInsert(uint64_t* rowCount, std::span<const sqldriver::NamedValue> args) override;
    Error endBurstLoad() override;
    Error createUsing(ZembricaRows& appRows) override;

    // The VARCHAR USING type of parameter n (from 1); empty text without error when the try
    // escape turned an unsupported column into a warning.
    Result<std::string> getZembricaVarCharCast(size_t n, const columnMetadata& column, uint64_t& rowSize);
    // Deals the segment's rows to the load sessions.
    Result<sessionLists> distributeSegment(ValueRows& rows);
    // Reads the next segment; a failure is error 543 naming the file.
    Result<ValueRows> readSegment();
    // Error table rows of a CSV load carry no row numbers: error table 1 is read by error code
    // and field name alone.
    Error selectCsvErrorTable1Rows();
    // A CSV execution does not read error table 1, so an abort or rollback reads it whole.
    Error selectErrorTable1BeforeDrop() override { return selectCsvErrorTable1Rows(); }

    fileImporter* m_fileImporter = nullptr;
};

}  // namespace zembrica
