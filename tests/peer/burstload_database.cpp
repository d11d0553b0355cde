/*
 * Plays a scripted database for bulk loads on a TestGateway. It keeps per-connection Session
 * records from each Connect and answers every Start and Continue request under one mutex. answer
 * splits each request into text requests, handled by answerText, and data-only messages, handled
 * by answerData. answerData decodes rows with the layout that the latest USING text set up through
 * parseUsingLayout. It sorts them by the test's rule into the target-table count or error tables 1
 * and 2, which the LOCKING queries read back later. The public fields configure faults and replies
 * and are read during answering. faultOf can close one chosen data message's connection before any
 * reply. The accessors return copies taken under the lock.
 */
#include "peer/burstload_database.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace zbpeer {

namespace {

constexpr uint16_t kFlavorConnectParcel = 88;
constexpr uint16_t kFlavorLsn = 89;
// Parcel flavor of one indicator-mode data row in a load session's data message.
constexpr uint16_t kFlavorIndicData = 68;
constexpr uint16_t kErrorRejected = 2679;

std::string trim(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  return text.substr(first, last - first);
}

// rfind with position 0 can only match at the start, so this is a plain prefix test.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Folds the bytes as a big-endian unsigned number. Spans longer than 8 bytes keep only their last
// 8 bytes.
uint64_t readBe(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

// The row key constant 'xxxxxxxx'xb of an error-table query; 0 when there is none.
uint32_t keyConstant(const std::string& text) {
  // Needs a quote exactly 9 characters before "'xb", with the 8 hex digits in between. For
  // example, "'0000002A'xb" gives 42. Any other shape gives 0, which lets every row pass the key
  // filter.
  const size_t at = text.find("'xb");
  if (at == std::string::npos || at < 9 || text[at - 9] != '\'') return 0;
  return static_cast<uint32_t>(std::stoul(text.substr(at - 8, 8), nullptr, 16));
}

uint32_t rowKey(const Bytes& dataParcel) {
  if (dataParcel.size() < 4) return 0;
  // The row key is read from the last four bytes of the data parcel, big-endian.
  return static_cast<uint32_t>(readBe(std::span<const uint8_t>(dataParcel).last(4)));
}

Column columnOf(const UsingField& f) {
  if (f.type == "INTEGER") return Column(496, true, 4, 10, 0, f.name);
  if (f.type == "BIGINT") return Column(600, true, 8, 19, 0, f.name);
  if (f.type == "SMALLINT") return Column(500, true, 2, 5, 0, f.name);
  if (f.type == "BYTEINT") return Column(756, true, 1, 3, 0, f.name);
  if (f.type == "FLOAT") return Column(480, true, 8, 0, 0, f.name);
  if (f.type == "DATE") return Column(752, true, 4, 0, 0, f.name);
  if (f.type == "CHAR") return Column(452, true, f.length, 0, 0, f.name);
  if (f.type == "VARBYTE") return Column(688, true, f.length, 0, 0, f.name);
  // VARCHAR, and any type not named above, gets this last column shape with the declared length.
  return Column(448, true, f.length, 0, 0, f.name);
}

// One statement with this row count and activity type, closed by an end of statement and an end of
// request.
Bytes success(uint32_t count, uint16_t activityType) {
  Bytes parcels = statementSuccess(1, count, activityType);
  append(parcels, endStatement());
  append(parcels, endRequest());
  return parcels;
}

Bytes failure(uint16_t code, const std::string& text) {
  Bytes parcels = failureParcel(code, text);
  return parcels;
}

}  // namespace

std::vector<UsingField> parseUsingLayout(const std::string& text) {
  std::vector<UsingField> out;
  const size_t end = text.find(" INSERT INTO ");
  // Needs both the "USING " prefix and " INSERT INTO ". The field list is the text between them.
  if (!startsWith(text, "USING ") || end == std::string::npos) return out;
  const std::string fields = text.substr(6, end - 6);
  // Matches "name" (TYPE) or "name" (TYPE(n)), where a doubled quote inside the name stands for
  // one quote. For example, "A""B" (VARCHAR(10)) gives the name A"B, the type VARCHAR and the
  // length 10. Text that does not match is skipped.
  static const std::regex field(R"rx("((?:[^"]|"")*)" \(([A-Z]+)(?:\((\d+)\))?\))rx");
  for (auto it = std::sregex_iterator(fields.begin(), fields.end(), field); it != std::sregex_iterator(); ++it) {
    UsingField f;
    f.name = std::regex_replace((*it)[1].str(), std::regex("\"\""), "\"");
    f.type = (*it)[2].str();
    if ((*it)[3].matched) f.length = static_cast<uint32_t>(std::stoul((*it)[3].str()));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::vector<Field>> decodeUsingRow(const std::vector<UsingField>& layout, std::span<const uint8_t> data) {
  // One indicator bit per field, rounded up to whole bytes, with at least one byte. Ten fields
  // take 2 bytes, and field 9's null bit is mask 0x40 in byte 1.
  const size_t indicators = layout.empty() ? 1 : (layout.size() + 7) / 8;
  if (data.size() < indicators) return std::nullopt;
  size_t at = indicators;
  std::vector<Field> out;
  for (size_t i = 0; i < layout.size(); ++i) {
    const UsingField& f = layout[i];
    // A null field still takes up its width in the data, so the offset moves past it either way.
    const bool isNull = (data[i / 8] & (0x80 >> (i % 8))) != 0;
    size_t width = 0;
    size_t prefix = 0;
    if (f.type == "INTEGER" || f.type == "DATE") width = 4;
    else if (f.type == "BIGINT" || f.type == "FLOAT") width = 8;
    else if (f.type == "SMALLINT") width = 2;
    else if (f.type == "BYTEINT") width = 1;
    else if (f.type == "CHAR") width = f.length;
    else prefix = 2;
    // Variable-length types read a 2-byte big-endian length first. The `at` offset never passes
    // data.size(), so the subtractions in these checks cannot wrap.
    if (prefix != 0) {
      if (data.size() - at < 2) return std::nullopt;
      width = static_cast<size_t>(readBe(data.subspan(at, 2)));
      at += 2;
    }
    if (data.size() - at < width) return std::nullopt;
    if (isNull) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + width)));
    }
    at += width;
  }
  // Leftover bytes after the last field also count as a mismatch.
  if (at != data.size()) return std::nullopt;
  return out;
}

void BurstLoadDatabase::install(TestGateway& gateway, std::shared_ptr<BurstLoadDatabase> db) {
  gateway.setScript(kConnect, Script{[db](const ReceivedMessage& request) { return db->answerConnect(request); }});
  Script start{[db](const ReceivedMessage& request) { return db->answer(request); }};
  // Only the Start script has a faultOf hook, so closeDataMessage acts only on Start requests.
  start.faultOf = [db](const ReceivedMessage& request) { return db->faultOf(request); };
  gateway.setScript(kStart, std::move(start));
  gateway.setScript(kContinue, Script{[db](const ReceivedMessage& request) { return db->answer(request); }});
  // Each Logoff is counted and always gets a success.
  gateway.setScript(kLogoff, Script{[db](const ReceivedMessage& request) {
    db->countLogoff();
    return replyTo(request, successParcel());
  }});
}

Bytes BurstLoadDatabase::answerConnect(const ReceivedMessage& request) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_connects;
  Session session;
  auto parcels = splitParcels(request.body());
  if (parcels) {
    for (const Parcel& p : *parcels) {
      if (p.flavor != kFlavorConnectParcel || p.data.size() < 22) continue;
      // The partition is trimmed and lowercased before it is stored, so sessions() reports it in
      // lowercase.
      session.partition = trim(std::string(p.data.begin(), p.data.begin() + 16));
      std::transform(session.partition.begin(), session.partition.end(), session.partition.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      session.logonSequenceNumber = static_cast<uint32_t>(readBe(p.data.subspan(16, 4)));
      session.connectFunction = static_cast<uint16_t>(readBe(p.data.subspan(20, 2)));
    }
  }
  Bytes reply = successParcel();
  if (session.connectFunction == 1) {
    // Function 1 gets a fresh logon sequence number from the counter (the first is 1001) and
    // receives it in the reply. Other functions keep the number their Connect parcel carried.
    session.logonSequenceNumber = ++m_nextLsn;
    Bytes lsn;
    put32(lsn, session.logonSequenceNumber);
    append(reply, buildParcel(kFlavorLsn, lsn));
  }
  // A second Connect on the same connection index replaces the earlier record.
  m_sessions[request.connectionIndex] = session;
  return replyTo(request, reply);
}

Fault BurstLoadDatabase::faultOf(const ReceivedMessage& request) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (closeDataMessage == 0) return Fault::None;
  auto parcels = splitParcels(request.body());
  // Any request that carries a request text is never closed. Only the data message whose number
  // matches is closed.
  if (!parcels || parcels->empty()) return Fault::None;
  for (const Parcel& p : *parcels) {
    if (p.flavor == kPclIndicReq || p.flavor == kPclRequest) return Fault::None;
  }
  // A data message: the closed one takes its number, so that later ones count on from it.
  if (m_dataMessageCount + 1 != closeDataMessage) return Fault::None;
  ++m_dataMessageCount;
  ++m_dataMessages[request.connectionIndex];
  ++m_closed;
  return Fault::CloseBeforeReply;
}

void BurstLoadDatabase::countLogoff() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_logoffs;
}

