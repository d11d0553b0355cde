// The tagged byte formats of the exported interface: the decoder of the host's bind-value
// buffer and the encoders of row and column-metadata buffers (the go form, and the jsgo form
// that writes 64-bit integers as decimal text).
//
// The decoder reads through one bounds-checked reader and refuses any buffer that ends before
// a tag, a payload or the ending Z, naming row, column and byte offset; it never reads past the
// end whatever a length says. Byte arrays share the decoder's buffer; texts are copies.
// Encoding cannot fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/sqldriver.h"
#include "zembricasql/values/ZembricaValue.h"

namespace zembrica {
class ZembricaRows;
}

namespace zembrica::capi {

// One decoded bind value: NULL, I, L, D, B (bytes), S (text), or a typed value (M, U to Y).
using BindValue = std::variant<std::monostate, int32_t, int64_t, double, ValueBytes, std::string, ZembricaValue>;
using BindRow = std::vector<BindValue>;

// Decodes a bind-value buffer (DEBUG lines per value when uLog has bit 2).
Result<std::vector<BindRow>> deserializeBindValues(const std::shared_ptr<const std::vector<uint8_t>>& buffer,
                                                   uint64_t uLog);

// The text of a bind value for log lines.
std::string bindValueText(const BindValue& value);

// The framework value a bind value is handed to the driver as. The one place that knows which
// host kinds the driver's binding accepts.
sqldriver::Value toFrameworkValue(BindValue value);

// The arguments of the query: none, the values of the one row, or one batch argument.
std::vector<sqldriver::NamedValue> frameworkArguments(std::vector<BindRow> rows);

enum class Form { Go, Js };

// The row buffer of the values of a fetched row, encoded into storage the calling thread
// reuses: valid until the thread encodes its next row.
std::span<const uint8_t> serializeRowOfThread(const std::vector<sqldriver::Value>& row, Form form, uint64_t uLog);
// The row buffer of the next record of rows whose fieldsReadable() is true, written straight
// from the record's fields into the same storage: the bytes serializeRowOfThread writes for the
// typed values Next would give, without those values. False at the end of the result set.
Result<bool> readRowOfThread(ZembricaRows& rows, Form form, std::span<const uint8_t>& out);
// The same row buffer appended to out.
void serializeRow(std::vector<uint8_t>& out, const std::vector<sqldriver::Value>& row, Form form, uint64_t uLog);

// What the metadata buffer says of one column.
struct ColumnDescription {
    std::string name;
    std::string databaseTypeName;
    int64_t length = 0;
    std::optional<std::pair<int64_t, int64_t>> precisionScale;
    bool nullable = false;
    std::string scanType;
};

void serializeColumnMetadata(std::vector<uint8_t>& out, const std::vector<ColumnDescription>& columns, Form form);

// The one-letter type code of a column from its scan type and database type name.
char typeCode(std::string_view scanType, std::string_view databaseTypeName);

// The host kind of a database type name (a scan-type name of the rows object).
std::string_view HostTypeFromDatabaseTypeName(std::string_view databaseTypeName);

}  // namespace zembrica::capi
