/*
 * Encodes the reply parcels a test gateway sends for a request and serves them through a request
 * script. The big-endian helpers build every parcel body. One column list drives dataInfo,
 * prepInfo and statementInfo, and it also drives both record and decodeRecord, so field layouts
 * agree in both directions. RequestScripts keeps its state under one mutex. add cuts a response
 * into messages when it is stored. answer chooses a reply by occurrence, then handler, then text,
 * and keeps a cursor per request number that Continue requests advance. install routes both Start
 * and Continue messages to answer.
 */
#include "peer/result_sets.h"

#include <algorithm>

namespace zbpeer {

// Most significant byte first: 0x1234 is written as 0x12, 0x34.
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Writes the low width bytes of value, highest first, and drops any higher bits: be(5, 3) gives 00
// 00 05 and be(0x1234, 1) gives 0x34.
Bytes be(uint64_t value, size_t width) {
  Bytes out(width);
  for (size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

namespace {

// A two-byte length followed by the text bytes, with no terminator.
void putVarchar(Bytes& out, const std::string& text) {
  put16(out, static_cast<uint16_t>(text.size()));
  append(out, textBytes(text));
}

// The wire type is the column's code plus one when the column is nullable, so a nullable 448
// column goes out as 449.
uint16_t rawType(const Column& c) { return static_cast<uint16_t>(c.type + (c.nullable ? 1 : 0)); }

// These codes get the precision/scale form of length in putLength; the range 832..848 is
// inclusive.
bool isDecimalOrPeriod(uint16_t type) { return type == 484 || (type >= 832 && type <= 848); }

// Precision/scale types write two one-byte values: the precision for 484, or byteCount cut to a
// byte for the range, then the scale. The extended form widens each of them to four bytes. For
// example, 484 with precision 10 and scale 2 gives 0A 02, or 00 00 00 0A 00 00 00 02 when
// extended. Every other type writes byteCount as 8 bytes when extended, else as 2 bytes.
void putLength(Bytes& out, const Column& c, bool extended) {
  if (isDecimalOrPeriod(c.type)) {
    const uint8_t first = c.type == 484 ? c.precision : static_cast<uint8_t>(c.byteCount);
    if (extended) {
      append(out, Bytes{0, 0, 0, first, 0, 0, 0, c.scale});
    } else {
      out.push_back(first);
      out.push_back(c.scale);
    }
  } else if (extended) {
    put64(out, c.byteCount);
  } else {
    put16(out, static_cast<uint16_t>(c.byteCount));
  }
}

// Width of a field's length prefix by type: 8 for the large objects, 2 for the varying types,
// 1 for NUMBER, 0 for the fixed-width ones.
size_t prefixWidth(uint16_t type) {
  switch (type) {
    case 400: case 416: case 852: case 880: return 8;
    case 408: case 424: case 688: case 696: case 860: case 884: case 844: case 848: case 448: case 456: return 2;
    case 604: return 1;
    // Unlisted codes, 484 among them, have no prefix; record and decodeRecord then take their size
    // from fieldWidth.
    default: return 0;
  }
}

// The bytes of a fixed-width field: a DECIMAL's width follows its precision.
uint64_t fieldWidth(const Column& c) {
  if (c.type != 484) return c.byteCount;
  // Precision 5 needs 4 bytes, and precision 19 needs 16.
  return c.precision <= 2 ? 1 : c.precision <= 4 ? 2 : c.precision <= 9 ? 4 : c.precision <= 18 ? 8 : 16;
}

// Strips trailing blanks and semicolons, then leading blanks only, so " ET ; " becomes "ET"; tabs
// and newlines stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == ';')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

}  // namespace

// Body: statement (2 bytes), activity count (4), warning code (2), a zero 2-byte field, activity
// type (2), then the warning as a varchar.
Bytes statementSuccess(uint16_t statement, uint32_t activityCount, uint16_t activityType, uint16_t warningCode,
                       const std::string& warning) {
  Bytes body;
  put16(body, statement);
  put32(body, activityCount);
  put16(body, warningCode);
  put16(body, 0);
  put16(body, activityType);
  putVarchar(body, warning);
  return buildParcel(kFlavorSuccess, body);
}

// The fixed head is 28 bytes. The warning item follows only for a nonzero code, so a warning text
// given with code 0 is dropped.
Bytes statementStatus(uint8_t status, uint32_t statement, uint16_t activityType, uint64_t activityCount,
                      uint16_t warningCode, const std::string& warning) {
  Bytes body;
  body.push_back(status);
  body.push_back(0);
  put16(body, 0);
  put32(body, statement);
  put16(body, 0);
  put16(body, activityType);
  put64(body, activityCount);
  put32(body, 0);
  put32(body, 0);
  if (warningCode != 0) {
    put16(body, 1);
    // The item length 8 covers the code, the zero field and the 4-byte text length, with the text
    // bytes counted on top.
    put32(body, static_cast<uint32_t>(8 + warning.size()));
    put16(body, warningCode);
    put16(body, 0);
    put32(body, static_cast<uint32_t>(warning.size()));
    append(body, textBytes(warning));
  }
  return buildParcel(kPclStatementStatus, body);
}

// The column count is 4 bytes in the extended form and 2 bytes otherwise; then each column gives
// its wire type and length.
Bytes dataInfo(const std::vector<Column>& columns, bool extended) {
  Bytes body;
  if (extended) {
    put32(body, static_cast<uint32_t>(columns.size()));
  } else {
    put16(body, static_cast<uint16_t>(columns.size()));
  }
  for (const Column& c : columns) {
    put16(body, rawType(c));
    putLength(body, c, extended);
  }
  return buildParcel(extended ? kPclDataInfoX : kPclDataInfo, body);
}

// Eight zero bytes and a zero 2-byte field open the body. The column count stays 2 bytes even in
// the extended form. Each column's name and title surround a fixed format text.
Bytes prepInfo(const std::vector<Column>& columns, bool extended) {
  Bytes body(8, 0);
  put16(body, 0);
  put16(body, static_cast<uint16_t>(columns.size()));
  for (const Column& c : columns) {
    put16(body, rawType(c));
    putLength(body, c, extended);
    if (extended) {
      body.push_back(6);     // character set
      body.push_back(0x80);  // case sensitive
    }
    putVarchar(body, c.name);
    putVarchar(body, "X(10)");
    putVarchar(body, c.title);
  }
  return buildParcel(extended ? kPclPrepInfoX : kPclPrepInfo, body);
}

// Each item is framed by the value 1, its content code and a 2-byte data length. The data gives a
// 484 column's precision-derived width from fieldWidth and gives its byteCount separately.
Bytes statementInfo(const std::vector<Column>& columns, const std::vector<Column>& params, const std::string& database,
                    const std::string& table) {
  Bytes body;
  auto item = [&](const Column& c, uint16_t content) {
    Bytes data;
    putVarchar(data, database);
    putVarchar(data, table);
    putVarchar(data, c.name);
    put16(data, 1);
    putVarchar(data, "");
    putVarchar(data, c.title);
    putVarchar(data, "");
    putVarchar(data, "");
    append(data, Bytes{'N', 'N', static_cast<uint8_t>(c.nullable ? 'Y' : 'N'), 'Y', 'Y', 'Y'});
    put16(data, rawType(c));
    put16(data, 0);
    putVarchar(data, "");
    putVarchar(data, "");
    put64(data, fieldWidth(c));
    put16(data, c.precision);
    put16(data, 0);
    put16(data, c.scale);
    data.push_back(1);
    put64(data, c.byteCount);
    append(data, Bytes{'N', 'Y', 'N', 'N', 'N', 'Y'});
    data.push_back(0);
    put16(body, 1);
    put16(body, content);
    put16(body, static_cast<uint16_t>(data.size()));
    append(body, data);
  };
  // Parameter items always come before result-column items.
  for (const Column& c : params) item(c, 1);
  for (const Column& c : columns) item(c, 2);
  Bytes out = buildParcel(kPclStatementInfo, body);
  append(out, buildParcel(kPclStatementInfoEnd, {}));
  return out;
}

// The indicators hold one bit per column, most significant bit first. Ten columns take 2 bytes,
// and column 9 is bit 0x40 of byte 1. Zero columns still take one byte. fields must hold at least
// one entry per column, because it is indexed without a check.
Bytes record(const std::vector<Column>& columns, const std::vector<Field>& fields) {
  const size_t n = columns.size();
  Bytes body(n == 0 ? 1 : (n + 7) / 8, 0);
  for (size_t i = 0; i < n; ++i) {
    const Column& c = columns[i];
    const Field& f = fields[i];
    const size_t prefix = prefixWidth(c.type);
    if (!f) body[i / 8] = static_cast<uint8_t>(body[i / 8] | (0x80 >> (i % 8)));
    if (prefix == 8) {
      // Large objects get an 8-byte length and then their data; a NULL gets length 0 and no data.
      put64(body, f ? f->size() : 0);
      if (f) append(body, *f);
    } else if (prefix != 0) {
      const Bytes data = f ? *f : Bytes();
      append(body, be(data.size(), prefix));
      append(body, data);
    } else {
      // A NULL fixed field is filled with fieldWidth zero bytes, so later fields keep their
      // offsets. A present field is appended as given, without any check of its size against the
      // width.
      append(body, f ? *f : Bytes(fieldWidth(c), 0));
    }
  }
  return buildParcel(kPclRecord, body);
}

// Mirrors record: the same indicator byte count, prefix widths and fixed widths.
std::optional<std::vector<Field>> decodeRecord(const std::vector<Column>& columns, std::span<const uint8_t> data) {
  const size_t n = columns.size();
  const size_t indicators = n == 0 ? 1 : (n + 7) / 8;
  if (data.size() < indicators) return std::nullopt;
  size_t at = indicators;
  // The next count bytes, compared with what is left so that no length can wrap the position.
  auto take = [&](uint64_t count) -> std::optional<std::span<const uint8_t>> {
    // at never passes data.size(), because the indicator check and each earlier take keep it in
    // range, so the subtraction cannot wrap.
    if (count > data.size() - at) return std::nullopt;
    const std::span<const uint8_t> out = data.subspan(at, static_cast<size_t>(count));
    at += static_cast<size_t>(count);
    return out;
  };
  std::vector<Field> fields;
  for (size_t i = 0; i < n; ++i) {
    const Column& c = columns[i];
    uint64_t width = fieldWidth(c);
    if (const size_t prefix = prefixWidth(c.type); prefix != 0) {
      const auto length = take(prefix);
      if (!length) return std::nullopt;
      width = 0;
      // The prefix is big-endian: 00 05 reads as 5.
      for (uint8_t b : *length) width = width << 8 | b;
    }
    const auto bytes = take(width);
    if (!bytes) return std::nullopt;
    // A NULL field has already consumed its zero fill or zero-length prefix before its bit is
    // read, which keeps the reading aligned with what record wrote.
    const bool null = (data[i / 8] & (0x80 >> (i % 8))) != 0;
    if (null) {
      fields.emplace_back();
    } else {
      fields.emplace_back(Bytes(bytes->begin(), bytes->end()));
    }
  }
  // Bytes left after the last field make the whole record invalid.
  if (at != data.size()) return std::nullopt;
  return fields;
}

Bytes endStatement() { return buildParcel(kPclEndStatement, {}); }
Bytes endRequest() { return buildParcel(kPclEndRequest, {}); }

// --- Request scripts ------------------------------------------------------------------------

void RequestScripts::add(const std::string& text, ScriptedResponse response) {
  // Messages point to a const vector, so a cursor in m_pending keeps serving an older response
  // even after add replaces the one stored under the same text.
  auto messages = std::make_shared<std::vector<Bytes>>();
  if (response.parcelsPerMessage == 0) {
    messages->push_back(std::move(response.parcels));
  } else {
    // Cut the response into messages of at most parcelsPerMessage parcels each. The head of a
    // bundle (status, result-set and metadata parcels) travels in one message with the parcel
    // after it; cuts fall between records and end parcels.
    const Bytes& all = response.parcels;
    // With parcelsPerMessage 2 and the parcels Success, DataInfo, Record, Record, Record,
    // EndStatement, EndRequest, the messages are [Success, DataInfo, Record], [Record, Record] and
    // [EndStatement, EndRequest]. The count keeps growing over head parcels, so a message can hold
    // more than parcelsPerMessage parcels.
    size_t start = 0;
    size_t count = 0;
    // When the bytes do not split into parcels, the loop runs zero times and the whole response
    // goes out as one message.
    for (const Parcel& p : splitParcels(all).value_or(std::vector<Parcel>{})) {
      // The parcel's end is taken as its data's offset inside all plus the data size.
      const size_t end = static_cast<size_t>(p.data.data() - all.data()) + p.data.size();
      const bool head = p.flavor == kFlavorSuccess || p.flavor == kPclStatementStatus || p.flavor == kPclResultSet ||
                        p.flavor == kPclDataInfo || p.flavor == kPclDataInfoX || p.flavor == kPclPrepInfo ||
                        p.flavor == kPclPrepInfoX || p.flavor == kPclStatementInfo;
      if (++count >= response.parcelsPerMessage && !head) {
        messages->emplace_back(all.begin() + static_cast<std::ptrdiff_t>(start),
                               all.begin() + static_cast<std::ptrdiff_t>(end));
        start = end;
        count = 0;
      }
    }
    // Parcels after the last cut form the final message.
    if (start < all.size()) messages->emplace_back(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
  }
  // The cutting above is done without the lock; only the map write needs it.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_responses[text] = std::move(messages);
}

// The occurrence is compared with the per-text count that answer keeps in m_seen, starting from 1.
void RequestScripts::addOccurrence(const std::string& text, size_t occurrence, Bytes parcels) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_occurrences[{text, occurrence}] = std::move(parcels);
}

void RequestScripts::addHandler(const std::string& text, std::function<Bytes(const std::vector<Parcel>&)> handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_handlers[text] = std::move(handler);
}

// Returns a copy under the lock, so a test can read it while the script thread keeps running.
std::vector<RequestScripts::ProcedurePiece> RequestScripts::procedurePieces() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_procedurePieces;
}

void RequestScripts::setStickyTransaction(bool sticky) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sticky = sticky;
}

bool RequestScripts::inTransaction() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_inTransaction;
}