Bytes BurstLoadDatabase::queryReply(const std::vector<Column>& columns,
                                    const std::vector<std::vector<Field>>& rows) const {
  Bytes parcels = statementSuccess(1, static_cast<uint32_t>(rows.size()), 1);
  append(parcels, statementInfo(columns));
  for (const auto& row : rows) append(parcels, record(columns, row));
  append(parcels, endStatement());
  append(parcels, endRequest());
  return parcels;
}

Bytes BurstLoadDatabase::answer(const ReceivedMessage& request) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A connection with no Connect gets a default Session, created here.
  Session& session = m_sessions[request.connectionIndex];
  MessageHeader header;
  header.messageClass = kClassResponse;
  header.kind = request.header.kind;
  header.sessionNumber = request.header.sessionNumber;
  header.requestNumber = request.header.requestNumber;
  auto reply = [&](const Bytes& parcels) {
    // The flag is read when the lambda runs, which is after answerText has changed it. So the
    // reply to BT already carries flag 1 and the reply to ET carries 0.
    header.flags = session.inTransaction ? 1 : 0;
    return buildMessage(header, parcels);
  };
  auto parcels = splitParcels(request.body());
  if (!parcels || parcels->empty()) return reply(failure(3706, "Syntax error: malformed request."));
  if (request.header.kind == kContinue) {
    // A Continue that cancels gets only a statement success, with no end of request. Any other
    // Continue is refused with 2827.
    if (parcels->front().flavor == kPclCancel) return reply(statementSuccess(1, 0, 0));
    return reply(failure(2827, "Request has already been completed."));
  }
  std::optional<std::string> text;
  uint8_t rpo = 0;
  for (const Parcel& p : *parcels) {
    // When several request parcels are present, the last one's text is used.
    if (p.flavor == kPclIndicReq || p.flavor == kPclRequest) text.emplace(p.data.begin(), p.data.end());
    if (p.flavor == kPclOptions && p.data.size() >= 2) rpo = p.data[1];
  }
  // A message without any request text is treated as load data.
  if (!text) return reply(answerData(request, *parcels));
  m_texts.emplace_back(request.connectionIndex, *text);
  return reply(answerText(request, session, *text, rpo));
}

