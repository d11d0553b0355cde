/*
 * Builds small configuration documents for the tests and provides a fake mechanism whose
 * operations stand in for real ones. The document helpers assemble `Element` trees: a fixed
 * Header, the caller's mechanisms, the LegalValues lists and three global QOPs. The fake slots log
 * each call into one shared `FakeState`, and each context or credential they create is a
 * `FakeObject` from `newFakeObject` that `liveObjects` tracks until the fake frees it. The
 * scripted fields in that state set what the slots answer. `makeTable` wires the slots into two
 * operation tables, and `configureWithFakes` registers both tables and configures the library.
 */
#include "gss_test_support.h"

#include <cstring>
#include <deque>

#include "zbgss/api.h"
#include "zbgss/config_document.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace gss_test {

// ---------------------------------------------------------------------------------------
// Documents.

Element legalValues() {
    // Builds a leaf element whose attributes are the given name/value pairs, with no text and no
    // children. Across this file the third field carries text lines (as in `mechQop`) and the
    // fourth the child elements.
    auto list = [](const std::string& name, std::vector<std::pair<std::string, std::string>> values) {
        return Element{name, std::move(values), {}, {}};
    };
    // The LegalValues element itself has no attributes; it only groups the named value lists
    // below.
    Element legal{"LegalValues", {}, {}, {}};
    legal.children = {
        list("AlgorithmName", {{"NONE", "0"}, {"Blowfish", "1"}, {"AES", "2"}, {"MD5", "3"}, {"SHA1", "4"},
                               {"DH", "5"}, {"SHA256", "6"}, {"SHA512", "7"}}),
        list("KeyLength", {{"K0", "0"}, {"K128", "128"}, {"K192", "192"}, {"K256", "256"}, {"K512", "512"}}),
        list("KeyLengthP", {{"K2048", "2048"}}),
        list("Mode", {{"NONE", "0"}, {"CBC", "1"}, {"CFB", "2"}, {"ECB", "3"}, {"OFB", "4"}, {"GCM", "5"},
                      {"CCM", "6"}, {"CTR", "7"}}),
        list("Padding", {{"NoPadding", "0"}, {"PKCS5Padding", "4"}}),
        list("MechanismProperties", {{"MechanismEnabled", "1"}, {"DefaultMechanism", "16"},
                                     {"MechanismRank", "17"}, {"LdapServerPort", "29"},
                                     {"LdapClientMechanism", "43"}, {"DHKeyG", "101"},
                                     {"MechanismIgnoresQop", "111"},
                                     {"JWTSkewTime", "116"}}),
    };
    return legal;
}

// Every QOP built here uses DH key exchange with a K2048 prime length. The other values are names
// from the matching LegalValues list, so "AES" for `cipher` is the entry listed as "2" and "K256"
// the one listed as "256".
Element globalQop(const std::string& value, const std::string& cipher, const std::string& keyLength,
                  const std::string& mode, const std::string& padding, const std::string& integrity) {
    return Element{"GlobalQOP",
                   {{"Value", value},
                    {"ConfidentialityAlgorithm", cipher},
                    {"KeyLength", keyLength},
                    {"Mode", mode},
                    {"Padding", padding},
                    {"IntegrityAlgorithm", integrity},
                    {"KeyExchangeAlgorithm", "DH"},
                    {"KeyLengthP", "K2048"}},
                   {},
                   {}};
}

// Three QOPs in a fixed order: Q0, QA, QG. A `mechQop` child can name one of them by its Value, as
// the walk test does with "QA".
Element globalQops() {
    return Element{"GlobalQOPs",
                   {},
                   {},
                   {globalQop("Q0", "Blowfish", "K128", "ECB", "NoPadding", "NONE"),
                    globalQop("QA", "AES", "K128", "CBC", "PKCS5Padding", "SHA1"),
                    globalQop("QG", "AES", "K256", "GCM", "PKCS5Padding", "SHA256")}};
}

