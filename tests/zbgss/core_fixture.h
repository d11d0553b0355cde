// A small mechanism table for the core helpers' tests: it replaces the process-wide table
// for the life of the fixture and puts the previous one back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zbgss/gssp_helpers.h"

namespace zbgss_test {

// Helpers for the core tests. bytesOf and textOf copy a buffer's contents, and a null value gives
// an empty result. PropertyBufferBuilder appends property records in the layout the configuration
// writes: id, total length, type, then either an int32 or a 16-bit length followed by text.
// FakeMechTable turns a list of Mech descriptions into MechInfo_t entries, converting each OID
// text to DER with gssp_oidstr_to_oidder. It installs them as pMechInfo, MechCount and
// DefaultMech, and its destructor frees the OID storage and restores the saved globals. The
// MechInfo_t pointers point into strings and vectors owned by m_mechs, so they remain valid only
// while the fixture lives.
inline std::vector<uint8_t> bytesOf(const zbgss_buffer_desc& buffer) {
    const auto* data = static_cast<const uint8_t*>(buffer.value);
    return data == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(data, data + buffer.length);
}

inline std::string textOf(const zbgss_buffer_desc& buffer) {
    return buffer.value == nullptr ? std::string{} : std::string(static_cast<const char*>(buffer.value), buffer.length);
}

// Property records in the layout the configuration writes.
class PropertyBufferBuilder {
public:
    PropertyBufferBuilder& integer(uint16_t id, int32_t value) { return value_record(id, ZBGSS_PROP_INTEGER, value); }
    PropertyBufferBuilder& boolean(uint16_t id, bool value) { return value_record(id, ZBGSS_PROP_BOOLEAN, value ? 1 : 0); }
    // The total length comes from zbgss_prop_text_record_length. The record is zero-filled, so any
    // padding after the text stays zero. The text length is stored at offset 8 and the text itself
    // from offset 10.
    PropertyBufferBuilder& text(uint16_t id, const std::string& value) {
        const size_t length = zbgss_prop_text_record_length(value.size());
        std::vector<uint8_t> record(length, 0);
        put16(record, 0, id);
        put16(record, 2, static_cast<uint16_t>(length));
        const uint32_t type = ZBGSS_PROP_STRING;
        std::memcpy(record.data() + 4, &type, 4);
        put16(record, 8, static_cast<uint16_t>(value.size()));
        std::memcpy(record.data() + 10, value.data(), value.size());
        m_bytes.insert(m_bytes.end(), record.begin(), record.end());
        return *this;
    }
    // Appends bytes exactly as given, which lets a test build records that do not follow the
    // layout.
    PropertyBufferBuilder& raw(const std::vector<uint8_t>& bytes) {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    static void put16(std::vector<uint8_t>& out, size_t at, uint16_t value) { std::memcpy(out.data() + at, &value, 2); }
    // Booleans go through here as int32 0 or 1, so boolean and integer records differ only in
    // their type field.
    PropertyBufferBuilder& value_record(uint16_t id, uint32_t type, int32_t value) {
        std::vector<uint8_t> record(ZBGSS_PROP_VALUE_RECORD_SIZE, 0);
        put16(record, 0, id);
        put16(record, 2, ZBGSS_PROP_VALUE_RECORD_SIZE);
        std::memcpy(record.data() + 4, &type, 4);
        std::memcpy(record.data() + 8, &value, 4);
        m_bytes.insert(m_bytes.end(), record.begin(), record.end());
        return *this;
    }
    std::vector<uint8_t> m_bytes;
};

// Not copyable: a copy would restore the saved globals and free the OID storage a second time.
class FakeMechTable {
public:
    struct Mech {
        std::string name;
        std::string oid;
        bool usable = true;
        std::string qopOid;  // legacy QOP OID text, empty for none
        std::vector<uint8_t> properties;
    };

    static Mech mech(std::string name, std::string oid, bool usable = true, std::string qopOid = {},
                     std::vector<uint8_t> properties = {}) {
        Mech m;
        m.name = std::move(name);
        m.oid = std::move(oid);
        m.usable = usable;
        m.qopOid = std::move(qopOid);
        m.properties = std::move(properties);
        return m;
    }

    // The previous globals are saved in the initialiser list, before the constructor body replaces
    // them.
    explicit FakeMechTable(std::vector<Mech> mechs, int defaultMech = 0)
        : m_mechs(std::move(mechs)),
          m_savedInfo(pMechInfo),
          m_savedCount(MechCount),
          m_savedDefault(DefaultMech) {
        m_table.resize(m_mechs.size());
        for (size_t i = 0; i < m_mechs.size(); ++i) {
            MechInfo_t& info = m_table[i];
            info = MechInfo_t{};
            // These pointers point into m_mechs, which is not changed after construction, so its
            // strings and property data stay in place.
            info.pszMechName = m_mechs[i].name.c_str();
            info.pszMechOidString = m_mechs[i].oid.c_str();
            info.fEnabled = m_mechs[i].usable ? 1 : 0;
            info.fUseMech = m_mechs[i].usable ? 1 : 0;
            size_t length = 0;
            unsigned char* bytes = nullptr;
            EXPECT_EQ(gssp_oidstr_to_oidder(nullptr, 0, 0, info.pszMechOidString, &length, &bytes), 0u);
            info.MechOid = {static_cast<OM_uint32>(length), bytes};
            // Only a mechanism with non-empty qopOid gets a one-member QOP OID set and
            // LegacyQopCount 1. The temporary DER bytes are freed after being added to the set.
            if (!m_mechs[i].qopOid.empty()) {
                unsigned char* qop = nullptr;
                size_t qop_length = 0;
                EXPECT_EQ(gssp_oidstr_to_oidder(nullptr, 0, 0, m_mechs[i].qopOid.c_str(), &qop_length, &qop), 0u);
                zbgss_OID_desc member = {static_cast<OM_uint32>(qop_length), qop};
                gssp_create_empty_oid_set(nullptr, &info.pQopOidSet);
                gssp_add_oid_set_member(nullptr, &member, &info.pQopOidSet);
                zbgss_free(qop);
                info.LegacyQopCount = 1;
            }
            // An empty property list is installed as a null value with length 0.
            info.MechPropBuffer = {m_mechs[i].properties.size(),
                                   m_mechs[i].properties.empty() ? nullptr : m_mechs[i].properties.data()};
        }
        pMechInfo = m_table.data();
        MechCount = static_cast<int>(m_table.size());
        DefaultMech = defaultMech;
    }

    ~FakeMechTable() {
        for (MechInfo_t& info : m_table) {
            zbgss_free(info.MechOid.elements);
            gssp_release_oid_set(nullptr, &info.pQopOidSet);
        }
        pMechInfo = m_savedInfo;
        MechCount = m_savedCount;
        DefaultMech = m_savedDefault;
    }

    FakeMechTable(const FakeMechTable&) = delete;
    FakeMechTable& operator=(const FakeMechTable&) = delete;

    MechInfo_t& info(int index) { return m_table[static_cast<size_t>(index)]; }
    zbgss_OID oid(int index) { return &m_table[static_cast<size_t>(index)].MechOid; }

private:
    std::vector<Mech> m_mechs;
    std::vector<MechInfo_t> m_table;
    MechInfo_t* m_savedInfo;
    int m_savedCount;
    int m_savedDefault;
};

}  // namespace zbgss_test
