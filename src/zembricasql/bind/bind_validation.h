// Validation of the values bound to a request: one parameter set, a batch of many sets, or
// one segment of rows read from a CSV file. Each host value becomes a typed value of a fixed
// type code and each parameter position gets its bindMetadata. Long texts and byte arrays are
// registered with the connection as deferred large objects (through the context's token
// list, which the rows object releases when the request ends) and travel as 4-byte tokens.
//
// Entry points for the rows object, one per route:
//   validateBindValues          one parameter set      -> typed values + metadata
//   validateBatchValues         a batch (many sets)    -> typed rows + metadata per column
//   validateImportedFileValues  a CSV import segment   -> metadata per column, values in place
// The first failure ends a validation and is returned as a driver error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/sqldriver.h"
#include "zembricasql/bind/bind_metadata.h"
#include "zembricasql/errors/errors.h"
#include "zembricasql/values/value_rows.h"

namespace zembrica {

inline constexpr size_t kMaxBoundParameters = 65535;

struct boundParameters {
    std::vector<ZembricaValue> values;      // one per bound value, in ordinal order
    std::vector<bindMetadata> metadata;     // one per value
};

struct boundBatch {
    ValueRows rows;                          // one row per batch row, one column per parameter
    std::vector<bindMetadata> metadata;      // one per column
};

// One parameter set: the fixed parameter types applied, every value converted, long values
// deferred, every value checked and merged into its position.
Result<boundParameters> validateBindValues(bindContext& ctx, std::span<const sqldriver::NamedValue> args);

// A batch: every row converted as a parameter set is; a column whose type changes from row to
// row is reconciled (earlier NULLs re-typed, earlier texts deferred when a later one is), then
// fixed-width values are widened to their column's final width. The rows are built in the
// memory of storage (rows of an earlier batch that a caller keeps for reuse), whose values are
// overwritten in place.
Result<boundBatch> validateBatchValues(bindContext& ctx, const sqldriver::Batch& batch, ValueRows storage = {});

// A CSV import segment (VARCHAR texts and NULL VARCHARs, at least one row): long texts
// deferred, columns reconciled as in a batch; values are replaced in place.
Result<std::vector<bindMetadata>> validateImportedFileValues(bindContext& ctx, ValueRows& segment);

// Whether the host value suits the type fixed for parameter n (from 1) by zembrica_parameter.
Error validateMappedValue(bindContext& ctx, int64_t n, uint16_t cookedType, const sqldriver::Value& host);

}  // namespace zembrica
