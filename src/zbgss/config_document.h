// Reader of the security library's binary configuration document: a header, a table of
// elements (a tree), a table of attributes, a table of data tokens and a pool of
// NUL-terminated strings, all integers 32-bit little-endian. The reader works in place and
// hands out pointers into the document, so the document must outlive every result.
// A document may come from a file, so every offset, index and count is checked before it is
// followed; a document that breaks the layout answers -1 (bad document), never reads out of
// bounds. Results: 0 done, 1 allocation failure, -1 bad document or bad argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zbgss/zbgss_types.h"

// The document compiled into the library (generated at build time from the readable
// description in zbgss/config/).
extern const uint8_t zbgssConfigData[];
extern const size_t zbgssConfigDataSize;

inline constexpr int32_t ZBGSS_CONFIG_VERSION = 2;
inline constexpr uint32_t TCFG_CONTEXT_MAGIC = 0x13579bdf;

struct ElementList_t {
    int32_t ElementId;
    const char* pszElementName;
};

struct TokenList_t {
    const char* pszToken;
};

// One checked view of a document. Cheap to copy; owns nothing.
class ConfigDocument {
public:
    ConfigDocument() = default;
    explicit ConfigDocument(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    std::span<const uint8_t> bytes() const { return m_bytes; }
    bool empty() const { return m_bytes.empty(); }

    // Root element (id 0); -1 when the version is not 2 or the header is unreadable.
    int rootElement(int32_t* id) const;
    // First child named exactly `name`; *child = -1 (result 0) when there is none.
    int childElement(int32_t id, const char* name, int32_t* child) const;
    // Every child named exactly `name`, in order.
    int childElements(int32_t id, const char* name, std::vector<int32_t>& ids) const;
    int enumElements(int32_t id, std::vector<ElementList_t>& list) const;
    int enumAttributes(int32_t id, std::vector<NameValueList_t>& list) const;
    // Value of the first attribute named exactly `name`; *value = null (result 0) when absent.
    int attribute(int32_t id, const char* name, const char** value) const;
    int elementName(int32_t id, const char** name) const;
    int data(int32_t id, std::vector<TokenList_t>& tokens) const;
    // Words of the element's only data token; 0 without data, result 1 with two or more tokens.
    int dataCount(int32_t id, int32_t* count) const;
    // The words of that token as copies.
    int dataWords(int32_t id, std::vector<std::string>& words) const;

    // Counts of records, for walks and tests; nullopt when the header is unreadable.
    struct Layout {
        int32_t elementOffset, elementLast, attributeOffset, attributeLast, dataOffset, dataLast;
        int32_t stringsOffset, stringsCount, stringsSize;
    };
    std::optional<Layout> layout() const;

private:
    struct Element {
        int32_t depth, parent, name, childIndex, childCount, attributeIndex, attributeCount, dataIndex, dataCount;
    };
    std::optional<Element> element(const Layout& layout, int32_t id) const;
    const char* string(const Layout& layout, int32_t offset) const;
    bool attributeAt(const Layout& layout, int32_t index, const char** name, const char** value) const;
    const char* dataAt(const Layout& layout, int32_t index) const;

    std::span<const uint8_t> m_bytes;
};

// Counts the words (runs of characters other than white space) of a text.
int TcfCountTokens(const char* text);

// ---------------------------------------------------------------------------------------
// The process-wide document in use. Chosen once by the library's configuration and only
// read afterwards.

extern ConfigDocument FileHeader;

int TcfgGetRootElement(int32_t* id);
int TcfgGetChildElement(int32_t id, const char* name, int32_t* child);
int TcfgGetChildElements(int32_t id, const char* name, std::vector<int32_t>& ids);
int TcfgEnumElements(int32_t id, std::vector<ElementList_t>& list);
int TcfgEnumAttributes(int32_t id, std::vector<NameValueList_t>& list);
int TcfgGetAttribute(int32_t id, const char* name, const char** value);
int TcfgGetElementName(int32_t id, const char** name);
int TcfgGetData(int32_t id, std::vector<TokenList_t>& tokens);
int TcfgGetDataCount(int32_t id, int32_t* count);
int TcfgGetDataEx(int32_t id, std::vector<std::string>& words);

// ---------------------------------------------------------------------------------------
// Documents opened from files other than the configuration (a private copy per context).

inline constexpr int TCFG_OPEN_NONE = 0;
inline constexpr int TCFG_OPEN_DYNAMIC = 1;  // the context gets its own mutex

struct tcfg_context_desc {
    uint32_t iHeader = TCFG_CONTEXT_MAGIC;
    std::vector<uint8_t> FileCopy;
    std::unique_ptr<std::mutex> Mutex;
    uint32_t iTrailer = TCFG_CONTEXT_MAGIC;
};

// Null when the file cannot be read completely or is shorter than its string pool says.
tcfg_context_desc* TcfgOpenFile(const char* path, int flags);
void TcfgCloseFile(tcfg_context_desc* context);
int TcfgLock(tcfg_context_desc* context);
int TcfgUnlock(tcfg_context_desc* context);
int TcfgGetRootElement_r(tcfg_context_desc* context, int32_t* id);
int TcfgGetChildElement_r(tcfg_context_desc* context, int32_t id, const char* name, int32_t* child);
int TcfgGetChildElements_r(tcfg_context_desc* context, int32_t id, const char* name, std::vector<int32_t>& ids);
int TcfgEnumElements_r(tcfg_context_desc* context, int32_t id, std::vector<ElementList_t>& list);
int TcfgEnumAttributes_r(tcfg_context_desc* context, int32_t id, std::vector<NameValueList_t>& list);
int TcfgGetAttribute_r(tcfg_context_desc* context, int32_t id, const char* name, const char** value);
int TcfgGetData_r(tcfg_context_desc* context, int32_t id, std::vector<TokenList_t>& tokens);
int TcfgGetElementName_r(tcfg_context_desc* context, int32_t id, const char** name);
