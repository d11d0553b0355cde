// Stored-procedure creation end to end: the framework runs CREATE and REPLACE PROCEDURE requests
// on a logged-on session against the test gateway, which puts the text together from its pieces
// with its own parcel walk and answers the whole text; the test reads the pieces' parcels as
// the gateway received them.
#include <gtest/gtest.h>

#include "zembricasql/rows/rows_fixture.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;
using zbpeer::Bytes;
using zbpeer::Column;

// A REPLACE PROCEDURE text of exactly size bytes, filled with x, with the three-byte character
// U+20AC at offset euroAt when that is given.
std::string procedureText(size_t size, std::optional<size_t> euroAt = std::nullopt) {
    // The prefix is padded with 'x' to exactly size bytes, and the last six bytes are overwritten
    // to close the literal. The euro character then overwrites three bytes in place, so the length
    // stays size. A size shorter than the prefix would truncate it; every caller passes at least
    // 65531.
    std::string text = "REPLACE PROCEDURE p () BEGIN SELECT '";
    text.resize(size, 'x');
    text.replace(size - 6, 6, "'; END");
    if (euroAt) text.replace(*euroAt, 3, "\xE2\x82\xAC");
    return text;
}

// The reply to the whole text: one INTEGER row, then the end of the request.
Bytes oneRow(int32_t value) {
    const std::vector<Column> columns{{496, false, 4, 0, 0, "N", "N"}};
    Bytes reply = zbpeer::statementSuccess(1, 1, 1);
    zbpeer::append(reply, zbpeer::statementInfo(columns));
    zbpeer::append(reply, zbpeer::record(columns, {zbpeer::be(static_cast<uint32_t>(value), 4)}));
    zbpeer::append(reply, zbpeer::endStatement());
    zbpeer::append(reply, zbpeer::endRequest());
    return reply;
}

// flavors and bodies are parallel vectors filled in parcel order; body returns the first body
// whose flavor matches, or nullptr.
struct Piece {
    std::vector<uint16_t> flavors;
    std::vector<Bytes> bodies;  // by position in flavors
    bool numberLongHeader = false;

    const Bytes* body(uint16_t flavor) const {
        for (size_t i = 0; i < flavors.size(); ++i) {
            if (flavors[i] == flavor) return &bodies[i];
        }
        return nullptr;
    }
};

// The Start messages from the first one on that carry a piece number, as the gateway read them.
std::vector<Piece> piecesOf(const std::vector<zbpeer::ReceivedMessage>& starts, size_t from) {
    std::vector<Piece> out;
    for (size_t m = from; m < starts.size(); ++m) {
        auto parcels = zbpeer::splitParcels(starts[m].body());
        // Messages that do not parse, or whose first parcel is not the piece-number parcel, are
        // skipped. Unpieced requests therefore add nothing, and from skips the Start messages sent
        // before the query.
        if (!parcels || parcels->empty() || parcels->front().flavor != zbpeer::kPclMultiTsr) continue;
        Piece piece;
        piece.numberLongHeader = parcels->front().longHeader;
        for (const zbpeer::Parcel& p : *parcels) {
            piece.flavors.push_back(p.flavor);
            piece.bodies.emplace_back(p.data.begin(), p.data.end());
        }
        out.push_back(std::move(piece));
    }
    return out;
}

class ProcedureEndToEnd : public RowsSession {};

