/*
 * Tests cover the sqldriver layer: driver registration by name, the connection pool, and the query
 * path through argument checks to row iteration. A fake driver increments shared counters when it
 * opens or closes a connection and when it checks an argument. Each query it runs yields a single
 * row holding the int64 7. The driver is registered once for the suite, and the counters are reset
 * before each test. Further tests show that Value stores objects of any size, reuses a held object
 * of the same type on assign, and gives different kinds to types that are merely close.
 */
#include "platform/sqldriver.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace zembrica::sqldriver {
namespace {

// A driver whose connections count what happens to them and return one row per query.
struct Counts {
    // Incremented by each CountingConn constructor, so it counts every connection the pool
    // actually opens.
    int opened = 0;
    // Incremented by CountingConn::Close.
    int closed = 0;
    // Incremented by CheckNamedValue, once per argument it is asked to check.
    int checked = 0;
};

class CountingRows final : public Rows {
public:
    std::vector<std::string> Columns() override { return {"a"}; }
    // Yields one row holding the int64 7, then reports that no rows remain.
    Result<bool> Next(std::vector<Value>& dest) override {
        if (m_sent) return false;
        m_sent = true;
        dest = {Value(int64_t{7})};
        return true;
    }
    Error Close() override { return Error(); }

private:
    bool m_sent = false;
};

class CountingConn final : public Conn {
public:
    explicit CountingConn(Counts& counts) : m_counts(counts) { ++m_counts.opened; }
    // Preparing always fails; the tests only query directly.
    Result<std::unique_ptr<Stmt>> PrepareContext(const Context&, std::string_view) override {
        return Error::fromText("no statements");
    }
    Result<std::unique_ptr<Rows>> QueryContext(const Context&, std::string_view, std::span<const NamedValue> args) override {
        // A double first argument gets past CheckNamedValue but is refused here, in the driver's
        // own query.
        if (!args.empty() && args[0].value.type() == typeid(double)) return Error::fromText("no doubles");
        return std::unique_ptr<Rows>(std::make_unique<CountingRows>());
    }
    Error Ping(const Context&) override { return Error(); }
    // Bool arguments are refused at the checking step, before the driver's QueryContext is
    // reached.
    Error CheckNamedValue(NamedValue& value) override {
        ++m_counts.checked;
        if (value.value.type() == typeid(bool)) return Error::fromText("bool refused");
        return Error();
    }
    Error Close() override {
        ++m_counts.closed;
        return Error();
    }

private:
    Counts& m_counts;
};

class CountingDriver final : public Driver {
public:
    explicit CountingDriver(Counts& counts) : m_counts(counts) {}
    Result<std::unique_ptr<Conn>> Open(std::string_view dataSource) override {
        // The data source "bad" makes opening fail, which surfaces only when a connection is
        // requested.
        if (dataSource == "bad") return Error::fromText("bad data source");
        return std::unique_ptr<Conn>(std::make_unique<CountingConn>(m_counts));
    }

private:
    Counts& m_counts;
};

// A global, because the driver registered once per suite holds a reference to it; SetUp assigns to
// the same object, so that reference stays valid.
Counts g_counts;

class SqlDriverTest : public ::testing::Test {
protected:
    // Registration happens once per suite, since registering a name that is already taken fails.
    static void SetUpTestSuite() { Register("counting", std::make_shared<CountingDriver>(g_counts)); }
    void SetUp() override { g_counts = {}; }
};

TEST_F(SqlDriverTest, RegistrationByName) {
    EXPECT_TRUE(lookupDriver("counting"));
    // A non-empty result here means the name was already taken.
    EXPECT_TRUE(Register("counting", std::make_shared<CountingDriver>(g_counts)));  // taken
    Result<std::shared_ptr<Pool>> unknown = Pool::Open("nobody", "");
    ASSERT_FALSE(unknown.ok());
    // A name no driver was registered under fails when the pool opens, with this exact text.
    EXPECT_EQ(unknown.error().text(), "sql: unknown driver \"nobody\" (forgotten import?)");
}

TEST_F(SqlDriverTest, PoolReusesReturnedConnectionsAndClosesThemAtTheEnd) {
    std::shared_ptr<Pool> pool = Pool::Open("counting", "dsn").value();
    // Opening the pool makes no connection; connections are made when one is first requested.
    EXPECT_EQ(g_counts.opened, 0);  // opening the pool connects nothing
    auto first = pool->Conn(Context::background());
    ASSERT_TRUE(first.ok());
    // Closing hands the connection back to the pool; a second Close reports an error because it
    // was already returned.
    EXPECT_FALSE(first.value()->Close());
    EXPECT_TRUE(first.value()->Close());  // already handed back
    // The returned connection is reused, so opened stays at 1.
    auto second = pool->Conn(Context::background());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(g_counts.opened, 1);
    // The second connection is still held, so the pool has to open a new one.
    auto third = pool->Conn(Context::background());
    EXPECT_EQ(g_counts.opened, 2);
    EXPECT_FALSE(third.value()->Close());
    // Closing the pool closes only the idle connection; the one still held stays open.
    EXPECT_FALSE(pool->Close());
    EXPECT_EQ(g_counts.closed, 1);  // the idle one
    // A connection handed back after the pool has closed is closed rather than kept.
    EXPECT_FALSE(second.value()->Close());
    EXPECT_EQ(g_counts.closed, 2);  // handed back after the pool closed
    EXPECT_FALSE(pool->Conn(Context::background()).ok());
}

TEST_F(SqlDriverTest, OpenErrorsAndCancelledContexts) {
    // Opening succeeds even with the bad data source, because no connection is made yet.
    std::shared_ptr<Pool> pool = Pool::Open("counting", "bad").value();
    auto failed = pool->Conn(Context::background());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "bad data source");
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    // An already-cancelled context makes the request fail with the context's error text.
    EXPECT_EQ(pool->Conn(ctx).error().text(), "context canceled");
}