// A MechanismEnabled entry the caller passes in `properties` wins over `enabled`. For example,
// `properties` {{"LdapServerPort","636"}} with `enabled` false gets ("MechanismEnabled","no")
// appended. LibraryName is "gssp" plus the prefix, so prefix "FAKE" gives "gsspFAKE".
Element mechanism(const std::string& name, const std::string& prefix, const std::string& oid, bool enabled,
                  std::vector<std::pair<std::string, std::string>> properties, std::vector<Element> children) {
    bool hasEnabled = false;
    // Only the key is checked; a caller-supplied value is kept as given, even if it disagrees with
    // `enabled`.
    for (const auto& [key, value] : properties) {
        hasEnabled = hasEnabled || key == "MechanismEnabled";
    }
    if (!hasEnabled) {
        properties.emplace_back("MechanismEnabled", enabled ? "yes" : "no");
    }
    Element mech{"Mechanism",
                 {{"Name", name}, {"Prefix", prefix}, {"LibraryName", "gssp" + prefix}, {"InterfaceType", "custom"},
                  {"ObjectId", oid}},
                 {},
                 {}};
    // MechanismProperties is always the mechanism's first child, and the caller's extra children
    // follow in the order given.
    mech.children.push_back(Element{"MechanismProperties", std::move(properties), {}, {}});
    for (Element& child : children) {
        mech.children.push_back(std::move(child));
    }
    return mech;
}

// The QOP words become the element's single text line, and the attribute names which QOP it is.
Element mechQop(const std::string& value, const std::string& words) { return Element{"MechQop", {{"Value", value}}, {words}, {}}; }

// Top-level children always come in this order: Header, Mechanisms, LegalValues, GlobalQOPs. The
// Header carries one empty text line.
Element document(std::vector<Element> mechanisms) {
    Element root{"ZbgssConfigFile", {}, {}, {}};
    root.children.push_back(Element{"Header", {{"ConfigFileType", "User"}, {"Version", "1"}}, {""}, {}});
    root.children.push_back(Element{"Mechanisms", {}, {}, std::move(mechanisms)});
    root.children.push_back(legalValues());
    root.children.push_back(globalQops());
    return root;
}

// A deque is used because `push_back` on it never moves the vectors already stored, so references
// returned earlier stay valid. Nothing is ever removed, so each vector lives until the process
// ends.
std::vector<uint8_t>& keep(std::vector<uint8_t> bytes) {
    static std::deque<std::vector<uint8_t>> kept;
    kept.push_back(std::move(bytes));
    return kept.back();
}

void useDocument(const std::vector<uint8_t>& bytes) { FileHeader = ConfigDocument(bytes); }

// Copies the library's status text into a string and then releases the library's buffer, so the
// returned string does not depend on that buffer.
std::string takeLoadStatus() {
    zbgss_buffer_desc buffer{};
    zbgss_INT_GetLoadStatus(&buffer);
    std::string text = textOf(buffer);
    gssp_release_buffer(nullptr, &buffer);
    return text;
}

// A null value gives an empty string even when the length is non-zero. Otherwise exactly `length`
// bytes are copied, including any embedded NUL.
std::string textOf(const zbgss_buffer_desc& buffer) {
    return buffer.value == nullptr ? std::string{} : std::string(static_cast<const char*>(buffer.value), buffer.length);
}

// ---------------------------------------------------------------------------------------
// The fake mechanism.

FakeState& fake() {
    // One state is shared by every fake slot and by the tests in a process. Since each test body
    // runs in its own forked child, every test starts from the defaults declared in `FakeState`.
    static FakeState state;
    return state;
}

FakeObject* newFakeObject(int kind) {
    // Ids start at 1 and grow by one per object for the whole process, so two objects in one
    // process never share an id.
    static int nextId = 1;
    auto* object = static_cast<FakeObject*>(zbgss_alloc(sizeof(FakeObject)));
    *object = {kFakeMagic, kind, nextId++};
    ++fake().liveObjects;
    return object;
}

