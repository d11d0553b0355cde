// Writes the security library's binary configuration document from a tree of elements.
// Used by the build-time generator of the embedded document and by tests that need small
// documents of their own. Input is trusted (it is ours); output is the exact byte layout the
// reader in zbgss/config_document.h walks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/byte_reader.h"

namespace zembrica::configwriter {

struct Element {
    std::string name;
    // Stored sorted by name, whatever the order given here.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::string> data;
    std::vector<Element> children;
};

namespace detail {

// Each size is a count of little-endian 32-bit words times four. The header writes 11 words, an
// element 9, an attribute 2 string offsets and a data token 1.
constexpr int32_t kHeaderSize = 44;
constexpr int32_t kElementSize = 36;
constexpr int32_t kAttributeSize = 8;
constexpr int32_t kDataSize = 4;

// The fields hold element indexes, string offsets or record indexes. childIndex is 0 for an
// element without children.
struct ElementRecord {
    int32_t depth = 0;
    int32_t parent = 0;
    int32_t name = 0;
    int32_t childIndex = 0;
    int32_t childCount = 0;
    int32_t attributeIndex = 0;
    int32_t attributeCount = 0;
    int32_t dataIndex = 0;
    int32_t dataCount = 0;
};

class Builder {
public:
    // The empty string is interned first, so it sits at pool offset 0, and the zero name of a
    // fresh record refers to it.
    Builder() { intern(""); }

    // Pre-order walk; an element's whole block of children is numbered when the element
    // itself is visited, so siblings get consecutive indexes.
    void add(const Element& root) {
        // The root is record 0, with depth and parent both 0.
        m_elements.resize(1);
        m_elements[0].depth = 0;
        m_elements[0].parent = 0;
        visit(root, 0);
    }

