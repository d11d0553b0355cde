// Batches and CSV import end to end: the framework runs the requests on a logged-on session
// against the test gateway, and the test decodes the data parcels the gateway received with the
// gateway's own parcel walk.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zembricasql/rows/rows_fixture.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;
using zbpeer::Bytes;

constexpr const char* kInsert = "insert into t values(?)";
// A data parcel of a session that sends large objects in parts, each followed by its end.
constexpr uint16_t kPclMultipartIndicData = 142;

// The data parcels of each Start message whose request text is text.
std::vector<std::vector<Bytes>> dataParcelsOf(const std::vector<zbpeer::ReceivedMessage>& starts,
                                              const std::string& text) {
    std::vector<std::vector<Bytes>> out;
    for (const zbpeer::ReceivedMessage& m : starts) {
        auto parcels = zbpeer::splitParcels(m.body());
        if (!parcels) continue;
        std::string request;
        std::vector<Bytes> data;
        for (const zbpeer::Parcel& p : *parcels) {
            if (p.flavor == zbpeer::kPclIndicReq) request.assign(p.data.begin(), p.data.end());
            if (p.flavor == zbpeer::kPclIndicData || p.flavor == kPclMultipartIndicData) data.emplace_back(p.data.begin(), p.data.end());
        }
        if (request == text) out.push_back(std::move(data));
    }
    return out;
}

// A BIGINT data parcel: one indicator byte, then the value big-endian.
int64_t bigintOf(const Bytes& parcel) {
    EXPECT_EQ(parcel.size(), 9u);
    if (parcel.size() != 9) return -1;
    uint64_t v = 0;
    for (size_t i = 1; i < 9; ++i) v = v << 8 | parcel[i];
    return static_cast<int64_t>(v);
}

// A statement error of one statement of a batch (flavor 192).
Bytes statementError(uint16_t statement, uint16_t code, const std::string& text) {
    Bytes body;
    zbpeer::put16(body, statement);
    zbpeer::put16(body, 0);
    zbpeer::put16(body, code);
    zbpeer::put16(body, static_cast<uint16_t>(text.size()));
    body.insert(body.end(), text.begin(), text.end());
    return zbpeer::buildParcel(zbpeer::kPclStatementError, body);
}

std::vector<sqldriver::NamedValue> batchOf(size_t rows) {
    sqldriver::Batch batch;
    batch.rows.reserve(rows);
    for (size_t i = 0; i < rows; ++i) batch.rows.push_back({sqldriver::Value(static_cast<int64_t>(i))});
    return {{1, sqldriver::Value(std::move(batch))}};
}

class BatchEndToEnd : public RowsSession {
protected:
    std::vector<std::string> errorList(const std::string& text) {
        auto rows = query("{fn zembrica_nativesql}{fn zembrica_get_errors}" + text);
        if (!rows || !rows->Next()) return {};
        std::string joined = sqldriver::any_cast<std::string>(rows->Row()[0]);
        std::vector<std::string> lines;
        for (size_t at = 0; (at = joined.find("Batch request failed to execute", at)) != std::string::npos; ++at) {
            lines.push_back(joined.substr(at, joined.find('\n', at) - at));
        }
        return lines;
    }
};

TEST_F(BatchEndToEnd, FortyThousandRowsGoInThreeSegments) {
    open();
    auto rows = query(kInsert, batchOf(40000));
    ASSERT_TRUE(rows);
    const auto segments = dataParcelsOf(requests(zbpeer::kStart), kInsert);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].size(), 16383u);
    EXPECT_EQ(segments[1].size(), 16383u);
    EXPECT_EQ(segments[2].size(), 7234u);
    // Every row arrives once and in order.
    int64_t expected = 0;
    for (const auto& segment : segments) {
        for (const Bytes& parcel : segment) ASSERT_EQ(bigintOf(parcel), expected++);
    }
    EXPECT_TRUE(errorList(kInsert).empty());
}

// Segment 2 of 3 fails with statement 1 of the segment: in ANSI mode segment 3 is still sent
// and only the rows of segment 2 are reported; in ZEMB mode without auto-commit the explicit
// transaction is gone, so nothing more is sent and every row is reported.
struct FailedSegmentCase {
    const char* name;
    const char* tmode;
    bool autoCommit;
    size_t segmentsSent;
    std::string error;
    size_t listed;
    std::string firstListed;
};

class FailedSecondSegment : public BatchEndToEnd, public ::testing::WithParamInterface<FailedSegmentCase> {};

