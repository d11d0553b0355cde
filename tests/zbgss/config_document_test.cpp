// The configuration document reader: the embedded document's layout, the lookups, and
// documents that break the layout (they come from files in the path-configured modes).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zbgss/config_document.h"
#include "zbgss/tools/config_writer.h"

namespace {

using zembrica::configwriter::Element;
using zembrica::configwriter::writeDocument;

// Wraps the library's embedded document bytes; the tests only read from it.
ConfigDocument embedded() { return ConfigDocument({zbgssConfigData, zbgssConfigDataSize}); }

// Stores value little-endian from offset, so 0x7ffffff0 becomes f0 ff ff 7f; offset + 4 must stay
// within the vector, as the indexing is unchecked.
void putU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A small document: root "R" with children A (two data tokens), B (one token of three
// words), A again, and C with attributes given out of order.
std::vector<uint8_t> smallDocument() {
    // Each Element is given as name, attributes, data tokens and children. The tests expect the
    // root as id 0 and these children as 1 to 4 in push order, so the two A elements are 1 and 3
    // and C is 4.
    Element root{"R", {}, {}, {}};
    root.children.push_back({"A", {{"k", "1"}}, {"one", "two"}, {}});
    root.children.push_back({"B", {}, {"  x \t y\n  z  "}, {}});
    root.children.push_back({"A", {{"k", "2"}}, {}, {}});
    // The attributes are pushed as zeta, Alpha, mid, so their sorted return order cannot come from
    // insertion order; mid's empty value checks that empty strings survive.
    root.children.push_back({"C", {{"zeta", "last"}, {"Alpha", "first"}, {"mid", ""}}, {}, {}});
    return writeDocument(root);
}

// The Last fields hold the highest index, not a count: elementLast 65 means ids 0 to 65, matching
// the GlobalQOPs block below (52 + 14 - 1).
TEST(ConfigDocument, EmbeddedHeaderCountsHoldTheLastIndex) {
    const auto layout = embedded().layout();
    ASSERT_TRUE(layout);
    // Elements start at byte 44, so the header is bytes 0 to 43; the damage cases patch header
    // fields below 44 and the root's record at 44 plus a few bytes.
    EXPECT_EQ(layout->elementOffset, 44);
    EXPECT_EQ(layout->elementLast, 65);
    EXPECT_EQ(layout->attributeOffset, 2420);
    EXPECT_EQ(layout->attributeLast, 537);
    EXPECT_EQ(layout->dataOffset, 6724);
    EXPECT_EQ(layout->dataLast, 20);
    EXPECT_EQ(layout->stringsOffset, 6808);
    EXPECT_EQ(layout->stringsCount, 283);
    // The pool ends the document.
    EXPECT_EQ(static_cast<size_t>(layout->stringsOffset + layout->stringsSize), zbgssConfigDataSize);
    EXPECT_EQ(zbgssConfigData[static_cast<size_t>(layout->stringsOffset)], 0) << "offset 0 is the empty string";
}

// Children of one parent take consecutive ids, laid out parent by parent: 1 to 4 under the root, 5
// to 12 under Mechanisms, then the mechanisms' subtrees, then 43 to 51 and 52 to 65.
TEST(ConfigDocument, EmbeddedChildrenAreNumberedInBlocksInPreOrder) {
    const ConfigDocument doc = embedded();
    int32_t root = -1;
    ASSERT_EQ(doc.rootElement(&root), 0);
    EXPECT_EQ(root, 0);

    std::vector<ElementList_t> top;
    ASSERT_EQ(doc.enumElements(root, top), 0);
    ASSERT_EQ(top.size(), 4u);
    const char* names[] = {"Header", "Mechanisms", "LegalValues", "GlobalQOPs"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(top[i].ElementId, static_cast<int32_t>(i + 1));
        EXPECT_STREQ(top[i].pszElementName, names[i]);
    }

    struct Block {
        int32_t parent;
        int32_t first;
        size_t count;
    };
    for (const Block& block : {Block{2, 5, 8}, Block{3, 43, 9}, Block{4, 52, 14}}) {
        std::vector<ElementList_t> children;
        ASSERT_EQ(doc.enumElements(block.parent, children), 0);
        ASSERT_EQ(children.size(), block.count) << "parent " << block.parent;
        EXPECT_EQ(children.front().ElementId, block.first);
        EXPECT_EQ(children.back().ElementId, block.first + static_cast<int32_t>(block.count) - 1);
    }
    // The mechanisms' own children fill 13-42.
    std::vector<ElementList_t> zb2Children;
    // Element 5 is the first mechanism and 12 the last, so children 13 and 42 bracket the block
    // between id 12 and the LegalValues block at 43.
    ASSERT_EQ(doc.enumElements(5, zb2Children), 0);
    EXPECT_EQ(zb2Children.front().ElementId, 13);
    std::vector<ElementList_t> jwtChildren;
    ASSERT_EQ(doc.enumElements(12, jwtChildren), 0);
    EXPECT_EQ(jwtChildren.back().ElementId, 42);
}

// A missing name is not an error: the call returns 0 and reports absence through the out value, -1
// or nullptr.
TEST(ConfigDocument, LookupsByExactName) {
    const std::vector<uint8_t> bytes = smallDocument();
    const ConfigDocument doc(bytes);

    int32_t child = 99;
    EXPECT_EQ(doc.childElement(0, "A", &child), 0);
    EXPECT_EQ(child, 1);
    EXPECT_EQ(doc.childElement(0, "a", &child), 0) << "names compare with case";
    EXPECT_EQ(child, -1);
    EXPECT_EQ(doc.childElement(0, "Nope", &child), 0);
    EXPECT_EQ(child, -1);

    std::vector<int32_t> ids;
    // Collects every match in id order, skipping B at 2.
    ASSERT_EQ(doc.childElements(0, "A", ids), 0);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 3}));

    const char* value = "unchanged";
    EXPECT_EQ(doc.attribute(3, "k", &value), 0);
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(doc.attribute(3, "K", &value), 0);
    EXPECT_EQ(value, nullptr);

    // Attributes come back sorted by name (byte order: capitals first).
    std::vector<NameValueList_t> attributes;
    // 'A' is 0x41, below 'm' and 'z', so Alpha comes first though it was written second.
    ASSERT_EQ(doc.enumAttributes(4, attributes), 0);
    ASSERT_EQ(attributes.size(), 3u);
    EXPECT_STREQ(attributes[0].pszName, "Alpha");
    EXPECT_STREQ(attributes[1].pszName, "mid");
    EXPECT_STREQ(attributes[1].pszValue, "");
    EXPECT_STREQ(attributes[2].pszName, "zeta");
}