namespace {

// Counts every slot call. `lastStructure` is overwritten even with null, but `lastMech` only
// changes for a non-null OID, so an earlier OID survives calls that pass none.
void record(void* structure, const zbgss_OID_desc* mech = nullptr) {
    ++fake().calls;
    fake().lastStructure = structure;
    if (mech != nullptr) {
        fake().lastMech = mech;
    }
}

// Tolerates a null handle pointer or a null handle. The caller's handle is cleared, and the live
// count drops only when an object was actually freed.
void freeFake(void** object) {
    if (object != nullptr && *object != nullptr) {
        zbgss_free(*object);
        *object = nullptr;
        --fake().liveObjects;
    }
}

// Allocates exactly the text's size with no terminating NUL, so readers must use `length`. A null
// output buffer is silently skipped.
void giveText(zbgss_buffer_t out, const std::string& text) {
    if (out == nullptr) {
        return;
    }
    out->value = zbgss_alloc(text.size());
    std::memcpy(out->value, text.data(), text.size());
    out->length = text.size();
}

// A scripted failure, consumed by the first call that honours it.
bool scriptedFailure(OM_uint32* minor, OM_uint32* major) {
    // A zero `failMajor` means nothing is scripted. Once honoured, the failure is cleared, so only
    // one call fails per script.
    if (fake().failMajor == 0) {
        return false;
    }
    *major = fake().failMajor;
    zbgss_set_minor(minor, fake().failMinor);
    fake().failMajor = 0;
    return true;
}

// Records the name rather than a credential and never fails. It hands out a fresh credential
// object only when the caller asked for one.
OM_uint32 fakeAcquireCred(OM_uint32* minor, zbgss_name_t name, OM_uint32, zbgss_OID_set, int, zbgss_cred_id_t* cred,
                          zbgss_OID_set*, OM_uint32*) {
    record(name);
    if (cred != nullptr) {
        *cred = newFakeObject(ZBGSS_STRUCT_CRED);
    }
    zbgss_set_minor(minor, 0x23000190);
    return ZBGSS_S_COMPLETE;
}

// On a scripted failure the credential is left allocated and still counted live.
OM_uint32 fakeReleaseCred(OM_uint32* minor, zbgss_cred_id_t* cred) {
    record(cred != nullptr ? *cred : nullptr);
    OM_uint32 major = 0;
    if (scriptedFailure(minor, &major)) {
        return major;
    }
    freeFake(cred);
    return ZBGSS_S_COMPLETE;
}

// Records the existing context, or the credential on the first call, together with the mechanism
// OID. `context` itself is dereferenced, so it must be non-null.
OM_uint32 fakeInitSecContext(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context, zbgss_name_t,
                             zbgss_OID mech, OM_uint32, OM_uint32, zbgss_channel_bindings_t, zbgss_buffer_t input,
                             zbgss_OID*, zbgss_buffer_t output, OM_uint32*, OM_uint32*) {
    record(*context != nullptr ? *context : cred, mech);
    fake().lastInputLength = input != nullptr ? input->length : 0;
    OM_uint32 major = 0;
    if (scriptedFailure(minor, &major)) {
        return major;
    }
    // Decided after the scripted-failure check, so a failed first call creates no context.
    const bool first = *context == nullptr;
    if (first) {
        *context = newFakeObject(ZBGSS_STRUCT_CONTEXT);
    }
    // The first call answers "TOK1" with `initMajor` (CONTINUE_NEEDED by default); any later call
    // answers "TOK2" with COMPLETE.
    giveText(output, first ? "TOK1" : "TOK2");
    zbgss_set_minor(minor, 0x23000190);
    return first ? fake().initMajor : ZBGSS_S_COMPLETE;
}

// Never consults the scripted failure. The mechanism it reports back is whatever OID an earlier
// slot recorded, or null if none did.
OM_uint32 fakeAcceptSecContext(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_cred_id_t, zbgss_buffer_t input,
                               zbgss_channel_bindings_t, zbgss_name_t* source, zbgss_OID* mech, zbgss_buffer_t output,
                               OM_uint32*, OM_uint32*, zbgss_cred_id_t*) {
    record(*context);
    fake().lastInputLength = input != nullptr ? input->length : 0;
    if (*context == nullptr) {
        *context = newFakeObject(ZBGSS_STRUCT_CONTEXT);
    }
    if (source != nullptr) {
        zbgss_name_desc* name = nullptr;
        // Length 4 matches the four characters of "peer"; the name is imported as mechanism-data
        // UTF-8.
        const zbgss_buffer_desc text{4, const_cast<char*>("peer")};
        gssp_import_name(nullptr, &text, GSS_C_NT_ZBAT_MECHDATA_UTF8, &name);
        *source = name;
    }
    if (mech != nullptr) {
        *mech = fake().lastMech != nullptr ? const_cast<zbgss_OID>(fake().lastMech) : nullptr;
    }
    giveText(output, "ACK");
    zbgss_set_minor(minor, 0x23000190);
    return ZBGSS_S_COMPLETE;
}

// A scripted failure leaves the context allocated, so a test can check that the dispatch keeps it.
OM_uint32 fakeDeleteSecContext(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t) {
    record(context != nullptr ? *context : nullptr);
    OM_uint32 major = 0;
    if (scriptedFailure(minor, &major)) {
        return major;
    }
    freeFake(context);
    return ZBGSS_S_COMPLETE;
}

OM_uint32 fakeWrap(OM_uint32* minor, zbgss_ctx_id_t context, int, OM_uint32, zbgss_buffer_t input, int* conf_state,
                   zbgss_buffer_t output) {
    record(context);
    fake().lastInputLength = input != nullptr ? input->length : 0;
    OM_uint32 major = 0;
    if (scriptedFailure(minor, &major)) {
        return major;
    }
    // Always claims confidentiality was applied.
    if (conf_state != nullptr) {
        *conf_state = 1;
    }
    giveText(output, "wrapped");
    zbgss_set_minor(minor, 0x23000191);
    return ZBGSS_S_COMPLETE;
}

// Neither unwrap nor get_mic consults the scripted failure.
OM_uint32 fakeUnwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output, int*,
                     OM_uint32*) {
    record(context);
    fake().lastInputLength = input != nullptr ? input->length : 0;
    giveText(output, "plain");
    zbgss_set_minor(minor, 0x23000191);
    return ZBGSS_S_COMPLETE;
}