TEST_P(FailedSecondSegment, ReportsTheRowsItMustResubmit) {
    const FailedSegmentCase& c = GetParam();
    scripts->addOccurrence(kInsert, 2, zbpeer::failureParcel(2801, "Duplicate unique prime key error in t."));
    open(std::string(R"(,"tmode":")") + c.tmode + "\"");
    session().m_bAutoCommit = c.autoCommit;
    const Error err = conn->QueryContext(Context::background(), kInsert, batchOf(40000)).error();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text().substr(0, 600);
    EXPECT_EQ(dataParcelsOf(requests(zbpeer::kStart), kInsert).size(), c.segmentsSent);
    const std::vector<std::string> listed = errorList(kInsert);
    ASSERT_EQ(listed.size(), c.listed);
    EXPECT_NE(listed.front().find(c.firstListed), std::string::npos) << listed.front();
}

INSTANTIATE_TEST_SUITE_P(
    Batch, FailedSecondSegment,
    ::testing::Values(
        FailedSegmentCase{
            "ANSI", "ANSI", true, 3,
            "[Error 528] A failure occurred while executing parameter sets 16384 through 32766 of a batch request. "
            "Details of the failure can be found in the error string that is accessible using the escape functions "
            "{fn zembrica_nativesql}{fn zembrica_get_errors}.",
            16383,
            "Batch request failed to execute 16383 of 40000 batched statements. Batched statement 16384 failed to "
            "execute because of Zembrica Database error 2801, Duplicate unique prime key error in t."},
        FailedSegmentCase{
            "ZEMB_without_auto_commit", "ZEMB", false, 2,
            "[Error 528] A failure occurred while executing parameter sets 1 through 40000 of a batch request.  "
            "Details of the failure can be found in the error string that is accessible using the escape functions "
            "{fn zembrica_nativesql}{fn zembrica_get_errors}.",
            40000,
            "Batch request failed to execute 40000 of 40000 batched statements. Batched statement 1 failed to "
            "execute because of Zembrica SQL Driver error 529, A failure occurred while executing a batch request. "
            "The statement 1 was not executed and should be resubmitted."}),
    [](const ::testing::TestParamInfo<FailedSegmentCase>& info) { return std::string(info.param.name); });

TEST_F(BatchEndToEnd, StatementErrorsAreReadBackThroughTheErrorList) {
    Bytes reply = zbpeer::statementSuccess(1, 2, 0);
    zbpeer::append(reply, statementError(2, 2802, "Duplicate row error in t."));
    zbpeer::append(reply, zbpeer::endStatement());
    zbpeer::append(reply, zbpeer::endRequest());
    scripts->add(kInsert, {reply});
    open();
    auto rows = query(kInsert, batchOf(3));
    ASSERT_TRUE(rows);
    const std::vector<std::string> listed = errorList(kInsert);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0],
              "Batch request failed to execute 1 of 3 batched statements. Batched statement 2 failed to execute "
              "because of Zembrica Database error 2802, Duplicate row error in t.");
}

// Row numbers past 65535: statement 10 of segment 5 (rows 65533 to 81915) is row 65542 of the
// batch, which a 16-bit count would report as row 6.
TEST_F(BatchEndToEnd, StatementErrorsPast65535NameTheirRow) {
    Bytes reply = zbpeer::statementSuccess(1, 16382, 0);
    zbpeer::append(reply, statementError(10, 2802, "Duplicate row error in t."));
    zbpeer::append(reply, zbpeer::endStatement());
    zbpeer::append(reply, zbpeer::endRequest());
    scripts->addOccurrence(kInsert, 5, reply);
    open();
    auto rows = query(kInsert, batchOf(70000));
    ASSERT_TRUE(rows);
    EXPECT_EQ(dataParcelsOf(requests(zbpeer::kStart), kInsert).size(), 5u);
    const std::vector<std::string> listed = errorList(kInsert);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].find("Batched statement 65542 failed"), std::string::npos) << listed[0];
}

// A CSV file in the temporary directory, removed when the test ends.
struct TempCsvFile {
    explicit TempCsvFile(const std::string& contents)
        : path((std::filesystem::temp_directory_path() /
                ("batch_e2e_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".csv"))
                   .string()) {
        std::ofstream out(path, std::ios::binary);
        out << contents;
    }
    ~TempCsvFile() { std::filesystem::remove(path); }
    std::string request(const std::string& text) const { return "{fn zembrica_read_csv(" + path + ")}" + text; }
    std::string path;
};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
    return count;
}

TEST_F(BatchEndToEnd, CsvImportWithABadRecordSendsTheOthers) {
    const TempCsvFile file("a,b\n1,x\n2\n3,z\n");
    open();
    const Error err = conn->QueryContext(Context::background(), file.request("insert into t values(?,?)")).error();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("[Error 528] A failure occurred while reading rows 1 through 3 from a batch file and "
                              "one or more of these rows were not inserted."),
              std::string::npos)
        << err.text();
    const auto segments = dataParcelsOf(requests(zbpeer::kStart), "insert into t values(?,?)");
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_EQ(segments[0].size(), 2u);
    // One indicator byte, then each VARCHAR with its 2-byte length.
    EXPECT_EQ(segments[0][1], (Bytes{0, 0, 1, '3', 0, 1, 'z'}));
}