Bytes BurstLoadDatabase::answerData(const ReceivedMessage& request, const std::vector<Parcel>& parcels) {
  ++m_dataMessages[request.connectionIndex];
  // The counter goes up before the check, so the failed message still takes its number and its
  // per-connection count.
  if (++m_dataMessageCount == failDataMessage) return failure(2805, "Load session failed.");
  uint32_t accepted = 0;
  for (const Parcel& p : parcels) {
    if (p.flavor != kFlavorIndicData) continue;
    std::optional<std::vector<Field>> fields = decodeUsingRow(m_layout, p.data);
    // One parcel that does not match the layout fails the whole message with 3577.
    if (!fields) return failure(3577, "Row does not match the USING layout.");
    LoadedRow row{std::move(*fields), Bytes(p.data.begin(), p.data.end()), request.connectionIndex};
    if (keepRows) m_loaded.push_back(row);
    // Without a rule, every row is inserted. For example, 5 rows with one verdict 1 and one
    // verdict 2 reply with an accepted count of 4 and add 3 to the table.
    const int verdict = rule ? rule(row.fields) : 0;
    if (verdict == 1) {
      m_errors1.push_back(std::move(row));
      continue;
    }
    ++accepted;
    if (verdict == 2) {
      m_errors2.push_back(std::move(row));
    } else {
      ++m_tableRows;
    }
  }
  // Activity type 2 is used for the reply to every data message.
  return success(accepted, 2);
}