    std::vector<uint8_t> bytes() const {
        // The sections follow one another without gaps. Example: three elements, one attribute and
        // no data put attributes at 44 + 108 = 152, data at 160 and strings also at 160.
        const int32_t elementOffset = kHeaderSize;
        const int32_t attributeOffset = elementOffset + kElementSize * static_cast<int32_t>(m_elements.size());
        const int32_t dataOffset = attributeOffset + kAttributeSize * static_cast<int32_t>(m_attributes.size() / 2);
        const int32_t stringsOffset = dataOffset + kDataSize * static_cast<int32_t>(m_data.size());

        std::vector<uint8_t> out;
        ByteWriter writer(out);
        writer.writeU32LE(2);  // ZbgssConfigVersion
        writer.writeU32LE(0);  // Sequence
        writer.writeU32LE(static_cast<uint32_t>(elementOffset));
        // Each section count is written as its record count minus one.
        writer.writeU32LE(static_cast<uint32_t>(m_elements.size() - 1));
        writer.writeU32LE(static_cast<uint32_t>(attributeOffset));
        writer.writeU32LE(static_cast<uint32_t>(m_attributes.size() / 2 - 1));
        writer.writeU32LE(static_cast<uint32_t>(dataOffset));
        writer.writeU32LE(static_cast<uint32_t>(m_data.size() - 1));
        writer.writeU32LE(static_cast<uint32_t>(stringsOffset));
        writer.writeU32LE(static_cast<uint32_t>(m_stringCount));
        writer.writeU32LE(static_cast<uint32_t>(m_pool.size()));
        for (const ElementRecord& e : m_elements) {
            for (int32_t field : {e.depth, e.parent, e.name, e.childIndex, e.childCount, e.attributeIndex,
                                  e.attributeCount, e.dataIndex, e.dataCount}) {
                writer.writeU32LE(static_cast<uint32_t>(field));
            }
        }
        for (int32_t offset : m_attributes) {
            writer.writeU32LE(static_cast<uint32_t>(offset));
        }
        for (int32_t offset : m_data) {
            writer.writeU32LE(static_cast<uint32_t>(offset));
        }
        writer.writeText(m_pool);
        return out;
    }

private:
    // Example: root A with children B and C, and D under B, numbers A 0, B 1, C 2 and D 3. A
    // records its children at 1 with count 2, and B at 3 with count 1.
    void visit(const Element& element, int32_t id) {
        ElementRecord& record = m_elements[static_cast<size_t>(id)];
        record.name = intern(element.name);

        // Sorting a copy leaves the caller's element untouched, and stable_sort keeps duplicate
        // names in the order given.
        auto attributes = element.attributes;
        std::stable_sort(attributes.begin(), attributes.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        record.attributeIndex = static_cast<int32_t>(m_attributes.size() / 2);
        record.attributeCount = static_cast<int32_t>(attributes.size());
        for (const auto& [name, value] : attributes) {
            m_attributes.push_back(intern(name));
            m_attributes.push_back(intern(value));
        }
        record.dataIndex = static_cast<int32_t>(m_data.size());
        record.dataCount = static_cast<int32_t>(element.data.size());
        for (const std::string& token : element.data) {
            m_data.push_back(intern(token));
        }

        const int32_t first = static_cast<int32_t>(m_elements.size());
        record.childIndex = element.children.empty() ? 0 : first;
        record.childCount = static_cast<int32_t>(element.children.size());
        // depth is copied out so the child loop below never reads through record after the vector
        // grows.
        const int32_t depth = record.depth;
        // `record` may dangle after this resize.
        m_elements.resize(m_elements.size() + element.children.size());
        for (size_t i = 0; i < element.children.size(); ++i) {
            ElementRecord& child = m_elements[static_cast<size_t>(first) + i];
            child.depth = depth + 1;
            child.parent = id;
        }
        // Children are visited only after the whole sibling block is placed, so their own children
        // are numbered after it.
        for (size_t i = 0; i < element.children.size(); ++i) {
            visit(element.children[i], first + static_cast<int32_t>(i));
        }
    }

    // Equal texts share one pool entry: interning "", "a", "bc" and "a" gives offsets 0, 1, 3 and
    // 1. A NUL inside a text would end the stored string early, so it is rejected.
    int32_t intern(const std::string& text) {
        if (text.find('\0') != std::string::npos) {
            throw std::invalid_argument("configuration text holds a NUL byte");
        }
        auto [it, inserted] = m_offsets.emplace(text, static_cast<int32_t>(m_pool.size()));
        if (inserted) {
            m_pool.append(text);
            m_pool.push_back('\0');
            ++m_stringCount;
        }
        return it->second;
    }

    std::vector<ElementRecord> m_elements;
    std::vector<int32_t> m_attributes;  // name, value, name, value, ...
    std::vector<int32_t> m_data;
    std::map<std::string, int32_t> m_offsets;
    std::string m_pool;
    int32_t m_stringCount = 0;
};

// Any text starting with @ is a reference to values[key]["value"]; a missing key throws. Other
// text, including an empty one, is returned unchanged.
inline std::string resolve(const std::string& text, const nlohmann::json& values) {
    if (text.empty() || text[0] != '@') {
        return text;
    }
    const std::string key = text.substr(1);
    if (!values.contains(key)) {
        throw std::invalid_argument("unknown value reference " + text);
    }
    return values.at(key).at("value").get<std::string>();
}

// Recurses through children. Absent attributes, data or children keys leave those lists empty, and
// every attribute value and data token is resolved.
inline Element fromJson(const nlohmann::json& node, const nlohmann::json& values) {
    Element element;
    element.name = node.at("name").get<std::string>();
    if (node.contains("attributes")) {
        for (const auto& [name, value] : node.at("attributes").items()) {
            element.attributes.emplace_back(name, resolve(value.get<std::string>(), values));
        }
    }
    if (node.contains("data")) {
        for (const auto& token : node.at("data")) {
            element.data.push_back(resolve(token.get<std::string>(), values));
        }
    }
    if (node.contains("children")) {
        for (const auto& child : node.at("children")) {
            element.children.push_back(fromJson(child, values));
        }
    }
    return element;
}

}  // namespace detail

// A fresh builder per document keeps string offsets and record indexes starting from zero.
inline std::vector<uint8_t> writeDocument(const Element& root) {
    detail::Builder builder;
    builder.add(root);
    return builder.bytes();
}

// The readable description: {"values": {name: {"value": text, ...}}, "document": element},
// an element being {"name", "attributes": {name: value}, "data": [tokens], "children": [...]}.
// Throws (nlohmann::json errors or std::invalid_argument) on a malformed description.
inline Element elementTreeFromDescription(const nlohmann::json& description) {
    // Without a values object, every @ reference throws as unknown.
    const nlohmann::json values = description.contains("values") ? description.at("values") : nlohmann::json::object();
    return detail::fromJson(description.at("document"), values);
}

}  // namespace zembrica::configwriter
