// The request code without a network: the parcels a request is composed of, the packing of a
// load session's rows, the metadata parsers and the refusal of replies whose lengths do not add
// up. Replies are built with the test gateway's own encoder.
#include "zembricasql/rows/ZembricaRows.h"

#include <gtest/gtest.h>

#include "peer/result_sets.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {
namespace {

using zbpeer::be;
using zbpeer::Bytes;
using zbpeer::Column;

class RowsUnit : public ::testing::Test {
protected:
    ZembricaRows& rows(bool resultSetExpected = true) {
        m_rows = std::make_unique<ZembricaRows>(zembricaStatementRecord{&con, "select 1", nullptr}, resultSetExpected);
        return *m_rows;
    }

    // Holds the parcels as the reply of the rows object and processes its first bundle.
    Error feed(ZembricaRows& r, const Bytes& parcels) {
        zbpeer::MessageHeader header;
        header.kind = zbpeer::kStart;
        const Bytes message = zbpeer::buildMessage(header, parcels);
        r.takeReply(std::vector<uint8_t>(message.begin(), message.end()));
        Result<ParcelList> list = getParcelHeadersFromMessage(con, *r.heldReply());
        if (!list.ok()) return list.error();
        return r.processResponseBundle(Error(), std::move(list.value()));
    }

    zembricaConnection con{ConParams{}};
    std::unique_ptr<ZembricaRows> m_rows;
};

TEST_F(RowsUnit, OptionsLengthFollowsTheDatabaseCapabilities) {
    struct Case {
        const char* name;
        void (*set)(config&);
        size_t length;
    } cases[] = {
        {"none", [](config&) {}, 10},
        {"dynamic result sets", [](config& c) { c.M_uSPDynamicResultSetsSupport = 1; }, 11},
        {"statement independence", [](config& c) { c.M_uStatementIndependenceSupport = 1; }, 15},
        {"arrays", [](config& c) { c.M_uArrayDataTypeSupport = 1; }, 16},
        {"fail fast", [](config& c) { c.M_uZBWMFailFastSupport = 1; }, 18},
        {"big rows", [](config& c) { c.M_uMaxAvailableBytesInResponseRow = 65000; }, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        con.m_config = config{};
        c.set(con.m_config);
        const std::vector<uint8_t> body = rows().composeOptionsParcel();
        ASSERT_EQ(body.size(), c.length);
        EXPECT_EQ(body[0], 'I');
        EXPECT_EQ(body[1], 'B');
        EXPECT_EQ(body[7], 0x26);
    }
    con.m_config = config{};
    con.m_config.M_uMultipartParcelAndLOBSupport = 1;
    con.m_config.M_uMaxAvailableBytesInResponseRow = 65000;
    const std::vector<uint8_t> lob = rows().composeOptionsParcel();
    EXPECT_EQ(lob[0], 'M');
    EXPECT_EQ(lob[2], 'I');
    EXPECT_EQ(lob[3], 'L');
    EXPECT_EQ(lob[20], 1);  // big rows: min(65000, max_message_body) > 64768
}

TEST_F(RowsUnit, ParameterDescriptions) {
    bindMetadata decimal{484, 485, 8, 18, 2, 0, 0};
    bindMetadata varchar{448, 449, 70000, 0, 0, 0, 0};
    bindMetadata dataset{420, 421, 4, 0, 0, 0, 513};
    ZembricaRows& plain = rows(false);
    Result<std::vector<uint8_t>> info = plain.composeDataInfoParcel({decimal, varchar});
    ASSERT_TRUE(info.ok());
    // DATAINFO: count, then 485 with precision and scale bytes, 449 with the byte count cut to 16 bits.
    EXPECT_EQ(info.value(), (std::vector<uint8_t>{0, 71, 0, 14, 0, 2, 0x01, 0xE5, 18, 2, 0x01, 0xC1, 0x11, 0x70}));

    con.m_config.M_uMultipartParcelAndLOBSupport = 1;
    Result<std::vector<uint8_t>> wide = rows(true).composeDataInfoParcel({decimal, varchar});
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(wide.value(), (std::vector<uint8_t>{0, 146, 0, 28, 0, 0, 0, 2, 0x01, 0xE5, 0, 0, 0, 18, 0, 0, 0, 2,
                                                  0x01, 0xC1, 0, 0, 0, 0, 0, 1, 0x11, 0x70}));

    Result<std::vector<uint8_t>> sip = rows(false).composeStatementInfoParcel({varchar, dataset});
    ASSERT_TRUE(sip.ok());
    ByteReader in(ByteView(sip.value()).subspan(4));
    EXPECT_EQ(in.readU16(), 2);   // LimitedContent
    EXPECT_EQ(in.readU16(), 8);   // ParamValue
    EXPECT_EQ(in.readU16(), 16);
    in.skip(16);
    EXPECT_EQ(in.readU16(), 5);   // StructContent with a server data type
    EXPECT_EQ(in.readU16(), 8);
    EXPECT_EQ(in.readU16(), 24);
    in.skip(22);
    EXPECT_EQ(in.readU16(), 513);
    EXPECT_EQ(in.readU16(), 4);   // EndOfList
    EXPECT_EQ(in.readU16(), 8);
    EXPECT_EQ(in.readU16(), 0);
    EXPECT_TRUE(in.ok() && in.atEnd());
}

TEST_F(RowsUnit, DataParcelNullsAndLengthPrefixes) {
    std::vector<ZembricaValue> values;
    for (int i = 0; i < 6; ++i) values.push_back(NewZembricaValueInteger(i));
    values.push_back(NewZembricaNullVarchar());
    values.push_back(NewZembricaValueVarchar("ab"));
    values.push_back(NewZembricaNullInteger());
    Result<std::vector<uint8_t>> parcel = rows(false).composeDataParcel(values);
    ASSERT_TRUE(parcel.ok());
    const std::vector<uint8_t>& p = parcel.value();
    EXPECT_EQ(p[1], 68);  // PCLINDICDATA
    EXPECT_EQ(p[4], 0x02);  // the seventh value is NULL
    EXPECT_EQ(p[5], 0x80);  // the ninth value is NULL
    // Six integers, the NULL VARCHAR's two zero bytes, "ab" with its length, four zero bytes.
    const std::vector<uint8_t> tail(p.end() - 10, p.end());
    EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0}));
    EXPECT_EQ(p.size(), 4u + 2 + 24 + 10);

    // A row longer than a short parcel header can describe gets the long header: the flavor
    // with its top bit, two zero bytes and the 32-bit total length.
    const std::string text(40000, 'x');
    Result<std::vector<uint8_t>> large =
        rows(false).composeDataParcel({{NewZembricaValueVarchar(text), NewZembricaValueVarchar(text)}});
    ASSERT_TRUE(large.ok());
    const std::vector<uint8_t>& l = large.value();
    ASSERT_EQ(l.size(), 8u + 1 + 2 * (2 + 40000));
    EXPECT_EQ((std::vector<uint8_t>(l.begin(), l.begin() + 11)),
              (std::vector<uint8_t>{0x80, 68, 0, 0, 0, 0x01, 0x38, 0x8D, 0, 0x9C, 0x40}));
    EXPECT_EQ(l.back(), 'x');

    // A value longer than its prefix can carry is refused, never cut.
    const Error tooLong = rows(false).composeDataParcel({{NewZembricaValueVarchar(std::string(70000, 'x'))}}).error();
    ASSERT_TRUE(tooLong);
    EXPECT_NE(tooLong.text().find("longer than its 2-byte length prefix"), std::string::npos) << tooLong.text();
}