Bytes BurstLoadDatabase::answerText(const ReceivedMessage&, Session& session, const std::string& raw, uint8_t rpo) {
  const std::string text = trim(raw);
  if (text == "BT") {
    session.inTransaction = true;
    return success(0, 0);
  }
  if (text == "ET" || text == "COMMIT") {
    session.inTransaction = false;
    return success(0, 0);
  }
  // The prepare check comes before every text below, so any prepared text gets the configured
  // metadata reply.
  if (rpo == 'S') {
    Bytes out = statementSuccess(1, 0, activityType);
    append(out, statementInfo({}, columns, database, table));
    append(out, endStatement());
    if (secondStatement) {
      append(out, statementSuccess(2, 0, 2));
      append(out, endStatement());
    }
    append(out, endRequest());
    return out;
  }
  if (startsWith(text, "SELECT 1 FROM ")) {
    if (heldProbes > 0) {
      --heldProbes;
      return failure(2652, "Operation not allowed: table is being Loaded.");
    }
    if (probeFailure != 0) return failure(probeFailure, "The probe failed.");
    return queryReply({Column(496, true, 4, 10, 0, "1")}, {});
  }
  if (startsWith(text, "BEGIN LOADING ")) {
    const size_t files = text.find(" ERRORFILES ");
    const size_t comma = text.find(", ", files);
    // For "BEGIN LOADING D.T ERRORFILES D.E1, D.E2 WITH INTERVAL", the two error tables D.E1 and
    // D.E2 are recorded. The offset 12 is the length of " ERRORFILES ".
    const size_t with = text.rfind(" WITH INTERVAL");
    if (files != std::string::npos && comma != std::string::npos && with != std::string::npos) {
      m_errorTables.insert(text.substr(files + 12, comma - files - 12));
      m_errorTables.insert(text.substr(comma + 2, with - comma - 2));
    }
    m_loading = true;
    return success(0, 0);
  }
  if (startsWith(text, "USING ")) {
    if (refuseUsing) return failure(3706, "USING refused.");
    m_layout = parseUsingLayout(text);
    if (m_layout.empty()) return failure(3706, "Syntax error in the USING clause.");
    return success(0, 0);
  }
  if (text == "END LOADING") {
    if (refuseEndLoading) return failure(2801, "END LOADING refused.");
    m_loading = false;
    // The reported count is the loaded rows plus extraTableRows, cut to 32 bits.
    return success(static_cast<uint32_t>(m_tableRows + static_cast<uint64_t>(extraTableRows)), 0);
  }
  if (startsWith(text, "DELETE ") && text.size() > 4 && text.substr(text.size() - 4) == " ALL") {
    m_tableRows = 0;
    return success(0, 0);
  }
  if (startsWith(text, "DROP TABLE ")) {
    const std::string name = text.substr(11);
    // The deadlock retries are used up first, even for a name that does not exist.
    if (retryableDrops > 0) {
      --retryableDrops;
      return failure(2631, "Transaction ABORTed due to deadlock.");
    }
    // Only the error tables named by BEGIN LOADING exist, and each can be dropped once.
    if (m_errorTables.erase(name) == 0) return failure(3807, "Object '" + name + "' does not exist.");
    return success(0, 0);
  }
  if (startsWith(text, "LOCKING ")) {
    if (refuseErrorTableReads) return failure(3523, "The error table cannot be read.");
    // Error table 1 is chosen when the text mentions DataParcel or ErrorCode. Any other LOCKING
    // query reads error table 2.
    const bool table1 = text.find("DataParcel") != std::string::npos || text.find("ErrorCode") != std::string::npos;
    const uint32_t first = keyConstant(text);
    std::vector<LoadedRow> rows;
    for (const LoadedRow& r : table1 ? m_errors1 : m_errors2) {
      // Only table-1 queries that slice the data parcel are filtered by the row key constant. All
      // other queries see every row.
      if (!table1 || text.find("DataParcel FROM BYTES") == std::string::npos || rowKey(r.dataParcel) >= first) {
        rows.push_back(r);
      }
    }
    if (text.find("COUNT(*)") != std::string::npos) {
      // The lag is subtracted only for table 1 and is capped at the row count. With 3 rows and a
      // lag of 5, the count is 0.
      const size_t lag = table1 ? std::min(rows.size(), static_cast<size_t>(errorCountLag)) : 0;
      return queryReply({Column(600, true, 8, 19, 0, "Count")}, {{Field(be(rows.size() - lag, 8))}});
    }
    if (table1) {
      std::sort(rows.begin(), rows.end(),
                [](const LoadedRow& a, const LoadedRow& b) { return rowKey(a.dataParcel) < rowKey(b.dataParcel); });
      // Every rejected row reports error 2679 and names the layout's first field, or "F_" when
      // there is no layout.
      const std::string field = m_layout.empty() ? std::string("F_") : m_layout.front().name;
      std::vector<Column> cols{Column(496, true, 4, 10, 0, "ErrorCode"), Column(448, true, 128, 0, 0, "ErrorFieldName")};
      const bool withKey = text.find("AS RowNumber") != std::string::npos;
      if (withKey) cols.emplace_back(692, true, 4, 0, 0, "RowNumber");
      std::vector<std::vector<Field>> out;
      for (const LoadedRow& r : rows) {
        std::vector<Field> f{Field(be(kErrorRejected, 4)), Field(textBytes(field))};
        if (withKey) f.emplace_back(be(rowKey(r.dataParcel), 4));
        out.push_back(std::move(f));
      }
      return queryReply(cols, out);
    }
    std::vector<Column> cols;
    for (const UsingField& f : m_layout) {
      if (f.name != "RowNumber") cols.push_back(columnOf(f));
    }
    std::vector<std::vector<Field>> out;
    // Each row keeps as many leading fields as there are columns. This lines up when RowNumber is
    // the layout's last field.
    for (const LoadedRow& r : rows) out.emplace_back(r.fields.begin(), r.fields.begin() + static_cast<std::ptrdiff_t>(cols.size()));
    return queryReply(cols, out);
  }
  // The occurrence count is kept per raw, untrimmed text, and it goes up only for texts that reach
  // this point. A scripted reply must therefore be registered under the exact text sent.
  auto scripted = m_occurrences.find({raw, ++m_seen[raw]});
  if (scripted != m_occurrences.end()) return scripted->second;
  return success(0, 0);
}

void BurstLoadDatabase::addOccurrence(const std::string& text, int occurrence, Bytes parcels) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A second reply for the same text and occurrence replaces the first.
  m_occurrences[{text, occurrence}] = std::move(parcels);
}

// The accessors below return copies taken under the lock, so tests can call them while sessions
// are still running.
std::map<int, BurstLoadDatabase::Session> BurstLoadDatabase::sessions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sessions;
}

std::vector<std::pair<int, std::string>> BurstLoadDatabase::texts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_texts;
}

std::vector<LoadedRow> BurstLoadDatabase::loadedRows() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_loaded;
}

uint64_t BurstLoadDatabase::tableRows() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_tableRows;
}

std::map<int, int> BurstLoadDatabase::dataMessages() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dataMessages;
}

std::vector<UsingField> BurstLoadDatabase::layout() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_layout;
}

int BurstLoadDatabase::connects() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connects;
}

int BurstLoadDatabase::logoffs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_logoffs;
}

int BurstLoadDatabase::closedSessions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_closed;
}

}  // namespace zbpeer