TEST_F(ProcedureEndToEnd, TextGoesInNumberedPiecesAndTheLastReplyIsServed) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<size_t> pieceSizes;
        bool longHeader;
    };
    const std::vector<Case> cases{
        {"short text, short header", "create procedure p () begin end", {31}, false},
        {"largest text with the short header", procedureText(65531), {65531}, false},
        {"smallest text with the long header", procedureText(65532), {65532}, true},
        {"fits one piece", procedureText(999500), {999500}, true},
        {"one byte over, cut between characters", procedureText(999501), {999496, 5}, true},
        {"cut inside a character", procedureText(1500000, 999495), {999498, 500502}, true},
        {"three pieces", procedureText(2000000), {999496, 999496, 1008}, true},
    };
    int32_t value = 0;
    // Each text gets its own reply value, 1 to 7, so the row read back proves which scripted reply
    // was served; value is reset to 0 to replay the same sequence.
    for (const Case& c : cases) scripts->add(c.text, {oneRow(++value)});
    open();

    value = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++value;
        const size_t before = requests(zbpeer::kStart).size();
        auto rows = query(c.text);
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->Next()) << rows->Err().text();
        EXPECT_EQ(sqldriver::any_cast<int32_t>(rows->Row().front()), value);
        EXPECT_FALSE(rows->Next());
        EXPECT_FALSE(rows->Close());

        const std::vector<Piece> pieces = piecesOf(requests(zbpeer::kStart), before);
        ASSERT_EQ(pieces.size(), c.pieceSizes.size());
        std::string joined;
        for (size_t i = 0; i < pieces.size(); ++i) {
            SCOPED_TRACE(i + 1);
            const Piece& piece = pieces[i];
            const bool first = i == 0;
            const bool last = i + 1 == pieces.size();
            // Only the first piece carries the options and stored-procedure options parcels; later
            // pieces carry just the number, the text and the big-response parcel.
            const std::vector<uint16_t> expected =
                first ? std::vector<uint16_t>{zbpeer::kPclMultiTsr, zbpeer::kPclOptions, zbpeer::kPclIndicReq,
                                              zbpeer::kPclSpOptions, zbpeer::kPclBigResp}
                      : std::vector<uint16_t>{zbpeer::kPclMultiTsr, zbpeer::kPclIndicReq, zbpeer::kPclBigResp};
            EXPECT_EQ(piece.flavors, expected);
            // The number parcel body is a zero byte, the 1-based piece number in one byte, then 1
            // on the last piece and 0 otherwise.
            EXPECT_EQ(piece.bodies.front(),
                      (Bytes{0, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(last ? 1 : 0)}));
            EXPECT_EQ(piece.numberLongHeader, c.longHeader);
            const Bytes* text = piece.body(zbpeer::kPclIndicReq);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->size(), c.pieceSizes[i]);
            joined.append(text->begin(), text->end());
            if (first) {
                const Bytes* options = piece.body(zbpeer::kPclOptions);
                ASSERT_TRUE(options != nullptr && options->size() >= 2);
                EXPECT_EQ((*options)[1], 'E');  // the request's response mode
                EXPECT_EQ(*piece.body(zbpeer::kPclSpOptions), (Bytes{'N', 'Y'}));
            }
            EXPECT_EQ(*piece.body(zbpeer::kPclBigResp), zbpeer::be(1000000, 4));
        }
        // Joining the text bodies in order must give back the exact input, so no byte is lost or
        // repeated at a cut.
        EXPECT_EQ(joined, c.text);
    }
    EXPECT_EQ(scripts->cancels(), 0);  // the last reply ended the request
}

TEST_F(ProcedureEndToEnd, OnlyCreateOrReplaceProcedureFollowedByMoreTextIsSentInPieces) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"REPLACE PROCEDURE p () BEGIN END", true},
        {"replace\n\tProcedure p () BEGIN END", true},
        {"Create procedure p () BEGIN END", true},
        {"CREATE PROCEDURE", false},
        {"CREATE MACRO m AS (SELECT 1;)", false},
        {"CREATE PROCEDURES p () BEGIN END", false},
        {"SELECT 'CREATE PROCEDURE p'", false},
    };
    open();
    for (const auto& [text, procedure] : cases) {
        SCOPED_TRACE(text);
        const size_t before = requests(zbpeer::kStart).size();
        auto rows = query(text);
        ASSERT_TRUE(rows);
        EXPECT_FALSE(rows->Close());
        const auto starts = requests(zbpeer::kStart);
        // Each of these short texts goes out as exactly one Start message, whether it is pieced or
        // not.
        ASSERT_EQ(starts.size(), before + 1);
        auto parcels = zbpeer::splitParcels(starts.back().body());
        ASSERT_TRUE(parcels && !parcels->empty());
        EXPECT_EQ(parcels->front().flavor == zbpeer::kPclMultiTsr, procedure);
    }
}

TEST_F(ProcedureEndToEnd, DatabaseErrorOfTheLastPieceFailsTheRequest) {
    // 1,200,000 bytes become two pieces of 999496 and 200504 bytes. The failure is scripted for
    // the whole text, and procedurePieces confirms that the gateway received both pieces before
    // answering.
    const std::string text = procedureText(1200000);
    scripts->add(text, {zbpeer::failureParcel(5526, "SPL1027:E(L1), Missing/Invalid SQL statement.")});
    open();
    const Error err = queryError(text);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("[Zembrica Database] [Error 5526] SPL1027:E(L1), Missing/Invalid SQL statement."),
              std::string::npos)
        << err.text();
    EXPECT_EQ(scripts->procedurePieces().size(), 2u);
}

}  // namespace
}  // namespace zembrica
