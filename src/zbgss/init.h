// Configuration of the security library, once per process: choose the configuration
// document (the embedded one unless an installation path names a file), read it into the
// mechanism table, initialise the algorithm layer, bind each enabled mechanism's operation
// table by the name "<Prefix>_vector", choose the default mechanism, call each usable
// mechanism's configure operation and build the set of indicated mechanisms.
//
// The library state goes 1 (not configured) -> 2 (configuring) -> 3 (ready). Only the
// configuring caller writes the process-wide state below; once the state is 3 it is only
// read, by any thread, without locks. A configuration that fails returns the library to
// state 1 with the table released, so that a later call may try again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zbgss/zbgss_types.h"

inline constexpr int ZBGSS_LIBRARY_NOT_CONFIGURED = 1;
inline constexpr int ZBGSS_LIBRARY_CONFIGURING = 2;
inline constexpr int ZBGSS_LIBRARY_READY = 3;

// Modes of zbgss_configure (ZbgssClientServer).
inline constexpr int ZBGSS_CONFIGURE_CLIENT = 1;
inline constexpr int ZBGSS_CONFIGURE_SERVER = 2;
inline constexpr int ZBGSS_CONFIGURE_PATH = 3;

extern std::atomic<int> LibraryStatus;
extern std::mutex zbgss_mutex;
extern int ZbgssClientServer;

// Indexes of mechanisms with these names (-1: none); the dispatch adds no trailer to their
// first tokens.
extern int Mech_ZB1;
extern int Mech_NTLMC;
extern int Mech_KRB5C;

// Legal values of the configuration document, name -> number text.
struct LegalInfo_t {
    NameValueData_t AlgNameTypeNVL;
    NameValueData_t KeyLengthTypeNVL;
    NameValueData_t KeyLengthPTypeNVL;
    NameValueData_t ModeTypeNVL;
    NameValueData_t PaddingTypeNVL;
    NameValueData_t MechPropTypeNVL;
};
extern LegalInfo_t LegalInfo;

// ---------------------------------------------------------------------------------------
// Configuration steps. Each returns a major status and sets *minor.

// The whole sequence, run by zbgss_configure while the state is 2. On success the state is
// 3; on failure the partial table is released and the state is back to 1. `information`,
// when given, receives the load-status lines and the mechanisms' configuration reports.
OM_uint32 zbgss_INT_ConfigureLibrary(OM_uint32* minor, int mode, const zbgss_buffer_desc* path,
                                     zbgss_buffer_desc* information);

// Reads the document, initialises the algorithm layer, binds the mechanisms, chooses the
// default mechanism and hands the load-status text to `information` (or drops it).
OM_uint32 zbgss_INT_LibInitialize(OM_uint32* minor, zbgss_buffer_desc* information);
// Chooses the document (the configuration file when a path is set, else the embedded one)
// and fills LegalInfo, pMechInfo and MechCount from it.
OM_uint32 zbgss_INT_GetConfig(OM_uint32* minor);
// Fills LegalInfo, pMechInfo and MechCount from FileHeader, the document already chosen.
OM_uint32 zbgss_INT_ReadConfig(OM_uint32* minor);
// Binds the operation table of every enabled mechanism; unbound ones stay unusable.
void zbgss_INT_BindMechanisms();
// The values of `attribute` on every child of the mechanism named `element` (ignoring case):
// one entry per such child, values packed from the front; a child without the attribute adds
// the warning line of `warning` and contributes no value.
OM_uint32 zbgss_INT_GetMechElementAttributes(OM_uint32* minor, int mech, const char* element,
                                             const char* attribute, OM_uint32 warning, int* count,
                                             std::vector<const char*>& values);
// Walks the configuration elements below a mechanism depth first, skipping the children
// named "MechanismProperties" and "MechQop", and calls `callback` for every other element
// with its name and attributes. A callback answering non-zero ends the walk with FAILURE.
OM_uint32 zbgss_INT_WalkMechanismElements(OM_uint32* minor, int mech, void* context,
                                          zbgss_element_callback callback);
// Releases the mechanism table, the mechanism OIDs and QOP sets, the indicated set and the
// in-memory protection's context, unloads loaded libraries and forgets the paths. Calling it
// again does nothing more.
void zbgss_INT_LibTerminate();
// What runs when the program ends (or the library is unloaded) after a configuration
// succeeded: under zbgss_mutex the state goes back to "not configured", so that a call
// still arriving answers "not ready" instead of reading freed tables, and the configuration
// is released. A configuration still running on another thread is left alone.
void zbgss_INT_ReleaseAtExit();

// Dynamic loading: STATIC_LIBRARY opens the process's own symbol scope, DYNAMIC_LIBRARY the
// named shared library with immediate binding.
inline constexpr int STATIC_LIBRARY = 0;
inline constexpr int DYNAMIC_LIBRARY = 1;
void* zbgss_INT_linux_loadLibrary(const char* file_name, int kind);

// ---------------------------------------------------------------------------------------
// Load status: lines collected during configuration for the configuring caller.

void zbgss_INT_AddLoadStrings(const char* path, const char* message);
void zbgss_INT_AddLoadStatus(const char* path, const char* message);
void zbgss_INT_LogConfigIssue(OM_uint32 status);
void zbgss_INT_LogConfigFilenameIssue(const char* file_name, const char* message);
// Moves the text into the buffer (allocated with zbgss_alloc, NUL-terminated, the NUL not
// counted) and forgets it; with no buffer the text is dropped.
void zbgss_INT_GetLoadStatus(zbgss_buffer_desc* buffer);

// ---------------------------------------------------------------------------------------
// Host callbacks: four functions a host may export to give the library its installation
// directory. The driver's host exports none of them.

int zbgss_INT_IsUSelDirPresented();

// ---------------------------------------------------------------------------------------
// The operation tables linked into the library. Each mechanism defines its table under the
// name "<Prefix>_vector" with C linkage (extern "C" const zbgss_ftn_table_struct ...), so
// that the configuration finds it here first and, failing that, among the process's symbols.
// The library refers to these names weakly: nothing else pulls a mechanism's object file out
// of a static archive, so the final link must include each mechanism whole, or that
// mechanism stays unusable.

extern "C" {
extern const zbgss_ftn_table_struct ZB2_vector;
extern const zbgss_ftn_table_struct ldapv3_vector;
extern const zbgss_ftn_table_struct gssp2gss_vector;
extern const zbgss_ftn_table_struct ZBNEGO_vector;
extern const zbgss_ftn_table_struct JWT_vector;
}

struct zbgss_vector_entry_t {
    const char* pszName;
    const zbgss_ftn_table_struct* pTable;  // null: that mechanism is not linked in
};

// The linked-in table, ended by {"NULL", null}.
const zbgss_vector_entry_t* zbgss_INT_VectorTable();
// Puts a table under a name into the linked-in table (replacing the entry of that name),
// before configuration; for tests that plug in a mechanism of their own. False when the
// table is full.
bool zbgss_INT_RegisterLinkedVector(const char* name, const zbgss_ftn_table_struct* table);