// OPTIONS byte 14 (the batch option) of each Start message whose request text is text.
std::vector<uint8_t> batchOptionsOf(const std::vector<zbpeer::ReceivedMessage>& starts, const std::string& text) {
    std::vector<uint8_t> out;
    for (const zbpeer::ReceivedMessage& m : starts) {
        auto parcels = zbpeer::splitParcels(m.body());
        if (!parcels) continue;
        std::string request;
        std::optional<uint8_t> option;
        for (const zbpeer::Parcel& p : *parcels) {
            if (p.flavor == zbpeer::kPclIndicReq) request.assign(p.data.begin(), p.data.end());
            if (p.flavor == zbpeer::kPclOptions && p.data.size() > 14) option = p.data[14];
        }
        if (request == text && option) out.push_back(*option);
    }
    return out;
}

// A CSV segment is an ordinary request of many parameter sets, not a batch request: no batch
// option, and no error list is stored for the request text. A bound batch of the same text
// sets the option. A row the database refuses fails its whole segment, which the request's
// error names.
TEST_F(BatchEndToEnd, CsvSegmentIsNotABatchRequest) {
    const std::string text = "insert into t values(?,?)";
    options.maxAvailableBytesInResponseRow = 65000;  // an OPTIONS parcel of 21 bytes
    scripts->add(text, {zbpeer::failureParcel(2802, "Duplicate row error in t.")});
    const TempCsvFile file("a,b\n1,x\n2,y\n3,z\n");
    open();
    const Error err = queryError(file.request(text));
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("[Error 528] A failure occurred while executing rows 1 through 3 of a batch request "
                              "and none of these rows were inserted."),
              std::string::npos)
        << err.text();
    EXPECT_NE(err.text().find("Duplicate row error in t."), std::string::npos) << err.text();
    EXPECT_TRUE(errorList(text).empty());
    EXPECT_EQ(batchOptionsOf(requests(zbpeer::kStart), text), (std::vector<uint8_t>{0}));

    sqldriver::Batch bound;
    bound.rows = {{sqldriver::Value(int64_t{1}), sqldriver::Value(std::string("x"))},
                  {sqldriver::Value(int64_t{2}), sqldriver::Value(std::string("y"))}};
    EXPECT_TRUE(conn->QueryContext(Context::background(), text, {{1, sqldriver::Value(std::move(bound))}}).error());
    EXPECT_EQ(batchOptionsOf(requests(zbpeer::kStart), text), (std::vector<uint8_t>{0, 'Y'}));
}

// A read error after an earlier segment's failure: error 541 carries the earlier failure as its
// cause, and the request's error reports that failure once. The read error is a record over the
// reader's 64 MiB limit (a quote that never closes) right after a full first segment, whose
// record 1 has too few fields.
TEST_F(BatchEndToEnd, CsvReadErrorReportsEarlierFailuresOnce) {
    std::string contents = "a,b\n1\n";
    for (int i = 0; i < 16383; ++i) contents += "2,y\n";
    contents += "3,\"";
    contents.append((64u << 20) + 1, 'z');
    const TempCsvFile file(contents);
    contents = std::string();
    open();
    const Error err = conn->QueryContext(Context::background(), file.request("insert into t values(?,?)")).error();
    ASSERT_TRUE(err);
    const std::string earlier = "[Error 528] A failure occurred while reading rows 1 through 16384 from a batch file";
    EXPECT_EQ(occurrences(err.text(), earlier), 1u) << err.text().substr(0, 2000);
    EXPECT_EQ(occurrences(err.text(), "wrong number of fields in record"), 1u) << err.text().substr(0, 2000);
    EXPECT_NE(err.text().find("[Error 541] Read error: record 16385 starting on line 16386 is longer than the limit"),
              std::string::npos)
        << err.text().substr(0, 2000);
    EXPECT_EQ(dataParcelsOf(requests(zbpeer::kStart), "insert into t values(?,?)").size(), 1u);
}

TEST_F(BatchEndToEnd, LongValuesTravelAsTokensAndAreReleased) {
    open();
    const std::string text = "insert into t values(?,?)";
    auto rows = query(text, {{1, sqldriver::Value(std::string(32001, 'x'))}, {2, sqldriver::Value(std::string(32000, 'y'))}});
    ASSERT_TRUE(rows);
    const auto segments = dataParcelsOf(requests(zbpeer::kStart), text);
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_EQ(segments[0].size(), 1u);
    // The 32001-byte text went as a token; the 32000-byte one went whole.
    EXPECT_LT(segments[0][0].size(), 32000u + 32u);
    EXPECT_GT(segments[0][0].size(), 32000u);
    // The database never asked for it: the request's end took it back.
    std::lock_guard<std::mutex> lock(session().m_mutexDeferredLobs);
    EXPECT_TRUE(session().m_mapDeferredLobs.empty());
}

}  // namespace
}  // namespace zembrica
