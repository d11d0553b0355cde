// Readers over inline text for the CSV tests: the bytes come from memory, handed out in pieces
// of a chosen size so that records cross the reader's buffer boundaries.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zembricasql/csv/FileImporterCSV.h"

namespace zembrica::testing {

class textSource : public byteSource {
public:
    explicit textSource(std::string text, size_t piece = SIZE_MAX) : m_text(std::move(text)), m_piece(piece) {}

    Result<size_t> read(std::span<uint8_t> out) override {
        const size_t n = std::min({out.size(), m_text.size() - m_at, m_piece});
        std::memcpy(out.data(), m_text.data() + m_at, n);
        m_at += n;
        return n;
    }

private:
    std::string m_text;
    size_t m_piece;
    size_t m_at = 0;
};

inline std::unique_ptr<fileImporterCSV> readerOf(std::string text, std::string_view separator = ",",
                                                 std::string_view quote = "\"", fileImportLimits limits = {},
                                                 size_t piece = SIZE_MAX) {
    return std::make_unique<fileImporterCSV>(std::make_unique<textSource>(std::move(text), piece), nullptr, "test.csv",
                                             separator, quote, limits);
}

// A row as "a|~|b": fields joined by '|', a NULL as '~'.
inline std::string rowText(std::span<const ZembricaValue> row) {
    std::string out;
    for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += '|';
        out += row[i].Valid() ? std::string(row[i].byteArray().text()) : std::string("~");
    }
    return out;
}

inline std::vector<std::string> rowsText(const ValueRows& rows) {
    std::vector<std::string> out;
    for (size_t r = 0; r < rows.rowCount(); ++r) out.push_back(rowText(rows.row(r)));
    return out;
}

// The same for rows in compact form.
inline std::vector<std::string> rowsText(const compactRows& rows) {
    std::vector<std::string> out;
    for (size_t r = 0; r < rows.rowCount(); ++r) {
        std::string row;
        for (size_t c = 0; c < rows.columnCount(); ++c) {
            if (c > 0) row += '|';
            row += rows.isNull(r, c) ? std::string("~") : std::string(rows.text(r, c));
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace zembrica::testing