OM_uint32 fakeGetMic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32, zbgss_buffer_t, zbgss_buffer_t token) {
    record(context);
    giveText(token, "mic");
    zbgss_set_minor(minor, 0x23000191);
    return ZBGSS_S_COMPLETE;
}

// Answers a set holding exactly one name type. The result is that of adding the member; the status
// of creating the set is not checked.
OM_uint32 fakeInquireNamesForMech(OM_uint32* minor, zbgss_OID mech, zbgss_OID_set* types) {
    record(nullptr, mech);
    gssp_create_empty_oid_set(minor, types);
    return gssp_add_oid_set_member(minor, GSS_C_NT_ZBAT_MECHDATA_UTF8, types);
}

OM_uint32 fakeIndicateMechs(OM_uint32* minor, zbgss_OID_set* mechs) {
    // Both fakes answer the OIDs of every mechanism they could stand for; only usable ones
    // may reach the library's set.
    static unsigned char zb2[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01, 0x01, 0x09};
    // The arrays are static so the storage that the temporary descriptors point at outlives this
    // call. Only the status of the last add is returned.
    static unsigned char zb1[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01, 0x01, 0x08};
    zbgss_OID_desc zb2Oid{sizeof zb2, zb2};
    zbgss_OID_desc zb1Oid{sizeof zb1, zb1};
    gssp_create_empty_oid_set(minor, mechs);
    gssp_add_oid_set_member(minor, &zb2Oid, mechs);
    return gssp_add_oid_set_member(minor, &zb1Oid, mechs);
}