// Element 1's two data tokens are refused with 1; B's single token counts its whitespace-separated
// words, 3, and an element without data counts 0.
TEST(ConfigDocument, DataTokensAndWords) {
    const std::vector<uint8_t> bytes = smallDocument();
    const ConfigDocument doc(bytes);

    int32_t count = -5;
    EXPECT_EQ(doc.dataCount(1, &count), 1) << "two data tokens are refused";
    EXPECT_EQ(doc.dataCount(2, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(doc.dataCount(3, &count), 0);
    EXPECT_EQ(count, 0);

    std::vector<std::string> words;
    ASSERT_EQ(doc.dataWords(2, words), 0);
    EXPECT_EQ(words, (std::vector<std::string>{"x", "y", "z"}));
    // words still held x, y, z from the previous call, so empty() shows that a refusal clears it.
    EXPECT_EQ(doc.dataWords(1, words), 1);
    EXPECT_TRUE(words.empty());

    std::vector<TokenList_t> tokens;
    ASSERT_EQ(doc.data(1, tokens), 0);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_STREQ(tokens[1].pszToken, "two");
}

// Spaces, tabs and newlines separate tokens, so the mixed line holds a, b and c; blank and null
// input give 0.
TEST(ConfigDocument, CountTokens) {
    EXPECT_EQ(TcfCountTokens(""), 0);
    EXPECT_EQ(TcfCountTokens("   "), 0);
    EXPECT_EQ(TcfCountTokens("a"), 1);
    EXPECT_EQ(TcfCountTokens("  a\t\tb \n c "), 3);
    EXPECT_EQ(TcfCountTokens(nullptr), 0);
}

// Each row damages one field of the small document; every lookup on it must answer -1
// (or refuse the damaged part) without reading outside the bytes.
TEST(ConfigDocument, DamagedDocumentsAreRefused) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>&);
    };
    // Cutting to 30 bytes stops inside the 44-byte header; the patches at 44 + 8, 12 and 16 land
    // in the root element's record.
    const Case cases[] = {
        {"version 3", [](std::vector<uint8_t>& b) { putU32(b, 0, 3); }},
        {"truncated header", [](std::vector<uint8_t>& b) { b.resize(30); }},
        {"pool past the end", [](std::vector<uint8_t>& b) { putU32(b, 40, 100000); }},
        {"negative pool offset", [](std::vector<uint8_t>& b) { putU32(b, 32, 0xfffffff0u); }},
        {"element table past the end", [](std::vector<uint8_t>& b) { putU32(b, 8, 0x7ffffff0u); }},
        {"negative child count", [](std::vector<uint8_t>& b) { putU32(b, 44 + 16, 0xffffffffu); }},
        {"child index overflows", [](std::vector<uint8_t>& b) { putU32(b, 44 + 12, 0x7fffffffu); }},
        {"child beyond the last element", [](std::vector<uint8_t>& b) { putU32(b, 44 + 16, 50); }},
        {"root name outside the pool", [](std::vector<uint8_t>& b) { putU32(b, 44 + 8, 0x00ffffffu); }},
        {"pool without a final NUL", [](std::vector<uint8_t>& b) { b.back() = 'x'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = smallDocument();
        c.damage(bytes);
        const ConfigDocument doc(bytes);
        std::vector<ElementList_t> children;
        std::vector<NameValueList_t> attributes;
        std::vector<std::string> words;
        const char* name = nullptr;
        int32_t root = -1;
        // The results are gathered rather than asserted singly, since one damage may spoil only
        // one lookup; the row passes when at least one fails.
        const bool rootOk = doc.rootElement(&root) == 0;
        const bool childrenOk = doc.enumElements(0, children) == 0;
        const bool nameOk = doc.elementName(0, &name) == 0;
        // The last pool string is "last" (attribute of C), so every row spoils some lookup
        // of the root, its children, its name or the attributes of C.
        const bool attributesOk = doc.enumAttributes(4, attributes) == 0;
        EXPECT_FALSE(rootOk && childrenOk && nameOk && attributesOk);
        // Its result is ignored: only reading the damaged bytes without overrunning them matters.
        doc.dataWords(2, words);
    }
}

// 5 is one past C, the last element; out-of-range ids return -1, unlike a missing name, which
// returns 0.
TEST(ConfigDocument, OutOfRangeIdsAreRefused) {
    const std::vector<uint8_t> bytes = smallDocument();
    const ConfigDocument doc(bytes);
    std::vector<ElementList_t> children;
    const char* name = nullptr;
    for (int32_t id : {-1, 5, INT32_MAX}) {
        EXPECT_EQ(doc.enumElements(id, children), -1) << id;
        EXPECT_EQ(doc.elementName(id, &name), -1) << id;
    }
}

// TearDown removes the temp file even when an assertion ends the test early.
class ConfigDocumentFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = ::testing::TempDir() + "zbgss_config_document_test.bin";
    }
    void TearDown() override { std::remove(m_path.c_str()); }
    // trunc makes each write replace earlier content, so the file holds exactly these bytes.
    void write(const std::vector<uint8_t>& bytes) {
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string m_path;
};

