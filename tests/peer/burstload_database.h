// A scripted database for bulk loads, played by the test gateway. It serves every session of a
// load and tells them apart by what the Connect parcel carries (partition, logon sequence
// number, connect function): the application session (prepare replies with StatementInfo
// metadata), the control session (the probe query, BEGIN LOADING, the USING INSERT text,
// CHECKPOINT, END LOADING with the table's row count, DELETE ALL, DROP TABLE), the query
// session (the error-table queries) and the load sessions, whose data-only messages it decodes
// by the declared USING layout, counts, and rejects by the test's rule into error table 1 or 2.
// Each session keeps its own transaction flag. Written with the gateway's own codec.
#pragma once

#include "peer/result_sets.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zbpeer {

// One field of a USING layout: its name as declared (without quotes) and its wire shape.
struct UsingField {
  std::string name;
  std::string type;     // INTEGER, BIGINT, SMALLINT, BYTEINT, FLOAT, DATE, VARCHAR, CHAR, VARBYTE
  uint32_t length = 0;  // of CHAR, VARCHAR and VARBYTE
};

// The fields of a "USING ... INSERT ..." text; empty when it does not parse.
std::vector<UsingField> parseUsingLayout(const std::string& text);

// The rows of one indicator data parcel by the layout; nullopt when the bytes do not match it.
std::optional<std::vector<Field>> decodeUsingRow(const std::vector<UsingField>& layout, std::span<const uint8_t> data);

struct LoadedRow {
  std::vector<Field> fields;  // by the USING layout, the row number last when the layout has one
  Bytes dataParcel;           // the data parcel's bytes as received
  int session = 0;            // connection index of the load session that carried it
};

class BurstLoadDatabase {
 public:
  // The target table and its columns as the prepare reply describes them (parameter items).
  std::string database = "D";
  std::string table = "T";
  std::vector<Column> columns;
  // Prepare reply: the activity type, and a second statement after the first.
  uint16_t activityType = 2;
  bool secondStatement = false;
  // Keep every received row for loadedRows(); benchmarks turn this off and only count.
  bool keepRows = true;
  // The rule for a received row: 0 inserts it, 1 rejects it into error table 1 (error code
  // 2679 in the first field), 2 counts it as a duplicate into error table 2.
  std::function<int(const std::vector<Field>& fields)> rule;
  // The count query of error table 1 reports this many rows fewer than the table holds, and
  // END LOADING this many rows more than the target table holds.
  int errorCountLag = 0;
  int extraTableRows = 0;
  // The probe of the target table fails with 2652 (held by an unfinished load) this many times.
  int heldProbes = 0;
  // A probe failing with this database error instead (0: none).
  uint16_t probeFailure = 0;
  // DROP TABLE of an error table fails with 2631 this many times before it succeeds; a drop of
  // a table that does not exist fails with 3807.
  int retryableDrops = 0;
  // END LOADING, respectively the USING INSERT statement, is refused with a failure parcel.
  bool refuseEndLoading = false;
  bool refuseUsing = false;
  // Every query of an error table ("LOCKING ...") is refused with a failure parcel.
  bool refuseErrorTableReads = false;
  // The data message with this number (counted from 1 over all load sessions) is answered
  // with a failure parcel (0: none).
  int failDataMessage = 0;
  // The load session that receives the data message with this number closes its connection
  // without answering, while the other sessions' messages of the round are in flight (0: none).
  int closeDataMessage = 0;

  // The reply to the occurrence-th request (from 1) with this text that is none of the load
  // statements (an INSERT run the ordinary way, for one); others get plain success.
  void addOccurrence(const std::string& text, int occurrence, Bytes parcels);

  // Installs the Connect, Start and Continue scripts on the gateway (after installSessionScripts).
  static void install(TestGateway& gateway, std::shared_ptr<BurstLoadDatabase> db);

  Bytes answer(const ReceivedMessage& request);
  Bytes answerConnect(const ReceivedMessage& request);
  // The fault for a request: closing at closeDataMessage, else none.
  Fault faultOf(const ReceivedMessage& request);

  // What happened, for the tests.
  struct Session {
    std::string partition;
    uint16_t connectFunction = 0;
    uint32_t logonSequenceNumber = 0;
    bool inTransaction = false;
  };
  std::map<int, Session> sessions() const;
  // Request texts with the connection index that sent them, in order.
  std::vector<std::pair<int, std::string>> texts() const;
  std::vector<LoadedRow> loadedRows() const;
  // Rows in the target table: inserted by loads, emptied by DELETE ALL.
  uint64_t tableRows() const;
  // Data messages per connection index.
  std::map<int, int> dataMessages() const;
  std::vector<UsingField> layout() const;
  int connects() const;
  int logoffs() const;
  // Connections the gateway closed by closeDataMessage; they send no Logoff.
  int closedSessions() const;
  void countLogoff();

 private:
  Bytes answerText(const ReceivedMessage& request, Session& session, const std::string& text, uint8_t rpo);
  Bytes answerData(const ReceivedMessage& request, const std::vector<Parcel>& parcels);
  Bytes queryReply(const std::vector<Column>& columns, const std::vector<std::vector<Field>>& rows) const;

  mutable std::mutex m_mutex;
  std::map<int, Session> m_sessions;
  std::vector<std::pair<int, std::string>> m_texts;
  std::vector<UsingField> m_layout;
  std::vector<LoadedRow> m_loaded;  // every row received
  std::vector<LoadedRow> m_errors1;
  std::vector<LoadedRow> m_errors2;
  std::set<std::string> m_errorTables;  // error tables that exist
  uint64_t m_tableRows = 0;
  bool m_loading = false;
  std::map<int, int> m_dataMessages;
  int m_dataMessageCount = 0;
  std::map<std::pair<std::string, int>, Bytes> m_occurrences;
  std::map<std::string, int> m_seen;
  int m_connects = 0;
  int m_logoffs = 0;
  int m_closed = 0;
  uint32_t m_nextLsn = 1000;
};

}  // namespace zbpeer
