// The bulk-export manager of a request that names a CSV file: the whole result of every
// statement is written to files while the request executes, one file per statement (the path,
// then the path with _1, _2, ... before its extension), each beginning with its header record.
// Each file is written under a temporary name in its directory and renamed into place after
// its statement's last block, so that a file under the final name is always complete; on a
// failure the partial file is removed and the error says which files were completed.
//
// The exporter is handed to the export session's rows object of each received block in
// process; the request texts carry no file path and no request text. Byte columns cannot be written to a CSV file and are
// refused under either escape.
#pragma once

#include <string>
#include <vector>

#include "zembricasql/bulk/BurstExportManagerBase.h"

namespace zembrica {

class burstExportManagerCSV final : public burstExportManagerBase {
public:
    burstExportManagerCSV(ZembricaRows& appRows, const Context& ctx) : burstExportManagerBase(appRows, ctx) {}

    // Settles quote and separator, prepares the request and checks its statements.
    Error create();

    Error executeSelect(std::span<const sqldriver::NamedValue> args) override;
    Error nextExportResultSet() override;
    Error isZembricaTypeSupported() override;
    // Every statement in turn: its file, its blocks pass by pass, its rename into place.
    Error writeExportedData();
    std::string String() const override;

    // The files completed so far by this export, in statement order.
    const std::vector<std::string>& completedFiles() const { return m_asCompletedFiles; }

protected:
    Error blockReceived(size_t session) override;

private:
    // Completes the request's quote and separator from the connection parameters; error 550
    // when they are equal.
    Error settleDelimiters();
    Error writeStatement();
    // Closes and removes the partial file of the current statement, if any.
    void abandonFile();
    Error withCompletedFiles(const Error& err) const;

    std::string m_sFinalPath;
    std::string m_sTemporaryPath;
    std::vector<std::string> m_asCompletedFiles;
};

}  // namespace zembrica
