/*
 * Answers tree queries on a compiled configuration document: a 44-byte header, three tables of
 * fixed-size element, attribute and data records, and a pool of NUL-terminated texts. Every query
 * parses the header again through layout() and bounds-checks each record and text before reading
 * it. Texts handed back point into the document's bytes rather than being copied. The Tcfg*
 * functions query the process-wide FileHeader document, while the _r functions query a context
 * from TcfgOpenFile that owns a copy of a file and optionally a mutex. Results follow one
 * convention: 0 for success, -1 for bad input or a record that does not check out, and 1 when
 * memory runs out.
 */
#include "zbgss/config_document.h"

#include <climits>
#include <cstring>
#include <fstream>
#include <new>

#include "platform/byte_reader.h"

using zembrica::ByteReader;

namespace {

// The header is eleven little-endian 32-bit words (version, sequence, then the nine table fields),
// so 11 * 4 = 44 bytes; TcfgOpenFile refuses any file shorter than that.
constexpr size_t kHeaderSize = 44;
// An element record is nine 32-bit fields (9 * 4 = 36), an attribute record is two pool offsets
// (8), and a data record is one pool offset (4).
constexpr size_t kElementSize = 36;
constexpr size_t kAttributeSize = 8;
constexpr size_t kDataSize = 4;
// A configuration document is a few kilobytes; refuse to copy anything absurd.
constexpr std::streamoff kMaxFileSize = 16 * 1024 * 1024;

// first + i as a record index, when it does not overflow.
std::optional<int32_t> indexAt(int32_t first, int32_t i) {
    // The 64-bit sum cannot overflow. Only the upper bound is tested here; a negative result is
    // left for recordOffset to reject.
    const int64_t index = static_cast<int64_t>(first) + i;
    if (index > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(index);
}

// Fills `list` with one entry per record index first .. first+count-1, each made by
// `makeEntry` (std::nullopt for a record that does not check out). Answers 0; -1 with the list
// emptied when a record does not check out; 1 with the list emptied when memory runs out.
template <class Entry, class MakeEntry>
int collectRecords(int32_t first, int32_t count, std::vector<Entry>& list, MakeEntry makeEntry) {
    // All or nothing: the caller gets either every entry or an empty list. push_back may throw
    // bad_alloc, which becomes the answer 1.
    try {
        for (int32_t i = 0; i < count; ++i) {
            const auto index = indexAt(first, i);
            // An index that would overflow is treated like a record that does not check out.
            const std::optional<Entry> entry = index ? makeEntry(*index) : std::nullopt;
            if (!entry) {
                list.clear();
                return -1;
            }
            list.push_back(*entry);
        }
    } catch (const std::bad_alloc&) {
        list.clear();
        return 1;
    }
    return 0;
}

// These are the same six characters isspace accepts in the C locale. TcfCountTokens and dataWords
// share this test, so the count and the split always agree.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Offset of record `index` of a table, when the whole record lies inside the document.
std::optional<size_t> recordOffset(size_t documentSize, int32_t tableOffset, int32_t last, int32_t index,
                                   size_t recordSize) {
    // `last` is the highest valid index, inclusive, so the table holds last + 1 records. A
    // negative last or table offset therefore rejects every index.
    if (tableOffset < 0 || index < 0 || index > last) {
        return std::nullopt;
    }
    // The arithmetic is 64-bit, so a large offset and index cannot wrap. Example: a table at 44,
    // index 2 and 36-byte records give offset 116, which needs a document of at least 152 bytes.
    const uint64_t offset = static_cast<uint64_t>(tableOffset) + static_cast<uint64_t>(index) * recordSize;
    if (offset + recordSize > documentSize) {
        return std::nullopt;
    }
    return static_cast<size_t>(offset);
}

}  // namespace

// This is the process-wide document behind the Tcfg* functions that take no context; none of them
// takes a lock.
ConfigDocument FileHeader;

// Nothing is cached: each query reads the header from the start of the bytes again. The version
// must match ZBGSS_CONFIG_VERSION exactly.
std::optional<ConfigDocument::Layout> ConfigDocument::layout() const {
    ByteReader reader(m_bytes);
    if (reader.readU32LE() != static_cast<uint32_t>(ZBGSS_CONFIG_VERSION)) {
        return std::nullopt;
    }
    reader.readU32LE();  // Sequence: only a shared image that is refreshed compares it
    Layout layout{};
    int32_t* fields[] = {&layout.elementOffset, &layout.elementLast,  &layout.attributeOffset,
                         &layout.attributeLast, &layout.dataOffset,   &layout.dataLast,
                         &layout.stringsOffset, &layout.stringsCount, &layout.stringsSize};
    for (int32_t* field : fields) {
        *field = static_cast<int32_t>(reader.readU32LE());
    }
    // Only the string pool is bounded here; each table is bounded per record by recordOffset.
    // reader.ok() rejects a document too short to hold all the fields.
    if (!reader.ok() || layout.stringsOffset < 0 || layout.stringsSize < 0 ||
        static_cast<uint64_t>(layout.stringsOffset) + static_cast<uint64_t>(layout.stringsSize) > m_bytes.size()) {
        return std::nullopt;
    }
    return layout;
}

// The child, attribute and data indexes are not checked here but later, when each of those records
// is looked up.
std::optional<ConfigDocument::Element> ConfigDocument::element(const Layout& layout, int32_t id) const {
    const auto offset = recordOffset(m_bytes.size(), layout.elementOffset, layout.elementLast, id, kElementSize);
    if (!offset) {
        return std::nullopt;
    }
    ByteReader reader(m_bytes.subspan(*offset, kElementSize));
    Element e{};
    for (int32_t* field : {&e.depth, &e.parent, &e.name, &e.childIndex, &e.childCount, &e.attributeIndex,
                           &e.attributeCount, &e.dataIndex, &e.dataCount}) {
        *field = static_cast<int32_t>(reader.readU32LE());
    }
    // Rejecting negative counts keeps collectRecords looping over non-negative ranges only.
    if (e.childCount < 0 || e.attributeCount < 0 || e.dataCount < 0) {
        return std::nullopt;
    }
    return e;
}

// A text of the pool, when it starts inside the pool and its NUL lies inside it too.
const char* ConfigDocument::string(const Layout& layout, int32_t offset) const {
    // The offset is relative to the start of the pool, whose bounds layout() has already checked.
    if (offset < 0 || offset >= layout.stringsSize) {
        return nullptr;
    }
    const uint8_t* start = m_bytes.data() + layout.stringsOffset + offset;
    const size_t room = static_cast<size_t>(layout.stringsSize - offset);
    // The NUL must lie within the rest of the pool, so a later strcmp on the returned text cannot
    // read past the pool.
    if (std::memchr(start, '\0', room) == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const char*>(start);
}

// Both texts must resolve for the answer to be true; *name and *value are written even when it is
// false.
bool ConfigDocument::attributeAt(const Layout& layout, int32_t index, const char** name, const char** value) const {
    const auto offset =
        recordOffset(m_bytes.size(), layout.attributeOffset, layout.attributeLast, index, kAttributeSize);
    if (!offset) {
        return false;
    }
    ByteReader reader(m_bytes.subspan(*offset, kAttributeSize));
    *name = string(layout, static_cast<int32_t>(reader.readU32LE()));
    *value = string(layout, static_cast<int32_t>(reader.readU32LE()));
    return *name != nullptr && *value != nullptr;
}

const char* ConfigDocument::dataAt(const Layout& layout, int32_t index) const {
    const auto offset = recordOffset(m_bytes.size(), layout.dataOffset, layout.dataLast, index, kDataSize);
    if (!offset) {
        return nullptr;
    }
    ByteReader reader(m_bytes.subspan(*offset, kDataSize));
    return string(layout, static_cast<int32_t>(reader.readU32LE()));
}

// The root is always element 0. The answer is 0 only when the header parses and record 0 lies
// inside the element table.
int ConfigDocument::rootElement(int32_t* id) const {
    if (id == nullptr) {
        return -1;
    }
    const auto l = layout();
    if (!l || !element(*l, 0)) {
        return -1;
    }
    *id = 0;
    return 0;
}

// The children are childCount consecutive element records starting at childIndex. Each one must
// have a readable name, or the whole list is emptied and -1 returned.
int ConfigDocument::enumElements(int32_t id, std::vector<ElementList_t>& list) const {
    list.clear();
    const auto l = layout();
    const auto e = l ? element(*l, id) : std::nullopt;
    if (!e) {
        return -1;
    }
    return collectRecords(e->childIndex, e->childCount, list, [&](int32_t childId) -> std::optional<ElementList_t> {
        const auto child = element(*l, childId);
        const char* name = child ? string(*l, child->name) : nullptr;
        if (name == nullptr) {
            return std::nullopt;
        }
        return ElementList_t{childId, name};
    });
}

// Matching ids are collected in document order. Any failure from enumElements is passed through
// with ids left empty.
int ConfigDocument::childElements(int32_t id, const char* name, std::vector<int32_t>& ids) const {
    ids.clear();
    if (name == nullptr) {
        return -1;
    }
    std::vector<ElementList_t> children;
    if (const int result = enumElements(id, children); result != 0) {
        return result;
    }
    try {
        for (const ElementList_t& child : children) {
            if (std::strcmp(child.pszElementName, name) == 0) {
                ids.push_back(child.ElementId);
            }
        }
    } catch (const std::bad_alloc&) {
        ids.clear();
        return 1;
    }
    return 0;
}

// Only the first match is used. No match is still success, with *child left at -1, so callers must
// test the id as well as the result.
int ConfigDocument::childElement(int32_t id, const char* name, int32_t* child) const {
    if (child == nullptr || name == nullptr) {
        return -1;
    }
    *child = -1;
    std::vector<ElementList_t> children;
    if (const int result = enumElements(id, children); result != 0) {
        return result;
    }
    for (const ElementList_t& candidate : children) {
        if (std::strcmp(candidate.pszElementName, name) == 0) {
            *child = candidate.ElementId;
            break;
        }
    }
    return 0;
}

// The attributes are consecutive attribute records starting at attributeIndex. One unreadable name
// or value empties the list with -1.
int ConfigDocument::enumAttributes(int32_t id, std::vector<NameValueList_t>& list) const {
    list.clear();
    const auto l = layout();
    const auto e = l ? element(*l, id) : std::nullopt;
    if (!e) {
        return -1;
    }
    return collectRecords(e->attributeIndex, e->attributeCount, list,
                          [&](int32_t index) -> std::optional<NameValueList_t> {
                              NameValueList_t entry{};
                              if (!attributeAt(*l, index, &entry.pszName, &entry.pszValue)) {
                                  return std::nullopt;
                              }
                              return entry;
                          });
}

// A missing attribute answers 0 with *value null; when two names are equal, the first one wins.
int ConfigDocument::attribute(int32_t id, const char* name, const char** value) const {
    if (value == nullptr || name == nullptr) {
        return -1;
    }
    *value = nullptr;
    std::vector<NameValueList_t> attributes;
    if (const int result = enumAttributes(id, attributes); result != 0) {
        return result;
    }
    for (const NameValueList_t& attribute : attributes) {
        if (std::strcmp(attribute.pszName, name) == 0) {
            *value = attribute.pszValue;
            break;
        }
    }
    return 0;
}

// *name is left untouched whenever the answer is -1.
int ConfigDocument::elementName(int32_t id, const char** name) const {
    if (name == nullptr) {
        return -1;
    }
    const auto l = layout();
    const auto e = l ? element(*l, id) : std::nullopt;
    const char* text = e ? string(*l, e->name) : nullptr;
    if (text == nullptr) {
        return -1;
    }
    *name = text;
    return 0;
}

// Yields one token per data record, each pointing into the document's pool.
int ConfigDocument::data(int32_t id, std::vector<TokenList_t>& tokens) const {
    tokens.clear();
    const auto l = layout();
    const auto e = l ? element(*l, id) : std::nullopt;
    if (!e) {
        return -1;
    }
    return collectRecords(e->dataIndex, e->dataCount, tokens, [&](int32_t index) -> std::optional<TokenList_t> {
        const char* token = dataAt(*l, index);
        if (token == nullptr) {
            return std::nullopt;
        }
        return TokenList_t{token};
    });
}

// More than one data record answers 1 with *count 0, the same code the other queries use for
// running out of memory. A single record counts its blank-separated words; no records counts 0.
int ConfigDocument::dataCount(int32_t id, int32_t* count) const {
    if (count == nullptr) {
        return -1;
    }
    *count = 0;
    std::vector<TokenList_t> tokens;
    if (const int result = data(id, tokens); result != 0) {
        return result;
    }
    if (tokens.size() > 1) {
        return 1;
    }
    if (tokens.size() == 1) {
        *count = TcfCountTokens(tokens[0].pszToken);
    }
    return 0;
}

// Unlike the other queries, the words are copied into std::string. A nonzero result from dataCount
// is passed through unchanged.
int ConfigDocument::dataWords(int32_t id, std::vector<std::string>& words) const {
    words.clear();
    std::vector<TokenList_t> tokens;
    int32_t count = 0;
    if (const int result = dataCount(id, &count); result != 0) {
        return result;
    }
    if (count == 0) {
        return 0;
    }
    // Count is nonzero only when dataCount found exactly one data record, and that is the record
    // read again here.
    data(id, tokens);
    try {
        const char* p = tokens[0].pszToken;
        while (*p != '\0') {
            while (isBlank(*p)) {
                ++p;
            }
            const char* start = p;
            while (*p != '\0' && !isBlank(*p)) {
                ++p;
            }
            if (p != start) {
                words.emplace_back(start, p);
            }
        }
    } catch (const std::bad_alloc&) {
        words.clear();
        return 1;
    }
    return 0;
}

// Counts runs of non-blank characters; for example "a  bb\tc" gives 3, and null gives 0.
int TcfCountTokens(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    int count = 0;
    bool inWord = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (isBlank(*p)) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------------------

int TcfgGetRootElement(int32_t* id) { return FileHeader.rootElement(id); }
int TcfgGetChildElement(int32_t id, const char* name, int32_t* child) { return FileHeader.childElement(id, name, child); }
int TcfgGetChildElements(int32_t id, const char* name, std::vector<int32_t>& ids) {
    return FileHeader.childElements(id, name, ids);
}
int TcfgEnumElements(int32_t id, std::vector<ElementList_t>& list) { return FileHeader.enumElements(id, list); }
int TcfgEnumAttributes(int32_t id, std::vector<NameValueList_t>& list) { return FileHeader.enumAttributes(id, list); }
int TcfgGetAttribute(int32_t id, const char* name, const char** value) { return FileHeader.attribute(id, name, value); }
int TcfgGetElementName(int32_t id, const char** name) { return FileHeader.elementName(id, name); }
int TcfgGetData(int32_t id, std::vector<TokenList_t>& tokens) { return FileHeader.data(id, tokens); }
int TcfgGetDataCount(int32_t id, int32_t* count) { return FileHeader.dataCount(id, count); }
int TcfgGetDataEx(int32_t id, std::vector<std::string>& words) { return FileHeader.dataWords(id, words); }

// ---------------------------------------------------------------------------------------

namespace {

// Every context entry point refuses a context whose header or trailer word differs from
// TCFG_CONTEXT_MAGIC.
bool validContext(const tcfg_context_desc* context) {
    return context != nullptr && context->iHeader == TCFG_CONTEXT_MAGIC && context->iTrailer == TCFG_CONTEXT_MAGIC;
}

// Each call builds a document over the context's FileCopy. Texts from the _r functions point into
// that copy and stay valid until TcfgCloseFile.
ConfigDocument contextDocument(const tcfg_context_desc* context) {
    return ConfigDocument(std::span<const uint8_t>(context->FileCopy));
}

}  // namespace

// The caller owns the returned context and releases it with TcfgCloseFile; any failure answers
// null.
tcfg_context_desc* TcfgOpenFile(const char* path, int flags) {
    if (path == nullptr) {
        return nullptr;
    }
    try {
        // Opening at the end lets tellg give the file size before reading.
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in) {
            return nullptr;
        }
        const std::streamoff size = in.tellg();
        // A file shorter than the header cannot hold a layout, and the 16 MiB cap bounds the copy.
        if (size < static_cast<std::streamoff>(kHeaderSize) || size > kMaxFileSize) {
            return nullptr;
        }
        auto context = std::make_unique<tcfg_context_desc>();
        context->FileCopy.resize(static_cast<size_t>(size));
        in.seekg(0);
        if (!in.read(reinterpret_cast<char*>(context->FileCopy.data()), size)) {
            return nullptr;
        }
        // The file must at least hold the string pool its header announces.
        if (!contextDocument(context.get()).layout()) {
            return nullptr;
        }
        // Only dynamic contexts get a mutex. For the others, TcfgLock and TcfgUnlock succeed
        // without locking anything.
        if (flags == TCFG_OPEN_DYNAMIC) {
            context->Mutex = std::make_unique<std::mutex>();
        }
        return context.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The magic words are cleared first; the unique_ptr then deletes the context when the function
// returns.
void TcfgCloseFile(tcfg_context_desc* context) {
    if (!validContext(context)) {
        return;
    }
    std::unique_ptr<tcfg_context_desc> owned(context);
    owned->iHeader = 0;
    owned->iTrailer = 0;
}

// None of the _r functions locks on its own, so callers bracket their queries with TcfgLock and
// TcfgUnlock.
int TcfgLock(tcfg_context_desc* context) {
    if (!validContext(context)) {
        return -1;
    }
    if (context->Mutex) {
        context->Mutex->lock();
    }
    return 0;
}

int TcfgUnlock(tcfg_context_desc* context) {
    if (!validContext(context)) {
        return -1;
    }
    if (context->Mutex) {
        context->Mutex->unlock();
    }
    return 0;
}

// Each _r function answers -1 for an invalid context and otherwise exactly what its FileHeader
// counterpart answers.
int TcfgGetRootElement_r(tcfg_context_desc* context, int32_t* id) {
    return validContext(context) ? contextDocument(context).rootElement(id) : -1;
}
int TcfgGetChildElement_r(tcfg_context_desc* context, int32_t id, const char* name, int32_t* child) {
    return validContext(context) ? contextDocument(context).childElement(id, name, child) : -1;
}
int TcfgGetChildElements_r(tcfg_context_desc* context, int32_t id, const char* name, std::vector<int32_t>& ids) {
    return validContext(context) ? contextDocument(context).childElements(id, name, ids) : -1;
}
int TcfgEnumElements_r(tcfg_context_desc* context, int32_t id, std::vector<ElementList_t>& list) {
    return validContext(context) ? contextDocument(context).enumElements(id, list) : -1;
}
int TcfgEnumAttributes_r(tcfg_context_desc* context, int32_t id, std::vector<NameValueList_t>& list) {
    return validContext(context) ? contextDocument(context).enumAttributes(id, list) : -1;
}
int TcfgGetAttribute_r(tcfg_context_desc* context, int32_t id, const char* name, const char** value) {
    return validContext(context) ? contextDocument(context).attribute(id, name, value) : -1;
}
int TcfgGetData_r(tcfg_context_desc* context, int32_t id, std::vector<TokenList_t>& tokens) {
    return validContext(context) ? contextDocument(context).data(id, tokens) : -1;
}
int TcfgGetElementName_r(tcfg_context_desc* context, int32_t id, const char** name) {
    return validContext(context) ? contextDocument(context).elementName(id, name) : -1;
}
