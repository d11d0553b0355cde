// Rows of typed values that all have the same number of columns, kept in one array in row
// order: the rows of a CSV import segment and of a validated batch. One array instead of a
// list per row keeps the reading of many small rows free of per-row allocations.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "zembricasql/values/ZembricaValue.h"

namespace zembrica {

class ValueRows {
public:
    ValueRows() = default;
    explicit ValueRows(size_t columns) : m_nColumns(columns) {}
    // rows x columns absent values of type 0, to be filled in place.
    ValueRows(size_t columns, size_t rows)
        : m_nColumns(columns), m_nRows(rows), m_nValues(columns * rows), m_values(columns * rows) {}
    ValueRows(const ValueRows&) = default;
    ValueRows& operator=(const ValueRows&) = default;
    // A moved-from object is left with no rows.
    ValueRows(ValueRows&& other) noexcept
        : m_nColumns(std::exchange(other.m_nColumns, 0)),
          m_nRows(std::exchange(other.m_nRows, 0)),
          m_nValues(std::exchange(other.m_nValues, 0)),
          m_values(std::move(other.m_values)) {
        other.m_values.clear();
    }
    ValueRows& operator=(ValueRows&& other) noexcept {
        if (this != &other) {
            m_nColumns = std::exchange(other.m_nColumns, 0);
            m_nRows = std::exchange(other.m_nRows, 0);
            m_nValues = std::exchange(other.m_nValues, 0);
            m_values = std::move(other.m_values);
            other.m_values.clear();
        }
        return *this;
    }

    size_t columnCount() const { return m_nColumns; }
    size_t rowCount() const { return m_nRows; }
    bool empty() const { return m_nRows == 0; }

    std::span<ZembricaValue> row(size_t r) { return {m_values.data() + r * m_nColumns, m_nColumns}; }
    std::span<const ZembricaValue> row(size_t r) const { return {m_values.data() + r * m_nColumns, m_nColumns}; }
    ZembricaValue& at(size_t r, size_t c) { return m_values[r * m_nColumns + c]; }
    const ZembricaValue& at(size_t r, size_t c) const { return m_values[r * m_nColumns + c]; }

    // Appends a row; it must have columnCount() values (the first row of rows made without a
    // column count sets it).
    void appendRow(std::span<const ZembricaValue> values) {
        if (m_nRows == 0 && m_nColumns == 0) m_nColumns = values.size();
        dropSpare();
        m_values.insert(m_values.end(), values.begin(), values.end());
        m_nValues = m_values.size();
        ++m_nRows;
    }
    // The same, moving the values out of the caller's row.
    void moveRow(std::span<ZembricaValue> values) {
        if (m_nRows == 0 && m_nColumns == 0) m_nColumns = values.size();
        dropSpare();
        m_values.insert(m_values.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
        m_nValues = m_values.size();
        ++m_nRows;
    }

    // Building rows value by value: pushValue, then commitRow to close the row (the first row
    // sets the column count), or dropPending to forget the values pushed since the last row.
    void pushValue(ZembricaValue&& value) {
        if (m_nValues < m_values.size()) {
            m_values[m_nValues] = std::move(value);
        } else {
            m_values.push_back(std::move(value));
        }
        ++m_nValues;
    }
    // Appends an absent value of type 0 and returns it, to be filled in place. A value kept
    // by recycle() is overwritten in place.
    ZembricaValue& emplaceValue() {
        ZembricaValue& value = valueToSet();
        value.setAbsent(0, 0, 0);
        return value;
    }
    // The same for a caller that sets the whole value (an assignment, setPresent or
    // setAbsent): a value kept by recycle() is handed back as it is.
    ZembricaValue& valueToSet() {
        if (m_nValues < m_values.size()) return m_values[m_nValues++];
        ++m_nValues;
        return m_values.emplace_back();
    }
    size_t pendingValues() const { return m_nValues - m_nRows * m_nColumns; }
    void commitRow() {
        if (m_nRows == 0 && m_nColumns == 0) m_nColumns = pendingValues();
        ++m_nRows;
    }
    void dropPending() {
        m_nValues = m_nRows * m_nColumns;
        dropSpare();
    }
    // Moves the pending values to out (replacing its contents) and forgets them here.
    void takePending(std::vector<ZembricaValue>& out) {
        const auto first = m_values.begin() + static_cast<std::ptrdiff_t>(m_nRows * m_nColumns);
        out.assign(std::make_move_iterator(first),
                   std::make_move_iterator(m_values.begin() + static_cast<std::ptrdiff_t>(m_nValues)));
        dropPending();
    }
    void reserveValues(size_t values) { m_values.reserve(values); }
    size_t valueCount() const { return m_nValues; }

    // Removes the first row.
    void eraseFirstRow() {
        if (m_nRows == 0) return;
        dropSpare();
        m_values.erase(m_values.begin(), m_values.begin() + static_cast<std::ptrdiff_t>(m_nColumns));
        m_nValues = m_values.size();
        --m_nRows;
    }

    // Rows [first, last) as rows of their own.
    ValueRows slice(size_t first, size_t last) const {
        ValueRows out(m_nColumns);
        out.m_values.assign(m_values.begin() + static_cast<std::ptrdiff_t>(first * m_nColumns),
                            m_values.begin() + static_cast<std::ptrdiff_t>(last * m_nColumns));
        out.m_nRows = last - first;
        out.m_nValues = out.m_values.size();
        return out;
    }

    void reserveRows(size_t rows) { m_values.reserve(rows * m_nColumns); }

    // Forgets every row, for rows of `columns` values to be built again in the same memory:
    // the values stay built and the next ones overwrite them in place, so that neither a pass
    // that only releases them nor fresh memory is needed. A value not overwritten again is
    // released with the rows (or by the next call that appends whole rows).
    void recycle(size_t columns) {
        m_nColumns = columns;
        m_nRows = 0;
        m_nValues = 0;
    }

private:
    // Releases the values kept by recycle() beyond the rows and pending values.
    void dropSpare() {
        if (m_nValues < m_values.size()) {
            m_values.erase(m_values.begin() + static_cast<std::ptrdiff_t>(m_nValues), m_values.end());
        }
    }

    size_t m_nColumns = 0;
    size_t m_nRows = 0;
    size_t m_nValues = 0;  // values of the rows and pending ones; m_values may hold more
    std::vector<ZembricaValue> m_values;
};

}  // namespace zembrica
