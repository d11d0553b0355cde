// Scripted result sets for the test gateway: its own encoder of the parcels a database sends
// for a request (status, DataInfo, PrepInfo(X), StatementInfo, records with NULLs, end parcels,
// failure, statement-status and warning parcels) and a Start/Continue script that serves
// prepared replies by request text (a stored-procedure text is put together from its pieces
// first), cuts them into several messages that the driver fetches with Continue, answers the
// cancel request, and keeps the session's transaction flag.
// Written apart from the driver's framing on purpose.
#pragma once

#include "peer/session_scripts.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zbpeer {

// Parcel flavors of request replies.
enum ResultFlavor : uint16_t {
  kPclRecord = 10, kPclEndStatement = 11, kPclEndRequest = 12, kPclCancel = 7, kPclDataInfo = 71,
  kPclPrepInfo = 86, kPclPrepInfoX = 125, kPclMultipartRecord = 144, kPclEndMultipartRecord = 145,
  kPclDataInfoX = 146, kPclStatementInfo = 169, kPclStatementInfoEnd = 170, kPclResultSet = 172,
  kPclStatementError = 192, kPclStatementStatus = 205, kPclBigResp = 153, kPclBigKeepResp = 154,
  kPclOptions = 85, kPclIndicReq = 69, kPclIndicData = 68, kPclRequest = 1,
  kPclMultiTsr = 128, kPclSpOptions = 129, kPclMultipartIndicData = 142,
};

// One result column as the gateway describes it.
struct Column {
  Column(uint16_t type_, bool nullable_, uint64_t byteCount_, uint8_t precision_ = 0, uint8_t scale_ = 0,
         std::string name_ = "", std::string title_ = "")
      : type(type_), nullable(nullable_), byteCount(byteCount_), precision(precision_), scale(scale_),
        name(std::move(name_)), title(std::move(title_)) {}

  uint16_t type = 0;        // cooked type code
  bool nullable = true;
  uint64_t byteCount = 0;   // fixed width, or the maximum of a variable one
  uint8_t precision = 0;
  uint8_t scale = 0;
  std::string name;
  std::string title;
};

// One field of a record: absent for NULL, else its data bytes (without a length prefix).
using Field = std::optional<Bytes>;

void put16(Bytes& out, uint16_t v);
void put32(Bytes& out, uint32_t v);
void put64(Bytes& out, uint64_t v);
void append(Bytes& out, const Bytes& more);
Bytes textBytes(const std::string& text);

Bytes statementSuccess(uint16_t statement, uint32_t activityCount, uint16_t activityType,
                       uint16_t warningCode = 0, const std::string& warning = "");
Bytes statementStatus(uint8_t status, uint32_t statement, uint16_t activityType, uint64_t activityCount,
                      uint16_t warningCode = 0, const std::string& warning = "");
Bytes dataInfo(const std::vector<Column>& columns, bool extended = false);
Bytes prepInfo(const std::vector<Column>& columns, bool extended = false);
// A StatementInfo parcel of FullContent result-column items (and ParamMarker items), followed by
// the empty StatementInfoEnd parcel.
// The items name the database and table given.
Bytes statementInfo(const std::vector<Column>& columns, const std::vector<Column>& params = {},
                    const std::string& database = "db", const std::string& table = "tab");
// A record of the columns: null indicators and one field per column in its wire form.
Bytes record(const std::vector<Column>& columns, const std::vector<Field>& fields);
// Reads the data of a record, or of a request's data parcel (the same layout), by its columns:
// the null indicators, then one field per column. nullopt when the bytes end inside a field or
// go on past the last one.
std::optional<std::vector<Field>> decodeRecord(const std::vector<Column>& columns, std::span<const uint8_t> data);
Bytes endStatement();
Bytes endRequest();

// Big-endian integer field bytes.
Bytes be(uint64_t value, size_t width);

// The replies of one request: the parcels of the whole response, served in messages of at most
// parcelsPerMessage parcels (0: one message).
struct ScriptedResponse {
  Bytes parcels;
  size_t parcelsPerMessage = 0;
};

class RequestScripts {
 public:
  // The response of a request by its exact text (as sent in the request parcel).
  void add(const std::string& text, ScriptedResponse response);
  // The response to the occurrence-th request (from 1) with this text only; the other
  // requests with the text get the response of add, or plain success.
  void addOccurrence(const std::string& text, size_t occurrence, Bytes parcels);
  // The response of a request by its exact text, made from the request's parcels (for
  // answers that depend on the bound values).
  void addHandler(const std::string& text, std::function<Bytes(const std::vector<Parcel>&)> handler);
  // The session keeps reporting an open transaction after ET and COMMIT.
  void setStickyTransaction(bool sticky);
  bool inTransaction() const;
  // The request texts in the order received, and the Continue and cancel requests.
  std::vector<std::string> texts() const;
  int cancels() const;

  // One piece of a stored-procedure text as received (PCLMULTITSR).
  struct ProcedurePiece {
    uint16_t number = 0;
    bool last = false;
    bool longHeader = false;
    size_t textBytes = 0;
  };
  std::vector<ProcedurePiece> procedurePieces() const;

  // Installs the Start and Continue scripts on the gateway.
  static void install(TestGateway& gateway, std::shared_ptr<RequestScripts> scripts);

  Bytes answer(const ReceivedMessage& request);

 private:
  mutable std::mutex m_mutex;
  using Messages = std::shared_ptr<const std::vector<Bytes>>;
  // The message bodies of each response, cut when it is added.
  std::map<std::string, Messages> m_responses;
  std::vector<std::string> m_texts;
  std::map<std::pair<std::string, size_t>, Bytes> m_occurrences;
  std::map<std::string, size_t> m_seen;
  // The response and the next message to serve, per request number.
  std::map<uint32_t, std::pair<Messages, size_t>> m_pending;
  std::map<std::string, std::function<Bytes(const std::vector<Parcel>&)>> m_handlers;
  // The text of the stored procedure being received piece by piece.
  std::string m_procedureText;
  std::vector<ProcedurePiece> m_procedurePieces;
  bool m_inTransaction = false;
  bool m_sticky = false;
  int m_cancels = 0;
};

}  // namespace zbpeer