TEST_F(ConfigDocumentFile, OpenReadAndClose) {
    write(smallDocument());
    // Reads sit between TcfgLock and TcfgUnlock; the _r calls take the context explicitly.
    tcfg_context_desc* context = TcfgOpenFile(m_path.c_str(), TCFG_OPEN_DYNAMIC);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(TcfgLock(context), 0);
    int32_t root = -1;
    EXPECT_EQ(TcfgGetRootElement_r(context, &root), 0);
    const char* value = nullptr;
    EXPECT_EQ(TcfgGetAttribute_r(context, 1, "k", &value), 0);
    EXPECT_STREQ(value, "1");
    ASSERT_EQ(TcfgUnlock(context), 0);

    // A context whose magic words were spoiled is refused.
    context->iTrailer = 0;
    EXPECT_EQ(TcfgGetRootElement_r(context, &root), -1);
    // Restored so that TcfgCloseFile receives a context with valid magic words.
    context->iTrailer = TCFG_CONTEXT_MAGIC;
    TcfgCloseFile(context);
}

// Without its last byte the file ends one byte short of the pool the header declares, so open
// refuses it, as it refuses a missing file.
TEST_F(ConfigDocumentFile, FilesShorterThanTheirPoolAreNotOpened) {
    std::vector<uint8_t> bytes = smallDocument();
    bytes.pop_back();
    write(bytes);
    EXPECT_EQ(TcfgOpenFile(m_path.c_str(), TCFG_OPEN_NONE), nullptr);
    EXPECT_EQ(TcfgOpenFile((m_path + ".missing").c_str(), TCFG_OPEN_NONE), nullptr);
}

}  // namespace
