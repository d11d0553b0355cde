/*
 * Builds the gateway's answers for the host-language scenario. The every-type and failing requests
 * get fixed scripts, and the bound-values request gets an answer computed from the request itself.
 * answerHostScenario searches each Start request's parcels for the echo text. When it finds it,
 * echoParcels reads the bound values through the DataInfo or DataInfoX description and returns
 * them as rows under a response header copied from the request. Everything else goes to the
 * scripts. Both the canned and the echoed replies are written with the same statementSuccess,
 * prepInfo, record, endStatement and endRequest helpers.
 */
#include "peer/host_scenario.h"

#include <optional>

namespace zbpeer {

namespace {

// Copies the string's bytes without a terminator, so multi-byte UTF-8 text such as the S_VARCHAR
// value keeps its exact byte count.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One response with two statements. The first has thirteen columns and two rows: the values below,
// then a default-constructed Field for every column. The second has one non-nullable column with
// the rows 7 and 8.
Bytes everyType() {
  const std::vector<Column> columns{
      {600, true, 8, 0, 0, "L_BIGINT"},      {496, true, 4, 0, 0, "I_INTEGER"},
      {500, true, 2, 0, 0, "I_SMALLINT"},    {756, true, 1, 0, 0, "I_BYTEINT"},
      {480, true, 8, 0, 0, "D_FLOAT"},       {484, true, 0, 18, 2, "M_DECIMAL"},
      {752, true, 4, 0, 0, "U_DATE"},        {760, true, 8, 0, 0, "V_TIME"},
      {768, true, 14, 0, 0, "W_TIMETZ"},     {764, true, 26, 0, 0, "X_TIMESTAMP"},
      {772, true, 25, 0, 0, "Y_TIMESTAMPTZ"}, {448, true, 64, 0, 0, "S_VARCHAR"},
      {688, true, 16, 0, 0, "B_VARBYTE"}};
  // The values pair with the columns by position, so both lists must keep the same order and
  // length. Negative numbers are cast to the column's width first, so the bytes are that width's
  // two's complement; for example, -5 as uint32_t is 0xFFFFFFFB.
  const std::vector<Field> values{be(1234567890123, 8),
                                  be(static_cast<uint32_t>(-5), 4),
                                  be(300, 2),
                                  be(static_cast<uint8_t>(-7), 1),
                                  be(0x3FF8000000000000ULL, 8),
                                  be(12345, 8),
                                  be(1261213, 4),
                                  text("12:34:56"),
                                  text("12:34:56+01:00"),
                                  text("2026-12-13 23:05:01.123456"),
                                  text("2026-12-13 23:05:01+01:00"),
                                  text("h\xC3\xA9llo"),
                                  Bytes{1, 2, 3}};
  // The second argument matches the number of records that follow: 2 here and 2 for the second
  // statement, as echoParcels passes rows.size(). The first argument numbers the statements 1 and
  // 2.
  Bytes out = statementSuccess(1, 2, 1);
  append(out, prepInfo(columns));
  append(out, record(columns, values));
  append(out, record(columns, std::vector<Field>(columns.size())));
  append(out, endStatement());
  const std::vector<Column> second{{496, false, 4, 0, 0, "N"}};
  append(out, statementSuccess(2, 2, 1));
  append(out, prepInfo(second));
  append(out, record(second, {be(7, 4)}));
  append(out, record(second, {be(8, 4)}));
  append(out, endStatement());
  // A single endRequest closes the message after both statements have ended.
  append(out, endRequest());
  return out;
}

// Big-endian read of width bytes at offset at; for example, {0x01, 0x02} with width 2 gives 258.
// On overrun it clears ok and returns 0, but it never sets ok back to true, so a caller can chain
// many reads and test ok once.
uint64_t readBE(std::span<const uint8_t> bytes, size_t at, size_t width, bool& ok) {
  if (at + width > bytes.size()) {
    ok = false;
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | bytes[at + i];
  return v;
}

// The columns of a DataInfo (71) or DataInfoX (146) parcel.
std::optional<std::vector<Column>> describedColumns(const Parcel& parcel) {
  // DataInfoX widens every count and size field: a 4-byte column count instead of 2, and wider
  // per-column fields below.
  const bool extended = parcel.flavor == kPclDataInfoX;
  bool ok = true;
  size_t at = 0;
  const uint64_t count = readBE(parcel.data, at, extended ? 4 : 2, ok);
  at += extended ? 4 : 2;
  std::vector<Column> columns;
  // At most 1000 columns are read whatever the count says, which bounds the loop when the count is
  // large or garbled.
  for (uint64_t i = 0; ok && i < count && i < 1000; ++i) {
    // The low bit of the type code is masked off, so the odd and even forms map to one type; for
    // example, 497 becomes 496. Every column is then described as nullable.
    const uint16_t type = static_cast<uint16_t>(readBE(parcel.data, at, 2, ok) & ~1u);
    at += 2;
    // Type 484 and the range 832 to 848 carry two numbers instead of one length. For 484 they fill
    // the fourth and fifth Column members with length 0, as the every-type list writes 484 with 0,
    // 18, 2. For the range, the first number is the length.
    if (type == 484 || (type >= 832 && type <= 848)) {
      const size_t width = extended ? 4 : 1;
      const uint64_t first = readBE(parcel.data, at, width, ok);
      const uint64_t second = readBE(parcel.data, at + width, width, ok);
      at += 2 * width;
      // The description read here gives no names, so the columns are named P1, P2 and so on by
      // position.
      columns.emplace_back(type, true, type == 484 ? 0 : first, static_cast<uint8_t>(type == 484 ? first : 0),
                           static_cast<uint8_t>(second), std::string(1, 'P').append(std::to_string(i + 1)));
    } else {
      const size_t width = extended ? 8 : 2;
      // Every other type has one length field: 2 bytes, or 8 bytes in the extended form.
      columns.emplace_back(type, true, readBE(parcel.data, at, width, ok), 0, 0, std::string(1, 'P').append(std::to_string(i + 1)));
      at += width;
    }
  }
  // A single overrun anywhere discards the whole description rather than returning the columns
  // read up to that point.
  if (!ok) return std::nullopt;
  return columns;
}

// The bound values come back as rows: one for the values of a single parameter set, one per
// parameter set of a batch. Each data parcel is read field by field by the described columns
// and written again as a record, so that a parcel the gateway reads differently from how the
// driver wrote it fails the request instead of travelling back unread.
Bytes echoParcels(const std::vector<Parcel>& parcels) {
  // Only the latest description is kept. A later DataInfo replaces it, and if that one fails to
  // parse, columns becomes nullopt and the data parcels after it fail with 3939.
  std::optional<std::vector<Column>> columns;
  std::vector<std::vector<Field>> rows;
  for (const Parcel& p : parcels) {
    if (p.flavor == kPclDataInfo || p.flavor == kPclDataInfoX) columns = describedColumns(p);
    // Only indicator-data parcels count as rows; the request parcel and any others are passed
    // over.
    if (p.flavor != kPclIndicData && p.flavor != kPclMultipartIndicData) continue;
    if (!columns) return failureParcel(3939, "The request carries no description of its bound values.");
    std::optional<std::vector<Field>> fields = decodeRecord(*columns, p.data);
    if (!fields) {
      // Parameter sets are numbered from 1, so the first mismatch in a batch of three reports set
      // 1.
      return failureParcel(3940, "Parameter set " + std::to_string(rows.size() + 1) +
                                     " does not match the description of the bound values.");
    }
    rows.push_back(std::move(*fields));
  }
  // A description followed by no data parcels still succeeds with zero rows; a request with no
  // description at all fails.
  if (!columns) return failureParcel(3939, "The request carries no description of its bound values.");
  Bytes out = statementSuccess(1, static_cast<uint32_t>(rows.size()), 1);
  append(out, prepInfo(*columns));
  for (const std::vector<Field>& row : rows) append(out, record(*columns, row));
  append(out, endStatement());
  append(out, endRequest());
  return out;
}

}  // namespace

// Only the fixed requests are scripted here. The echo's answer depends on each request, so
// answerHostScenario builds it.
std::shared_ptr<RequestScripts> hostScenarioScripts() {
  auto scripts = std::make_shared<RequestScripts>();
  scripts->add(kScenarioEveryType, {everyType()});
  scripts->add(kScenarioFail, {failureParcel(3807, "Object 'missing' does not exist.")});
  return scripts;
}

Bytes answerHostScenario(RequestScripts& scripts, const ReceivedMessage& clearRequest) {
  // Only Start requests are searched for the echo. The whole parcel data must equal the echo text
  // byte for byte, with no terminator.
  if (clearRequest.header.kind == kStart) {
    auto parcels = splitParcels(clearRequest.body());
    if (parcels) {
      for (const Parcel& p : *parcels) {
        if ((p.flavor == kPclIndicReq || p.flavor == kPclRequest) &&
            std::string(p.data.begin(), p.data.end()) == kScenarioEcho) {
          MessageHeader header;
          header.messageClass = kClassResponse;
          header.kind = clearRequest.header.kind;
          header.sessionNumber = clearRequest.header.sessionNumber;
          header.requestNumber = clearRequest.header.requestNumber;
          // The session and request numbers are copied so the client can match the reply.
          // echoParcels gets every parcel of the message, including those before the request
          // parcel.
          return buildMessage(header, echoParcels(*parcels));
        }
      }
    }
  }
  // Every other request goes to the scripts, and so does a Start body that does not split into
  // parcels.
  return scripts.answer(clearRequest);
}

}  // namespace zbpeer
