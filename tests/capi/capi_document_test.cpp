// The worked example of docs/c-interface.md against the library and the document: a gateway
// result of INTEGER 42, VARCHAR 'abc' and a NULL DECIMAL, fetched with its column metadata
// through the go, jsgo and rgo functions. The bytes handed out must equal the hex kept here,
// which must equal the document's hex blocks line for line; they are then read by the
// document's decoding steps with a decoder written here from the document, not the library's.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "capi/capi_formats.h"
#include "capi/zembricasql.h"
#include "peer/result_sets.h"
#include "peer/session_scripts.h"
#include "peer/test_gateway.h"
#include "zembricasql/driver/driver.h"

namespace zembrica::capi::document {
namespace {

// The document's worked example (docs/c-interface.md, section 8), one value per line as in its
// hex blocks.
const std::vector<std::string> kRowHex = {
    "49 00 00 00 2A",
    "53 00 00 00 00 00 00 00 03 61 62 63",
    "4E",
    "5A",
};

const std::vector<std::string> kBindHex = {
    "49 00 00 00 2A",
    "53 00 00 00 00 00 00 00 03 61 62 63",
    "4E",
    "5A",
    "5A",
};

const std::vector<std::string> kGoMetadataHex = {
    "53 00 00 00 00 00 00 00 02 49 44",
    "53 00 00 00 00 00 00 00 07 49 4E 54 45 47 45 52",
    "53 00 00 00 00 00 00 00 01 69",
    "4C 00 00 00 00 00 00 00 04",
    "4E",
    "4E",
    "46",
    "53 00 00 00 00 00 00 00 04 4E 41 4D 45",
    "53 00 00 00 00 00 00 00 07 56 41 52 43 48 41 52",
    "53 00 00 00 00 00 00 00 01 73",
    "4C 00 00 00 00 00 00 00 0A",
    "4E",
    "4E",
    "54",
    "53 00 00 00 00 00 00 00 05 50 52 49 43 45",
    "53 00 00 00 00 00 00 00 07 44 45 43 49 4D 41 4C",
    "53 00 00 00 00 00 00 00 01 6D",
    "4C 00 00 00 00 00 00 00 04",
    "4C 00 00 00 00 00 00 00 08",
    "4C 00 00 00 00 00 00 00 02",
    "54",
    "5A",
};

const std::vector<std::string> kJsgoMetadataHex = {
    "53 00 00 00 00 00 00 00 02 49 44",
    "53 00 00 00 00 00 00 00 07 49 4E 54 45 47 45 52",
    "53 00 00 00 00 00 00 00 01 69",
    "4C 00 00 00 00 00 00 00 01 34",
    "4E",
    "4E",
    "46",
    "53 00 00 00 00 00 00 00 04 4E 41 4D 45",
    "53 00 00 00 00 00 00 00 07 56 41 52 43 48 41 52",
    "53 00 00 00 00 00 00 00 01 73",
    "4C 00 00 00 00 00 00 00 02 31 30",
    "4E",
    "4E",
    "54",
    "53 00 00 00 00 00 00 00 05 50 52 49 43 45",
    "53 00 00 00 00 00 00 00 07 44 45 43 49 4D 41 4C",
    "53 00 00 00 00 00 00 00 01 6D",
    "4C 00 00 00 00 00 00 00 01 34",
    "4C 00 00 00 00 00 00 00 01 38",
    "4C 00 00 00 00 00 00 00 01 32",
    "54",
    "5A",
};

using ByteVector = std::vector<uint8_t>;

// The bytes of hex lines of two-digit numbers separated by single spaces.
ByteVector bytesOf(const std::vector<std::string>& lines) {
    ByteVector out;
    for (const std::string& line : lines) {
        for (size_t i = 0; i < line.size(); i += 3) {
            const bool wellFormed = i + 2 <= line.size() && std::isxdigit(static_cast<unsigned char>(line[i])) &&
                                    std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
                                    (i + 2 == line.size() || line[i + 2] == ' ');
            if (!wellFormed) {
                ADD_FAILURE() << "not a hex line: " << line;
                return {};
            }
            out.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        }
    }
    return out;
}

std::string readDocument() {
    std::ifstream in(std::string(ZB_DOCS_DIR) + "/c-interface.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The hex of each line of the document's block opened by "```hex NAME": the line up to its
// first two spaces (the rest is commentary). Empty when the block is missing or not closed.
std::vector<std::string> documentBlock(const std::string& document, std::string_view name) {
    const std::string opening = "```hex " + std::string(name) + "\n";
    const size_t start = document.find(opening);
    if (start == std::string::npos) return {};
    std::vector<std::string> lines;
    for (size_t at = start + opening.size();;) {
        const size_t end = document.find('\n', at);
        if (end == std::string::npos) return {};
        const std::string line = document.substr(at, end - at);
        if (line.starts_with("```")) return lines;
        lines.push_back(line.substr(0, line.find("  ")));
        at = end + 1;
    }
}

// One value as the document's decoding steps read it: its tag and what it says as text (an
// integer in decimal, a text or bytes as they are, nothing for N, T and F).
struct Read {
    char tag;
    std::string says;
    bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Read& read) { return out << read.tag << " \"" << read.says << '"'; }

// Reads a row or metadata buffer by the document's steps: a tag byte; N, T and F without
// payload; I 4 and D 8 big-endian bytes; L 8 big-endian bytes in the go form and a counted
// decimal text in the jsgo form; B S M U V W X Y an 8-byte big-endian count and that many
// bytes; Z the end, which must be the last byte. Nullopt for anything else.
std::optional<std::vector<Read>> readBuffer(std::span<const uint8_t> buffer, Form form) {
    std::vector<Read> values;
    size_t at = 0;
    const auto bigEndian = [&](size_t width) -> std::optional<uint64_t> {
        if (buffer.size() - at < width) return std::nullopt;
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) v = (v << 8) | buffer[at + i];
        at += width;
        return v;
    };
    const auto counted = [&]() -> std::optional<std::string> {
        const std::optional<uint64_t> count = bigEndian(8);
        if (!count || *count > buffer.size() - at) return std::nullopt;
        std::string bytes(reinterpret_cast<const char*>(buffer.data() + at), static_cast<size_t>(*count));
        at += static_cast<size_t>(*count);
        return bytes;
    };
    const auto decimal = [](const std::string& text) {
        const size_t digits = text.starts_with('-') ? 1 : 0;
        return text.size() > digits &&
               text.find_first_not_of("0123456789", digits) == std::string::npos;
    };
    while (at < buffer.size()) {
        const char tag = static_cast<char>(buffer[at++]);
        std::optional<std::string> says;
        switch (tag) {
            case 'Z':
                if (at != buffer.size()) return std::nullopt;
                return values;
            case 'N':
            case 'T':
            case 'F':
                says = "";
                break;
            case 'I':
                if (auto v = bigEndian(4)) says = std::to_string(static_cast<int32_t>(*v));
                break;
            case 'L':
                if (form == Form::Js) {
                    says = counted();
                    if (says && !decimal(*says)) return std::nullopt;
                } else if (auto v = bigEndian(8)) {
                    says = std::to_string(static_cast<int64_t>(*v));
                }
                break;
            case 'D':
                if (auto v = bigEndian(8)) says = fmt::format("{}", std::bit_cast<double>(*v));
                break;
            case 'B':
            case 'S':
            case 'M':
            case 'U':
            case 'V':
            case 'W':
            case 'X':
            case 'Y':
                says = counted();
                break;
            default:
                return std::nullopt;
        }
        if (!says) return std::nullopt;
        values.push_back({tag, *says});
    }
    return std::nullopt;  // no Z
}

// What the document says the example holds.
const std::vector<Read> kRowSays = {{'I', "42"}, {'S', "abc"}, {'N', ""}};
const std::vector<Read> kMetadataSays = {
    {'S', "ID"},    {'S', "INTEGER"}, {'S', "i"}, {'L', "4"},  {'N', ""},  {'N', ""},  {'F', ""},
    {'S', "NAME"},  {'S', "VARCHAR"}, {'S', "s"}, {'L', "10"}, {'N', ""},  {'N', ""},  {'T', ""},
    {'S', "PRICE"}, {'S', "DECIMAL"}, {'S', "m"}, {'L', "4"},  {'L', "8"}, {'L', "2"}, {'T', ""},
};

TEST(CapiDocument, HexBlocksOfTheDocumentAreTheTestsHex) {
    const std::string document = readDocument();
    ASSERT_FALSE(document.empty()) << "no c-interface.md in " << ZB_DOCS_DIR;
    const struct {
        const char* name;
        const std::vector<std::string>& hex;
    } blocks[] = {
        {"go-row", kRowHex},
        {"jsgo-row", kRowHex},
        {"bind", kBindHex},
        {"go-metadata", kGoMetadataHex},
        {"jsgo-metadata", kJsgoMetadataHex},
    };
    for (const auto& block : blocks) {
        SCOPED_TRACE(block.name);
        EXPECT_EQ(documentBlock(document, block.name), block.hex);
    }
    // The byte counts the text states.
    const struct {
        const char* function;
        const std::vector<std::string>& hex;
    } counts[] = {
        {"goFetchRow", kRowHex},
        {"goResultMetaData", kGoMetadataHex},
        {"jsgoResultMetaData", kJsgoMetadataHex},
    };
    for (const auto& count : counts) {
        const std::string claim = fmt::format("{} hands out {} bytes", count.function, bytesOf(count.hex).size());
        EXPECT_NE(document.find(claim), std::string::npos) << claim;
    }
}

// What one family handed out for the example.
struct HandedOut {
    uint64_t activity = 0;
    ByteVector metadata;
    ByteVector row;
    bool endAfterTheRow = false;
};

constexpr char kRequest[] = "worked example";

void fetchGoOrJsgo(uint64_t con, Form form, HandedOut& out) {
    const bool js = form == Form::Js;
    const auto release = js ? jsgoFreePointer : goFreePointer;
    std::string text = kRequest;
    char bind[] = "Z";
    char* error = nullptr;
    uint64_t rows = 0;
    (js ? jsgoCreateRows : goCreateRows)(0, con, text.data(), 1, bind, &error, &rows);
    ASSERT_EQ(error, nullptr) << error;

    char* metadata = nullptr;
    int32_t metadataCount = -1;
    (js ? jsgoResultMetaData : goResultMetaData)(0, rows, &error, &out.activity, &metadataCount, &metadata);
    ASSERT_EQ(error, nullptr) << error;
    ASSERT_NE(metadata, nullptr);
    const auto* metadataBytes = reinterpret_cast<const uint8_t*>(metadata);
    out.metadata.assign(metadataBytes, metadataBytes + metadataCount);
    release(0, metadata);

    char* values = nullptr;
    int32_t count = -1;
    (js ? jsgoFetchRow : goFetchRow)(0, rows, &error, &count, &values);
    ASSERT_EQ(error, nullptr) << error;
    ASSERT_NE(values, nullptr);
    const auto* rowBytes = reinterpret_cast<const uint8_t*>(values);
    out.row.assign(rowBytes, rowBytes + count);
    release(0, values);

    (js ? jsgoFetchRow : goFetchRow)(0, rows, &error, &count, &values);
    ASSERT_EQ(error, nullptr) << error;
    out.endAfterTheRow = values == nullptr;
    (js ? jsgoCloseRows : goCloseRows)(0, rows, &error);
    EXPECT_EQ(error, nullptr) << error;
    release(0, error);
}

std::string rgoError(int32_t count, uint64_t address) {
    if (count == 0) return "";
    std::string text(static_cast<size_t>(count), '\0');
    char* dest = text.data();
    rgoFreeCharPointer(nullptr, &count, &address, &dest);
    return text.c_str();
}

void fetchRgo(uint64_t con, HandedOut& out) {
    uint64_t log = 0;
    uint64_t conCell = con;
    uint64_t bindCount = 1;
    uint64_t rows = 0;
    int32_t errorCount = 0;
    uint64_t errorAddress = 0;
    std::string text = kRequest;
    char* texts = text.data();
    unsigned char bind[] = {'Z'};
    rgoCreateRows(&log, &conCell, &texts, &bindCount, bind, &errorCount, &errorAddress, &rows);
    ASSERT_EQ(errorCount, 0) << rgoError(errorCount, errorAddress);

    int32_t metadataCount = 0;
    uint64_t metadataAddress = 0;
    rgoResultMetaData(&log, &rows, &errorCount, &errorAddress, &out.activity, &metadataCount, &metadataAddress);
    ASSERT_EQ(errorCount, 0) << rgoError(errorCount, errorAddress);
    out.metadata.resize(static_cast<size_t>(metadataCount));
    rgoFreeRawPointer(&log, &metadataCount, &metadataAddress, out.metadata.data());

    int32_t rowCount = 0;
    uint64_t rowAddress = 0;
    rgoFetchRow(&log, &rows, &errorCount, &errorAddress, &rowCount, &rowAddress);
    ASSERT_EQ(errorCount, 0) << rgoError(errorCount, errorAddress);
    ASSERT_NE(rowAddress, 0u);
    out.row.resize(static_cast<size_t>(rowCount));
    rgoFreeRawPointer(&log, &rowCount, &rowAddress, out.row.data());

    // The address cell still holds the released address; the end of the result set writes 0.
    rgoFetchRow(&log, &rows, &errorCount, &errorAddress, &rowCount, &rowAddress);
    ASSERT_EQ(errorCount, 0) << rgoError(errorCount, errorAddress);
    out.endAfterTheRow = rowAddress == 0;
    rgoCloseRows(&log, &rows, &errorCount, &errorAddress);
    EXPECT_EQ(errorCount, 0) << rgoError(errorCount, errorAddress);
}

// ID INTEGER NOT NULL, NAME VARCHAR(10), PRICE DECIMAL(8,2), described with full column
// information, and the row 42, 'abc', NULL.
zbpeer::Bytes workedExampleResult() {
    const std::vector<zbpeer::Column> columns{
        {496, false, 4, 0, 0, "ID"}, {448, true, 10, 0, 0, "NAME"}, {484, true, 4, 8, 2, "PRICE"}};
    zbpeer::Bytes out = zbpeer::statementSuccess(1, 1, 1);
    zbpeer::append(out, zbpeer::statementInfo(columns));
    zbpeer::append(out, zbpeer::record(columns, {zbpeer::be(42, 4), zbpeer::textBytes("abc"), std::nullopt}));
    zbpeer::append(out, zbpeer::endStatement());
    zbpeer::append(out, zbpeer::endRequest());
    return out;
}

TEST(CapiDocument, WorkedExampleIsWhatEachFamilyHandsOut) {
    registerZembricaDriver();
    zbpeer::TestGateway gateway;
    auto scripts = std::make_shared<zbpeer::RequestScripts>();
    zbpeer::installSessionScripts(gateway, {});
    zbpeer::RequestScripts::install(gateway, scripts);
    scripts->add(kRequest, {workedExampleResult()});

    std::string params = fmt::format(R"({{"host":"127.0.0.1","dbs_port":"{}","sslmode":"DISABLE","logmech":"NONE",)"
                                     R"("cop":"false","connect_timeout":"2000","user":"u","password":"p"}})",
                                     gateway.plainPort());
    char version[] = "20.00.01";
    char* error = nullptr;
    uint64_t con = 0;
    goCreateConnection(0, version, params.data(), &error, &con);
    ASSERT_EQ(error, nullptr) << error;

    const struct {
        const char* family;
        Form form;  // of the bytes handed out
        const std::vector<std::string>& metadataHex;
    } families[] = {
        {"go", Form::Go, kGoMetadataHex},
        {"jsgo", Form::Js, kJsgoMetadataHex},
        {"rgo", Form::Go, kGoMetadataHex},
    };
    for (const auto& family : families) {
        SCOPED_TRACE(family.family);
        HandedOut out;
        if (std::string_view(family.family) == "rgo") {
            fetchRgo(con, out);
        } else {
            fetchGoOrJsgo(con, family.form, out);
        }
        if (HasFatalFailure()) break;
        EXPECT_EQ(out.activity, 1u);
        EXPECT_EQ(out.row, bytesOf(kRowHex));
        EXPECT_EQ(out.metadata, bytesOf(family.metadataHex));
        EXPECT_TRUE(out.endAfterTheRow) << "one row, then the end of the result set";
        EXPECT_EQ(readBuffer(out.row, family.form), kRowSays);
        EXPECT_EQ(readBuffer(out.metadata, family.form), kMetadataSays);
    }

    goCloseConnection(0, con, &error);
    EXPECT_EQ(error, nullptr) << error;
    goFreePointer(0, error);
}

// The document's bind buffer of the same values is the go row and the Z that ends the buffer,
// and the library reads it as one row of those values.
TEST(CapiDocument, BindBufferOfTheExampleIsOneRowOfItsValues) {
    ByteVector rowAndEnd = bytesOf(kRowHex);
    rowAndEnd.push_back('Z');
    const ByteVector bind = bytesOf(kBindHex);
    EXPECT_EQ(bind, rowAndEnd);

    Result<std::vector<BindRow>> rows = deserializeBindValues(std::make_shared<const ByteVector>(bind), 0);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    ASSERT_EQ(rows.value().size(), 1u);
    const BindRow& row = rows.value()[0];
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(std::get<int32_t>(row[0]), 42);
    EXPECT_EQ(std::get<std::string>(row[1]), "abc");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(row[2]));
}

}  // namespace
}  // namespace zembrica::capi::document