TEST_F(SqlDriverTest, QueryChecksArgumentsAndIteratesRows) {
    std::shared_ptr<Pool> pool = Pool::Open("counting", "dsn").value();
    auto conn = std::move(pool->Conn(Context::background()).value());
    // The bool is refused by CheckNamedValue, so the driver's QueryContext never sees it.
    auto refused = conn->QueryContext(Context::background(), "q", {{1, Value(true)}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "bool refused");
    // The double passes the check and is then refused by the driver, so both calls count as
    // checked: two in all.
    auto failed = conn->QueryContext(Context::background(), "q", {{1, Value(1.5)}});
    EXPECT_EQ(failed.error().text(), "no doubles");
    EXPECT_EQ(g_counts.checked, 2);

    auto rows = conn->QueryContext(Context::background(), "q", {{1, Value(std::string("x"))}});
    ASSERT_TRUE(rows.ok());
    QueryRows& r = *rows.value();
    EXPECT_EQ(r.Columns(), std::vector<std::string>{"a"});
    // Column types carry the names the driver reported from Columns.
    EXPECT_EQ(r.ColumnTypes().front().name, "a");
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(sqldriver::any_cast<int64_t>(r.Row().front()), 7);
    EXPECT_FALSE(r.Next());
    EXPECT_FALSE(r.Err());
    EXPECT_FALSE(r.NextResultSet());
    EXPECT_FALSE(r.Close());
    // After Close, Next keeps returning false.
    EXPECT_FALSE(r.Next());
}

TEST(SqlDriverTypeNameTest, ReadableNames) {
    // An empty Value is named "<nil>", and int64 is named "long".
    EXPECT_EQ(typeName(Value()), "<nil>");
    EXPECT_EQ(typeName(Value(int64_t{1})), "long");
}

}  // namespace
}  // namespace zembrica::sqldriver

