#include "zembricasql/values/value_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrica {
namespace {

ValueRows textRows(size_t columns, std::vector<std::string> texts) {
    ValueRows rows(columns);
    for (const std::string& text : texts) {
        rows.pushValue(NewZembricaValueVarchar(text));
        if (rows.pendingValues() == columns) rows.commitRow();
    }
    return rows;
}

std::string textAt(const ValueRows& rows, size_t r, size_t c) { return std::string(rows.at(r, c).byteArray().text()); }

// Rows forgotten by recycle() are built again over the values they leave: what the new rows
// hold, count and hand on is only what was built since.
TEST(ValueRows, RecycledRowsHoldOnlyTheNewValues) {
    ValueRows rows = textRows(2, {"a", "b", std::string(40, 'c'), "d", "e", "f"});
    rows.recycle(1);
    EXPECT_EQ(rows.rowCount(), 0u);
    EXPECT_EQ(rows.valueCount(), 0u);

    ZembricaValue& built = rows.emplaceValue();
    EXPECT_FALSE(built.Valid());
    EXPECT_EQ(built.CookedDataType(), 0);
    EXPECT_EQ(built.ByteCount(), 0u);
    built = NewZembricaValueInteger(5);
    rows.commitRow();
    rows.pushValue(NewZembricaValueVarchar("x"));
    rows.commitRow();
    rows.pushValue(NewZembricaValueVarchar("pending"));
    EXPECT_EQ(rows.rowCount(), 2u);
    EXPECT_EQ(rows.pendingValues(), 1u);
    EXPECT_EQ(rows.valueCount(), 3u);
    EXPECT_EQ(textAt(rows, 1, 0), "x");

    std::vector<ZembricaValue> pending;
    rows.takePending(pending);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].byteArray().text(), "pending");
    EXPECT_EQ(rows.valueCount(), 2u);

    // Whole rows appended after a recycle follow the rows built, not the values left behind.
    std::vector<ZembricaValue> row{NewZembricaValueVarchar("y")};
    rows.moveRow(row);
    ASSERT_EQ(rows.rowCount(), 3u);
    EXPECT_EQ(textAt(rows, 2, 0), "y");
    const ValueRows copy = rows.slice(1, 3);
    ASSERT_EQ(copy.rowCount(), 2u);
    EXPECT_EQ(copy.valueCount(), 2u);
    EXPECT_EQ(textAt(copy, 0, 0), "x");
    rows.eraseFirstRow();
    EXPECT_EQ(rows.rowCount(), 2u);
    EXPECT_EQ(textAt(rows, 0, 0), "x");
}

TEST(ValueRows, MovedFromRowsAreEmpty) {
    ValueRows rows = textRows(2, {"a", "b", "c", "d"});
    ValueRows taken = std::move(rows);
    EXPECT_EQ(taken.rowCount(), 2u);
    EXPECT_EQ(rows.rowCount(), 0u);  // NOLINT(bugprone-use-after-move): the state a move leaves
    EXPECT_EQ(rows.valueCount(), 0u);
    rows.pushValue(NewZembricaValueVarchar("e"));
    rows.commitRow();
    EXPECT_EQ(rows.columnCount(), 1u);
    EXPECT_EQ(textAt(rows, 0, 0), "e");
}

}  // namespace
}  // namespace zembrica
