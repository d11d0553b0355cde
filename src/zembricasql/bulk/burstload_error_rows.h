// Readers of the rows of the BurstLoad error tables. A value read back is a typed value or a
// plain host value, depending on the session's parameters; both are taken, of any length, and
// a value of the wrong kind or width is an error instead of a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sqldriver.h"
#include "zembricasql/errors/errors.h"

namespace zembrica {

// A count or an error code: a typed integer of any width, or a plain signed integer.
std::optional<int64_t> errorTableInteger(const sqldriver::Value& value);

// A row key: the 4 bytes of a BYTE(4) value, big-endian.
std::optional<uint32_t> errorTableRowKey(const sqldriver::Value& value);

// A text: a typed value's text form or a plain value's; NULL is the empty text.
std::string errorTableText(const sqldriver::Value& value);

// One row of error table 1 as the manager reads it.
struct errorTable1Row {
    int64_t errorCode = 0;
    std::string fieldName;  // without its "F_", as a delimited identifier
    uint32_t rowNumber = 0;
};
// The three columns ErrorCode, ErrorFieldName and RowNumber; an error for a row that does not
// hold them.
Result<errorTable1Row> readErrorTable1Row(std::span<const sqldriver::Value> values);

// The data text of one row of error table 2: per column a line end (none right after a byte
// dump, which ends with one), then "NAME: byte array length=N bytes, dump length=M bytes\n"
// and a hex dump of at most 64000 bytes for bytes, or "NAME=TEXT" with at most 64000 bytes
// of the text and a note of the full length when it was cut.
std::string errorTable2DataText(std::span<const std::string> names, std::span<const sqldriver::Value> values);

// The canonical hex dump: per 16 bytes the offset, the bytes in hex in two groups of eight,
// and the printable characters between bars; every line ends with a line end.
std::string canonicalHexDump(std::span<const uint8_t> bytes);

}  // namespace zembrica