namespace zembrica::sqldriver {
namespace {

// Small values live inside the Value and large ones on the heap; copies and moves keep the held
// object and its type either way.
TEST(SqlDriverValue, HoldsSmallAndLargeValues) {
    // At 200 bytes this type is meant to be too large to be held inside the Value.
    struct Large {
        std::array<char, 200> bytes{};
    };
    Value none;
    EXPECT_FALSE(none.has_value());
    Value text = std::string(100, 'x');
    Value number = int64_t{7};
    Large large;
    large.bytes[199] = 'z';
    Value big = large;
    Value copies[] = {text, number, big};
    // Moving from a Value leaves the source empty.
    Value moved = std::move(copies[2]);
    EXPECT_FALSE(copies[2].has_value());
    EXPECT_EQ(*any_cast<std::string>(&copies[0]), std::string(100, 'x'));
    EXPECT_EQ(any_cast<int64_t>(copies[1]), 7);
    EXPECT_EQ(any_cast<Large>(&moved)->bytes[199], 'z');
    // The pointer form of any_cast returns nullptr when the held type differs.
    EXPECT_EQ(any_cast<double>(&number), nullptr);
    EXPECT_EQ(number.type(), typeid(int64_t));
    number = std::string("now a text");
    EXPECT_EQ(any_cast<std::string>(number), "now a text");
}

// assign writes into the held object when it is of the same type (the object stays where it is)
// and replaces it otherwise, inline and heap types alike.
TEST(SqlDriverValue, AssignReusesAHeldObjectOfTheSameType) {
    struct Large {
        std::array<char, 200> bytes{};
    };
    Value value = std::string(40, 'a');
    // The address of the held string is kept so the test can see whether assign moves the object.
    const std::string* held = any_cast<std::string>(&value);
    value.assign(std::string("b"));
    // Same type: the string keeps its address and only its contents change.
    EXPECT_EQ(any_cast<std::string>(&value), held);
    EXPECT_EQ(*held, "b");
    // A different type replaces the held object, so it is no longer found as a string.
    value.assign(int32_t{3});
    EXPECT_EQ(any_cast<std::string>(&value), nullptr);
    EXPECT_EQ(any_cast<int32_t>(value), 3);
    Large large;
    large.bytes[0] = 'x';
    value.assign(large);
    const Large* heapHeld = any_cast<Large>(&value);
    large.bytes[0] = 'y';
    value.assign(large);
    // The large type is reused in place as well: same address, with the new byte written through.
    EXPECT_EQ(any_cast<Large>(&value), heapHeld);
    EXPECT_EQ(heapHeld->bytes[0], 'y');
    value.assign(std::string("c"));
    EXPECT_EQ(any_cast<std::string>(value), "c");
}

}  // namespace
}  // namespace zembrica::sqldriver

namespace kinds_a {
// Two structs with the same name in different namespaces; they must still get different kinds.
struct Same {};
}  // namespace kinds_a
namespace kinds_b {
struct Same {};
}  // namespace kinds_b

namespace zembrica::sqldriver {
namespace {

// A value's kind names its type: types that differ only in sign, width, element type or
// namespace get different kinds, and a value of one type is never taken for another.
TEST(SqlDriverValue, KindsTellCloseTypesApart) {
    EXPECT_EQ(Value().kind(), Value::kNoKind);
    // Close pairs: int8, uint8 and char; byte and char vectors; the two Same structs.
    const Value values[] = {Value(int8_t{1}),       Value(uint8_t{1}),           Value(char{1}),
                            Value(int32_t{1}),      Value(int64_t{1}),           Value(double{1}),
                            Value(std::string("")), Value(std::vector<uint8_t>{}), Value(std::vector<char>{}),
                            Value(kinds_a::Same{}), Value(kinds_b::Same{})};
    for (size_t i = 0; i < std::size(values); ++i) {
        EXPECT_NE(values[i].kind(), Value::kNoKind) << i;
        // Every pair of values must have distinct kinds.
        for (size_t j = i + 1; j < std::size(values); ++j) EXPECT_NE(values[i].kind(), values[j].kind()) << i << " " << j;
    }
    EXPECT_EQ(values[0].kind(), kindOf<int8_t>());
    EXPECT_EQ(values[9].kind(), kindOf<kinds_a::Same>());
    // A value of kinds_a::Same is never handed out as kinds_b::Same.
    EXPECT_EQ(values[9].get_if<kinds_b::Same>(), nullptr);
    EXPECT_NE(values[9].get_if<kinds_a::Same>(), nullptr);
    // uint8_t is never taken for char, although both are one byte wide.
    EXPECT_EQ(values[1].get_if<char>(), nullptr);
}

}  // namespace
}  // namespace zembrica::sqldriver