std::vector<std::string> RequestScripts::texts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_texts;
}

int RequestScripts::cancels() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cancels;
}

// The lock is held for the whole call, including any handler, so a handler must not call the
// locking members of this object, because std::mutex is not recursive.
Bytes RequestScripts::answer(const ReceivedMessage& request) {
  std::lock_guard<std::mutex> lock(m_mutex);
  MessageHeader header;
  header.messageClass = kClassResponse;
  header.kind = request.header.kind;
  header.sessionNumber = request.header.sessionNumber;
  header.requestNumber = request.header.requestNumber;
  // The flag is read when the reply is built, so a BT or ET in this request already shows in its
  // own reply.
  auto reply = [&](const Bytes& parcels) {
    header.flags = m_inTransaction ? 1 : 0;
    return buildMessage(header, parcels);
  };
  auto parcels = splitParcels(request.body());
  if (!parcels || parcels->empty()) return reply(failureParcel(3706, "Syntax error: malformed request."));

  if (request.header.kind == kContinue) {
    if (parcels->front().flavor == kPclCancel) {
      ++m_cancels;
      m_pending.erase(request.header.requestNumber);
      return reply(statementSuccess(1, 0, 0));
    }
    auto it = m_pending.find(request.header.requestNumber);
    // A response of three messages: Start serves message 0 and stores cursor 1, two Continues
    // serve messages 1 and 2, and a third Continue finds cursor 3 equal to the size and gets the
    // failure. The finished cursor is not erased.
    if (it == m_pending.end() || it->second.second >= it->second.first->size()) {
      return reply(failureParcel(2827, "Request has already been completed."));
    }
    return reply((*it->second.first)[it->second.second++]);
  }

  std::string text;
  const Parcel* piece = nullptr;
  for (const Parcel& p : *parcels) {
    // If there are several text parcels, the last one wins.
    if (p.flavor == kPclIndicReq || p.flavor == kPclRequest) text.assign(p.data.begin(), p.data.end());
    if (p.flavor == kPclMultiTsr) piece = &p;
  }
  if (piece != nullptr) {
    // A piece of a stored-procedure text: numbered from 1, the last one flagged. The pieces
    // before the last are acknowledged; the last one is answered for the whole text.
    if (piece->data.size() != 3) return reply(failureParcel(3706, "Syntax error: malformed piece number."));
    // The piece number is two big-endian bytes, and a third byte of 1 flags the last piece.
    const ProcedurePiece received{static_cast<uint16_t>(piece->data[0] << 8 | piece->data[1]), piece->data[2] == 1,
                                  piece->longHeader, text.size()};
    if (received.number == 1) {
      m_procedureText.clear();
      m_procedurePieces.clear();
    }
    // A gap or a repeated piece, for example 1 then 3, clears everything received, so the sender
    // must start again from piece 1.
    if (received.number != m_procedurePieces.size() + 1) {
      m_procedureText.clear();
      m_procedurePieces.clear();
      return reply(failureParcel(3706, "Syntax error: procedure piece out of order."));
    }
    m_procedurePieces.push_back(received);
    m_procedureText += text;
    // Pieces before the last are not recorded in m_texts and do not advance m_seen.
    if (!received.last) {
      Bytes parcels = statementSuccess(1, 0, 0);
      append(parcels, endStatement());
      append(parcels, endRequest());
      return reply(parcels);
    }
    text = std::move(m_procedureText);
    m_procedureText.clear();
  }
  m_texts.push_back(text);
  const std::string command = trimmed(text);
  // BT, ET and COMMIT match only exactly and in this case, after trimming. With sticky set, ET and
  // COMMIT leave the flag true.
  if (command == "BT") m_inTransaction = true;
  if (command == "ET" || command == "COMMIT") m_inTransaction = m_sticky;

  // Every full request advances its text's count, even when there is no occurrence entry. The
  // order of choice is the occurrence reply, then the handler, then the add response, then plain
  // success.
  auto nth = m_occurrences.find({text, ++m_seen[text]});
  if (nth != m_occurrences.end()) return reply(nth->second);
  auto handler = m_handlers.find(text);
  if (handler != m_handlers.end()) return reply(handler->second(*parcels));
  auto found = m_responses.find(text);
  if (found == m_responses.end()) {
    Bytes parcels = statementSuccess(1, 0, 0);
    append(parcels, endStatement());
    append(parcels, endRequest());
    return reply(parcels);
  }
  const Messages& messages = found->second;
  // Only a response of several messages gets a cursor. It starts at 1 because message 0 goes out
  // now, and it overwrites any older cursor under the same request number.
  if (messages->size() > 1) m_pending[request.header.requestNumber] = {messages, 1};
  return reply(messages->front());
}

void RequestScripts::install(TestGateway& gateway, std::shared_ptr<RequestScripts> scripts) {
  // The captured shared_ptr keeps the scripts alive for as long as the gateway holds these
  // scripts.
  gateway.setScript(kStart, Script{[scripts](const ReceivedMessage& request) { return scripts->answer(request); }});
  gateway.setScript(kContinue,
                    Script{[scripts](const ReceivedMessage& request) { return scripts->answer(request); }});
}

}  // namespace zbpeer