OM_uint32 fakeDisplayStatus(OM_uint32* minor, OM_uint32, int, zbgss_OID mech, OM_uint32* context,
                            zbgss_buffer_t text) {
    record(nullptr, mech);
    giveText(text, "fake mechanism text");
    // A message context of 0 tells the caller there are no further messages, so a status display
    // loop stops after this one text.
    if (context != nullptr) {
        *context = 0;
    }
    zbgss_set_minor(minor, 0);
    return ZBGSS_S_COMPLETE;
}

OM_uint32 fakeInquirePropertiesForUser(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t properties) {
    record(context);
    giveText(properties, "user=alice");
    zbgss_set_minor(minor, 0x23000191);
    return ZBGSS_S_COMPLETE;
}

// Shared body of both configure fakes: it counts the call, records the mode and returns the
// scripted major and minor. A report is written only when both the report buffer and the text are
// non-null.
OM_uint32 configureAnswer(OM_uint32* minor, int mode, zbgss_buffer_t report, OM_uint32 major, OM_uint32 minorValue,
                          const char* text) {
    ++fake().configureCalls;
    fake().lastConfigureMode = mode;
    if (report != nullptr && text != nullptr) {
        giveText(report, text);
    }
    zbgss_set_minor(minor, minorValue);
    return major;
}

OM_uint32 fakeConfigureA(OM_uint32* minor, int mode, zbgss_buffer_t, zbgss_buffer_t report) {
    // Runs the hook before answering, so a test can act while the library is inside its
    // configuration, as the concurrent-caller test does.
    if (fake().duringConfigureA != nullptr) {
        fake().duringConfigureA();
    }
    return configureAnswer(minor, mode, report, fake().configureMajorA, fake().configureMinorA, fake().reportA);
}

OM_uint32 fakeConfigureB(OM_uint32* minor, int mode, zbgss_buffer_t, zbgss_buffer_t report) {
    // B always reports "B configured\n" whenever the library passes it a report buffer.
    return configureAnswer(minor, mode, report, fake().configureMajorB, fake().configureMinorB, "B configured\n");
}

zbgss_ftn_table_struct makeTable(bool full) {
    // Value-initialised, so every slot not assigned below stays null.
    zbgss_ftn_table_struct table{};
    table.ftn_gssp_acquire_cred = fakeAcquireCred;
    table.ftn_gssp_release_cred = fakeReleaseCred;
    table.ftn_gssp_init_sec_context = fakeInitSecContext;
    table.ftn_gssp_accept_sec_context = fakeAcceptSecContext;
    table.ftn_gssp_delete_sec_context = fakeDeleteSecContext;
    table.ftn_gssp_wrap = fakeWrap;
    table.ftn_gssp_unwrap = fakeUnwrap;
    table.ftn_gssp_inquire_names_for_mech = fakeInquireNamesForMech;
    table.ftn_gssp_indicate_mechs = fakeIndicateMechs;
    table.ftn_gssp_display_status = fakeDisplayStatus;
    table.ftn_gssp_inquire_properties_for_user = fakeInquirePropertiesForUser;
    // `full` picks A's configure operation and adds get_mic; table B has neither.
    table.ftn_gssp_configure = full ? fakeConfigureA : fakeConfigureB;
    if (full) {
        table.ftn_gssp_get_mic = fakeGetMic;
    }
    return table;
}

}  // namespace

const zbgss_ftn_table_struct* fakeTableA() {
    // Built once on first use; the returned pointer stays valid for the process, which
    // registration relies on.
    static const zbgss_ftn_table_struct table = makeTable(true);
    return &table;
}

const zbgss_ftn_table_struct* fakeTableB() {
    static const zbgss_ftn_table_struct table = makeTable(false);
    return &table;
}

// A failing ASSERT returns from this function at once, so a caller sees the failure but keeps
// running. The null path and null report buffer select the embedded document.
void configureWithFakes() {
    ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ZB2_vector", fakeTableA()));
    ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("JWT_vector", fakeTableB()));
    OM_uint32 minor = 0;
    const OM_uint32 major = zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr);
    ASSERT_EQ(major, ZBGSS_S_COMPLETE) << std::hex << "minor 0x" << minor;
}

}  // namespace gss_test
