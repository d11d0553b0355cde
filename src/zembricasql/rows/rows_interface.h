// The rows object of one SQL request as the driver objects above see it: closing it, its text
// form, whether it was sent without reading the response, its activity count, and the
// framework's rows operations. Also the statement it runs and keeps, and the factory that
// makes it (newZembricaRows): the request code registers the real factory when the library is
// loaded; tests may install a double and restore the real one with an empty function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/context.h"
#include "platform/sqldriver.h"
#include "zembricasql/errors/errors.h"

namespace zembrica {

class zembricaConnection;

class rowsObject {
public:
    virtual ~rowsObject() = default;

    // Closes the rows object and the request behind it (a cancel request when the request has
    // not ended); the first error met. A second close does nothing.
    virtual Error Close() = 0;

    // "STATEMENT rows=0x... noex=... fake=... freed=... closed=... req=... stmt=... acttype=...
    // actcnt=... params=... cols=...".
    virtual std::string String() const = 0;

    // The request was sent without reading its response; such rows stay open.
    bool m_bSendOnly = false;

    // The activity count of the current statement.
    uint64_t m_uActivityCount = 0;
};

// The rows object of one request, which is also the framework's rows of a query.
class zembricaRowsObject : public rowsObject, public sqldriver::Rows {
public:
    Error Close() override = 0;
};

// The statement a request runs: its session and the request text as the caller gave it. The
// rows object keeps its own copy, since it outlives the driver's statement that made it.
struct zembricaStatementRecord {
    zembricaConnection* m_con = nullptr;
    std::string m_sRequestText;
    const void* m_pStatement = nullptr;  // identity of the driver's statement, for log lines

    // "CONNECTION stmt=0x... sql=TEXT".
    std::string String() const;
};

// newZembricaRows: composes and sends the request of the statement with the bound values and
// processes the first response. The rows object comes back also together with an error when
// the request failed after it was made (the error is the request's outcome).
struct RowsOutcome {
    std::unique_ptr<zembricaRowsObject> rows;
    Error error;
};
using RowsFactory = std::function<RowsOutcome(zembricaStatementRecord stmt, const Context& ctx,
                                              std::span<const sqldriver::NamedValue> args, bool resultSetExpected)>;

// The factory used from now on; an empty function restores the request code's own.
void installRowsFactory(RowsFactory factory);
RowsOutcome newZembricaRows(zembricaStatementRecord stmt, const Context& ctx,
                            std::span<const sqldriver::NamedValue> args, bool resultSetExpected);

}  // namespace zembrica