// Batch segments: 16383 rows at most, counted from each segment's start, and a size cut where
// the next row's value bytes would pass the maximum message body.
TEST_F(RowsUnit, BatchSegmentsAreCutByCountAndSize) {
    struct Case {
        const char* name;
        uint32_t maxBody;
        std::vector<size_t> rowBytes;
        std::vector<size_t> cuts;
    };
    std::vector<size_t> sizeCutBeforeCountCut(40000, 0);
    std::fill_n(sizeCutBeforeCountCut.begin(), 16382, 1);
    sizeCutBeforeCountCut[16382] = 100000;
    const Case cases[] = {
        {"count", 2097000, std::vector<size_t>(40000, 3), {0, 16383, 32766, 40000}},
        {"one past the count", 2097000, std::vector<size_t>(16384, 1), {0, 16383, 16384}},
        {"exactly the count", 2097000, std::vector<size_t>(16383, 1), {0, 16383}},
        {"size", 25, {10, 10, 10, 10, 10}, {0, 2, 4, 5}},
        {"row larger than the body", 50, {100, 100, 1}, {0, 1, 2, 3}},
        {"oversized row right after a count cut", 50, [] {
             std::vector<size_t> v(16384, 0);
             v[16383] = 100;
             return v;
         }(), {0, 16383, 16384}},
        // Counting from the start of the batch would leave 16384 rows after this size cut.
        {"size cut just before a count cut", 100000, sizeCutBeforeCountCut, {0, 16382, 32765, 40000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        con.m_params.M_uMaxMessageBodySize = c.maxBody;
        ValueRows batch(1);
        for (size_t bytes : c.rowBytes) {
            const ZembricaValue value = NewZembricaValueVarchar(std::string(bytes, 'x'));
            batch.appendRow({&value, 1});
        }
        EXPECT_EQ(rows().calculateBatchSegmentSizes(batch), c.cuts);
    }
}

// In a load session the rows are packed up to the request limit; a first row that does not fit
// is an error instead of a silently dropped row.
TEST_F(RowsUnit, LoadSessionPacksRowsUpToTheRequestLimit) {
    con.m_params.M_sPartition = "burstload";
    con.m_config.M_uMaxRequestSizeInBytes = 1000;
    auto row = [](size_t textBytes) { return std::vector<ZembricaValue>{NewZembricaValueVarchar(std::string(textBytes, 'x'))}; };
    // A data parcel of 300 bytes: header 4, indicator 1, prefix 2, text 293.
    const std::vector<std::vector<ZembricaValue>> five(5, row(293));
    ZembricaRows& r = rows(false);
    EXPECT_TRUE(r.executeSQLRequest(five, true, nullptr));  // no socket: the send fails after packing
    EXPECT_EQ(con.m_nBurstLoadCurrentRow, 3);
    const std::vector<std::vector<ZembricaValue>> two(2, row(293));
    EXPECT_TRUE(rows(false).executeSQLRequest(two, true, nullptr));
    EXPECT_EQ(con.m_nBurstLoadCurrentRow, 0);
    const std::vector<std::vector<ZembricaValue>> huge(1, row(1200));
    const Error err = rows(false).executeSQLRequest(huge, true, nullptr);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("Row 1 of 1207 bytes does not fit a request of at most 1000 bytes"), std::string::npos)
        << err.text();
}

TEST_F(RowsUnit, PrepInfoThenDataInfoDescribesColumnsOnce) {
    const std::vector<Column> columns{{484, true, 0, 19, 2, "D"}, {484, false, 0, 9, 2, "E"}};
    Bytes reply = zbpeer::statementSuccess(1, 0, 1);
    zbpeer::append(reply, zbpeer::prepInfo(columns, true));
    zbpeer::append(reply, zbpeer::dataInfo(columns));
    zbpeer::append(reply, zbpeer::endStatement());
    zbpeer::append(reply, zbpeer::endRequest());
    ZembricaRows& r = rows();
    ASSERT_FALSE(feed(r, reply));
    ASSERT_EQ(r.m_aColumnMetadata.size(), 2u);
    EXPECT_EQ(r.m_asColumnNames, (std::vector<std::string>{"D", "E"}));
    EXPECT_EQ(r.m_aColumnMetadata[0].M_uByteCount, 16u);
    EXPECT_EQ(r.m_aColumnMetadata[1].M_uByteCount, 4u);
    EXPECT_TRUE(r.m_aColumnMetadata[0].M_bNullable);
    EXPECT_EQ(r.m_aColumnMetadata[0].M_uServerCharsetCode, 6);
    EXPECT_TRUE(r.m_aColumnMetadata[0].M_bCaseSensitive);
    EXPECT_EQ(cookedParcelFlavor(r.m_abyCurrentParcelHeader), flavor::PCLENDSTATEMENT);
}

TEST_F(RowsUnit, StatementInfoNamesNumbersAndParameters) {
    const std::vector<Column> columns{{604, true, 18, 0x80, 0x80, "", "Title"}, {448, true, 10, 0, 0, "N", "T"}};
    const std::vector<Column> params{{496, true, 4, 0, 0, "P"}};
    Bytes reply = zbpeer::statementSuccess(1, 0, 1);
    zbpeer::append(reply, zbpeer::statementInfo(columns, params));
    zbpeer::append(reply, zbpeer::endStatement());
    zbpeer::append(reply, zbpeer::endRequest());
    ZembricaRows& r = rows();
    ASSERT_FALSE(feed(r, reply));
    EXPECT_EQ(r.m_asColumnNames, (std::vector<std::string>{"Title", "N"}));
    ASSERT_EQ(r.m_aParamMetadata.size(), 1u);
    EXPECT_EQ(r.m_aParamMetadata[0].M_sName, "P");
    EXPECT_EQ(r.m_aColumnMetadata[0].M_uPrecision, 40);
    EXPECT_EQ(r.m_aColumnMetadata[0].M_uScale, 0);
    EXPECT_EQ(r.m_aColumnMetadata[0].M_sTypeName, "NUMBER");
    con.m_params.M_bColumnName = true;
    ZembricaRows& named = rows();
    ASSERT_FALSE(feed(named, reply));
    EXPECT_EQ(named.m_asColumnNames, (std::vector<std::string>{"", "N"}));
}

TEST_F(RowsUnit, BatchStatementErrorsByRow) {
    ZembricaRows& r = rows(false);
    r.m_bProcessingBatchRequest = true;
    Bytes reply = zbpeer::statementStatus(0, 1, 2, 1);
    zbpeer::append(reply, zbpeer::failureParcel(2801, "Duplicate unique prime key error.", zbpeer::kPclStatementError));
    Bytes third = zbpeer::failureParcel(2802, "Duplicate row error.", zbpeer::kPclStatementError);
    third[5] = 3;  // statement number 3
    zbpeer::append(reply, third);
    zbpeer::append(reply, zbpeer::endRequest());
    ASSERT_FALSE(feed(r, reply));
    ASSERT_TRUE(r.m_batchStatementErrorMap);
    EXPECT_EQ(r.m_batchStatementErrorMap->size(), 2u);
    EXPECT_EQ(r.m_batchStatementErrorMap->at(1).m_uErrorCode, 2801);
    EXPECT_EQ(r.m_batchStatementErrorMap->at(3).m_sErrorMsg, "Duplicate row error.");
}

// A row spread over a multipart record and two more multipart parcels is one record; the end
// parcel of the multipart record behind it is passed over by the next call.
TEST_F(RowsUnit, MultipartRecordIsOneRow) {
    const std::vector<Column> columns{{448, true, 100}, {496, true, 4}};
    Bytes reply = zbpeer::statementSuccess(1, 1, 1);
    zbpeer::append(reply, zbpeer::dataInfo(columns));
    zbpeer::append(reply, zbpeer::buildParcel(zbpeer::kPclMultipartRecord, Bytes{0x00, 0x00, 0x05, 'h', 'e'}));
    zbpeer::append(reply, zbpeer::buildParcel(zbpeer::kPclMultipartRecord, Bytes{'l', 'l', 'o', 0, 0}));
    zbpeer::append(reply, zbpeer::buildParcel(zbpeer::kPclMultipartRecord, Bytes{0, 42}));
    zbpeer::append(reply, zbpeer::buildParcel(zbpeer::kPclEndMultipartRecord, {}));
    zbpeer::append(reply, zbpeer::endStatement());
    zbpeer::append(reply, zbpeer::endRequest());
    ZembricaRows& r = rows();
    ASSERT_FALSE(feed(r, reply));
    std::vector<sqldriver::Value> dest;
    Result<bool> row = r.Next(dest);
    ASSERT_TRUE(row.ok() && row.value()) << row.error().text();
    EXPECT_EQ(sqldriver::any_cast<std::string>(dest[0]), "hello");
    EXPECT_EQ(sqldriver::any_cast<int32_t>(dest[1]), 42);
    row = r.Next(dest);
    ASSERT_TRUE(row.ok());
    EXPECT_FALSE(row.value());
    EXPECT_FALSE(r.HasNextResultSet());
}

// Lengths from the server are checked before use: a plain driver error, never a read past the
// end of the parcel or record.
TEST_F(RowsUnit, LengthsThatDoNotAddUpAreRefused) {
    struct Case {
        const char* name;
        Bytes metadata;
        Bytes record;
    };
    Bytes countTooLarge = zbpeer::buildParcel(zbpeer::kPclDataInfo, Bytes{0x7F, 0xFF, 1, 0xC1, 0, 4});
    Bytes varcharPastEnd = zbpeer::prepInfo({{448, true, 10, 0, 0, "N"}});
    varcharPastEnd[varcharPastEnd.size() - 12] = 0x7F;  // the name's length: 0x7F01
    Bytes dimensions = zbpeer::statementInfo({{496, true, 4}});
    const std::vector<Column> varchar{{448, true, 10}};
    Bytes shortRecord = zbpeer::record(varchar, {Bytes{'a', 'b'}});
    shortRecord[6] = 0x40;  // VARCHAR length 0x4002 in a record of 5 bytes
    const Case cases[] = {
        {"field count past the body", countTooLarge, {}},
        {"varchar past the item", varcharPastEnd, {}},
        {"record field past its end", zbpeer::dataInfo(varchar), shortRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes reply = zbpeer::statementSuccess(1, 0, 1);
        zbpeer::append(reply, c.metadata);
        zbpeer::append(reply, c.record);
        zbpeer::append(reply, zbpeer::endStatement());
        zbpeer::append(reply, zbpeer::endRequest());
        ZembricaRows& r = rows();
        Error err = feed(r, reply);
        if (!err) {
            std::vector<sqldriver::Value> dest;
            err = r.Next(dest).error();
        }
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find("[Zembrica SQL Driver]"), std::string::npos) << err.text();
    }
}

}  // namespace
}  // namespace zembrica
