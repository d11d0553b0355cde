// The 37 exported functions. Each runs its body behind one boundary (capi_boundary.h); the
// jsgo functions are the go ones with the jsgo form of rows and metadata; the rgo functions
// read their inputs through pointers, run the go body, and return texts as count and address.
// A function checks its required output pointers before anything else (see outputsGiven).
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>

#include "capi/capi_bodies.h"
#include "capi/capi_boundary.h"
#include "capi/capi_log.h"
#include "capi/capi_memory.h"
#include "capi/zembricasql.h"

namespace zembrica::capi {

namespace {

// The seam tests install, null when none; atomic so a seam stored by one thread and loaded by a
// call on another is no data race.
std::atomic<FailureSeam> g_failureSeam{nullptr};

// An 8-byte cell of an R vector, read and written without assuming its alignment.
uint64_t loadU(const void* cell) {
    // Reads through memcpy so an R cell at any alignment is read without undefined behaviour; a
    // null cell reads as 0, so an absent log cell gives log 0.
    uint64_t v = 0;
    if (cell != nullptr) std::memcpy(&v, cell, sizeof v);
    return v;
}

// A null cell is skipped, so the rgo functions may store into an output the caller did not give.
void storeU(void* cell, uint64_t v) {
    if (cell != nullptr) std::memcpy(cell, &v, sizeof v);
}

// The address as a number for an 8-byte R cell; null gives 0.
uint64_t addressOf(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// NULL gives (0, 0); a text gives its length with the NUL and its address.
void marshalOutputString(const char* text, int32_t* pnByteCount, void* puPtr) {
    // The count holds the terminating NUL: "abc" gives 4 and its address, NULL gives 0 and 0. Each
    // of the two outputs is written only when its pointer is given.
    if (pnByteCount != nullptr) *pnByteCount = text == nullptr ? 0 : static_cast<int32_t>(std::strlen(text) + 1);
    storeU(puPtr, addressOf(text));
}

// A required output pointer (or an input the function reads through) and its parameter name.
struct Output {
    // Only compared with null, never read through.
    const void* pointer;
    // The parameter name placed before " is NULL" in the refusal text.
    const char* name;
};

// Writes "NAME is NULL" to the error out; false.
[[gnu::noinline]] bool refuseNullOutput(char** ppcError, const char* name) noexcept {
    // ppcError is known non-null here (outputsGiven checked it). If building or storing the text
    // throws, the error out is left null rather than holding a partial text; the exception never
    // leaves this noexcept function.
    try {
        setErrorText(ppcError, std::string(name) + " is NULL");
    } catch (...) {
        *ppcError = nullptr;
    }
    // Always false, so outputsGiven can return the refusal's result directly.
    return false;
}

// Whether the error out and every required output are given. A NULL output is named in the
// error out ("puConnHandle is NULL") and the function returns before doing any work: no
// logon, no request, no allocation but that text. With a NULL error out there is no one to
// tell, and the function returns all the same. Only three outputs may be NULL: the error out
// of CloseConnection and the byte counts of ResultMetaData and FetchRow; they are not listed.
//
// The checks are inlined into each function (a row fetch runs them per row); only the refusal
// is a call.
[[gnu::always_inline]] inline bool outputsGiven(char** ppcError, std::initializer_list<Output> outputs) noexcept {
    // A null error out is checked first, so with nowhere to write, not even the listed outputs are
    // examined.
    if (ppcError == nullptr) return false;
    // Checked in the order listed and only the first null is named: goResultMetaData with both
    // outputs null reports "puActivityCount is NULL".
    for (const Output& out : outputs) {
        if (out.pointer == nullptr) [[unlikely]] return refuseNullOutput(ppcError, out.name);
    }
    return true;
}

// The same for an rgo function, whose error out is the pair of byte count and address.
bool rgoOutputsGiven(int32_t* pnErrorByteCount, void* puErrorPtr, std::initializer_list<Output> outputs) noexcept {
    // Both halves of the rgo error out are needed to hand back any text; if either is missing the
    // function returns silently.
    if (pnErrorByteCount == nullptr || puErrorPtr == nullptr) return false;
    // The go check runs against a local error out, whose refusal text is then handed out as a
    // pair: "puLog is NULL" gives count 14 and its address.
    char* error = nullptr;
    if (outputsGiven(&error, outputs)) return true;
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
    return false;
}

}  // namespace

// Null removes the seam, since callFailureSeam calls only a non-null one.
void setFailureSeam(FailureSeam seam) { g_failureSeam.store(seam); }

void callFailureSeam(std::string_view function) {
    // Loaded once, so a seam removed mid-call is still called this once; whatever it throws is
    // caught by guarded like a body failure.
    if (FailureSeam seam = g_failureSeam.load()) seam(function);
}

// With no error out the exception is dropped; every exception is swallowed either way.
void reportEscapedException(std::string_view function, char** ppcError, std::exception_ptr escaped) noexcept {
    if (ppcError == nullptr) return;
    try {
        // Rethrowing the captured exception lets the catch clauses below choose the text by its
        // type.
        std::rethrow_exception(escaped);
    } catch (const std::bad_alloc&) {
        // bad_alloc is matched before std::exception, which it derives from, so it gets the fixed
        // short text, not the formatted one.
        setErrorText(ppcError, "Memory allocation failure");  // a short text, likeliest to fit
    } catch (const std::exception& e) {
        try {
            // For example "goCreateRows failed: " followed by the exception's what() text.
            setErrorText(ppcError, fmt::format("{} failed: {}", function, e.what()));
        } catch (...) {
            // Formatting or storing the longer text can itself throw; the fixed text is the
            // fallback.
            setErrorText(ppcError, "Memory allocation failure");
        }
    } catch (...) {
        // Anything not derived from std::exception has no text to show.
        setErrorText(ppcError, "Unknown failure");
    }
}

}  // namespace zembrica::capi

using namespace zembrica::capi;
using zembrica::capi::Form;
using zembrica::hasTraceLog;

extern "C" {

// --- go -------------------------------------------------------------------------------------

void goParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) {
    // The go family takes no immediate output, so the body gets a null pointer for it.
    if (!outputsGiven(ppcError, {{puLog, "puLog"}})) return;
    guarded("goParseParams", ppcError, [&] { parseParams(pcConnectParams, ppcError, puLog, nullptr); });
}

// Only the combined output is required; the two input texts are passed through unchecked, null or
// not.
void goCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError, char** ppcCombined) {
    if (!outputsGiven(ppcError, {{ppcCombined, "ppcCombined"}})) return;
    guarded("goCombineJSON", ppcError, [&] { combineJSON(pcConnectParams, pcConnectArgs, ppcError, ppcCombined); });
}

// The count is passed as given; any range checks are the body's.
void goGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, char** ppcRandom) {
    if (!outputsGiven(ppcError, {{ppcRandom, "ppcRandom"}})) return;
    guarded("goGetRandomBytes", ppcError, [&] { getRandomBytes(uLog, nRandomByteCount, ppcError, ppcRandom); });
}

// A null version or parameter text is passed to the body as is; only the handle output is
// required.
void goCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                        uint64_t* puConnHandle) {
    if (!outputsGiven(ppcError, {{puConnHandle, "puConnHandle"}})) return;
    guarded("goCreateConnection", ppcError,
            [&] { createConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle); });
}

// No output check: the error out may be null here, in which case a failure inside is swallowed by
// reportEscapedException.
void goCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) {
    guarded("goCloseConnection", ppcError, [&] { closeConnection(uLog, uConnHandle, ppcError); });
}

void goPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) {
    // The status is zeroed before the body runs, so a ping that throws reports 0.
    if (pnStatus == nullptr) return;  // no status, no error out: nothing to do
    *pnStatus = 0;
    // A null error out, so a thrown exception leaves the status at 0 with no text; the status is
    // overwritten only when pingConnection returns.
    guarded("goPingConnection", nullptr, [&] { *pnStatus = pingConnection(uLog, uConnHandle); });
}

void goCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText, uint64_t uBindValuesByteCount,
                  char* pcBindValues, char** ppcError, uint64_t* puRowsHandle) {
    // Bind values and their byte count are passed unchecked.
    if (!outputsGiven(ppcError, {{puRowsHandle, "puRowsHandle"}})) return;
    guarded("goCreateRows", ppcError, [&] {
        createRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError, puRowsHandle);
    });
}

void goResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                      int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData) {
    // The metadata byte count is not listed: it may be null.
    if (!outputsGiven(ppcError, {{puActivityCount, "puActivityCount"}, {ppcColumnMetaData, "ppcColumnMetaData"}})) {
        return;
    }
    // Form::Go selects the go form of the metadata text.
    guarded("goResultMetaData", ppcError, [&] {
        resultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, pnColumnMetaDataByteCount, ppcColumnMetaData,
                       Form::Go);
    });
}

void goResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt) {
    if (!outputsGiven(ppcError, {{pnPOSIXlt, "pnPOSIXlt"}})) return;
    guarded("goResultPOSIXlt", ppcError, [&] { resultPOSIXlt(uLog, uRowsHandle, ppcError, pnPOSIXlt); });
}

void goFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
                char** ppcColumnValues) {
    // The values byte count is not listed and may be null; the check is inlined because this runs
    // once per row.
    if (!outputsGiven(ppcError, {{ppcColumnValues, "ppcColumnValues"}})) return;
    guarded("goFetchRow", ppcError, [&] {
        fetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues, Form::Go);
    });
}

void goNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) {
    // pcAvail must point at one writable char the body sets.
    if (!outputsGiven(ppcError, {{pcAvail, "pcAvail"}})) return;
    guarded("goNextResult", ppcError, [&] { nextResult(uLog, uRowsHandle, ppcError, pcAvail); });
}

void goCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
    // Nothing but the error out is required; unlike CloseConnection, a null error out returns at
    // once.
    if (!outputsGiven(ppcError, {})) return;
    guarded("goCloseRows", ppcError, [&] { closeRows(uLog, uRowsHandle, ppcError); });
}

void goFreePointer(uint64_t uLog, char* p) {
    // There is no error out: a failure while releasing is swallowed.
    guarded("goFreePointer", nullptr, [&] {
        // The trace scope spans the release, so its leave line follows it even if releaseHandedOut
        // throws.
        CapiTraceScope trace(uLog, "goFreePointer", "p", static_cast<const void*>(p));
        releaseHandedOut(uLog, p);
    });
}

// --- jsgo -----------------------------------------------------------------------------------

void jsgoParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) {
    // The same body as goParseParams; the jsgo family differs only where a Form is chosen.
    if (!outputsGiven(ppcError, {{puLog, "puLog"}})) return;
    guarded("jsgoParseParams", ppcError, [&] { parseParams(pcConnectParams, ppcError, puLog, nullptr); });
}

void jsgoCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                          uint64_t* puConnHandle) {
    if (!outputsGiven(ppcError, {{puConnHandle, "puConnHandle"}})) return;
    guarded("jsgoCreateConnection", ppcError,
            [&] { createConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle); });
}

void jsgoCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) {
    // As goCloseConnection, the error out may be null.
    guarded("jsgoCloseConnection", ppcError, [&] { closeConnection(uLog, uConnHandle, ppcError); });
}

void jsgoPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) {
    if (pnStatus == nullptr) return;  // no status, no error out: nothing to do
    *pnStatus = 0;
    // As goPingConnection: status 0 unless pingConnection returns.
    guarded("jsgoPingConnection", nullptr, [&] { *pnStatus = pingConnection(uLog, uConnHandle); });
}

void jsgoCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText, uint64_t uBindValuesByteCount,
                    char* pcBindValues, char** ppcError, uint64_t* puRowsHandle) {
    if (!outputsGiven(ppcError, {{puRowsHandle, "puRowsHandle"}})) return;
    guarded("jsgoCreateRows", ppcError, [&] {
        createRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError, puRowsHandle);
    });
}

void jsgoResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                        int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData) {
    if (!outputsGiven(ppcError, {{puActivityCount, "puActivityCount"}, {ppcColumnMetaData, "ppcColumnMetaData"}})) {
        return;
    }
    guarded("jsgoResultMetaData", ppcError, [&] {
        // Form::Js selects the jsgo form of the metadata text.
        resultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, pnColumnMetaDataByteCount, ppcColumnMetaData,
                       Form::Js);
    });
}

void jsgoFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
                  char** ppcColumnValues) {
    if (!outputsGiven(ppcError, {{ppcColumnValues, "ppcColumnValues"}})) return;
    guarded("jsgoFetchRow", ppcError, [&] {
        // Form::Js selects the jsgo form of the row text.
        fetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues, Form::Js);
    });
}

void jsgoNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) {
    if (!outputsGiven(ppcError, {{pcAvail, "pcAvail"}})) return;
    guarded("jsgoNextResult", ppcError, [&] { nextResult(uLog, uRowsHandle, ppcError, pcAvail); });
}

void jsgoCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
    if (!outputsGiven(ppcError, {})) return;
    // As goCloseRows, only the error out is required.
    guarded("jsgoCloseRows", ppcError, [&] { closeRows(uLog, uRowsHandle, ppcError); });
}

void jsgoFreePointer(uint64_t uLog, char* p) {
    guarded("jsgoFreePointer", nullptr, [&] {
        // Its trace lines carry the same function name goFreePointer uses.
        CapiTraceScope trace(uLog, "goFreePointer", "p", static_cast<const void*>(p));
        releaseHandedOut(uLog, p);
    });
}

// --- rgo ------------------------------------------------------------------------------------

void rgoParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount, void* puErrorPtr, void* puLog,
                    int32_t* pnImmediate) {
    // Unlike the go family, the immediate output is required and handed to the body directly.
    if (!rgoOutputsGiven(pnErrorByteCount, puErrorPtr, {{puLog, "puLog"}, {pnImmediate, "pnImmediate"}})) return;
    char* error = nullptr;
    guarded("rgoParseParams", &error, [&] {
        uint64_t log = 0;
        // Inputs arrive as a pointer to the text; a null pointer gives the body a null text.
        parseParams(ppcConnectParams != nullptr ? *ppcConnectParams : nullptr, &error, &log, pnImmediate);
        // The log is stored only on success, so on failure the caller's cell keeps its prior
        // value.
        if (error == nullptr) storeU(puLog, log);
    });
    // Written after the boundary, so a text set by reportEscapedException is handed out too.
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int32_t* pnErrorByteCount, void* puErrorPtr,
                    int32_t* pnCombinedByteCount, void* puCombinedPtr) {
    // Both halves of the combined output are required, as for the error.
    if (!rgoOutputsGiven(pnErrorByteCount, puErrorPtr,
                         {{pnCombinedByteCount, "pnCombinedByteCount"}, {puCombinedPtr, "puCombinedPtr"}})) {
        return;
    }
    char* error = nullptr;
    char* combined = nullptr;
    guarded("rgoCombineJSON", &error, [&] {
        combineJSON(ppcConnectParams != nullptr ? *ppcConnectParams : nullptr,
                    ppcConnectArgs != nullptr ? *ppcConnectArgs : nullptr, &error, &combined);
    });
    // Both pairs are always written: when nothing was combined the combined cells get 0 and 0.
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
    marshalOutputString(combined, pnCombinedByteCount, puCombinedPtr);
}

void rgoGetRandomBytes(void* puLog, int32_t* pnRandomByteCount, int32_t* pnErrorByteCount, void* puErrorPtr,
                       void* ppcRandom) {
    if (!rgoOutputsGiven(pnErrorByteCount, puErrorPtr,
                         {{pnRandomByteCount, "pnRandomByteCount"}, {ppcRandom, "ppcRandom"}})) {
        return;
    }
    char* error = nullptr;
    // Read before the boundary; loadU does not throw, and an absent cell gives log 0.
    const uint64_t log = loadU(puLog);
    guarded("rgoGetRandomBytes", &error, [&] {
        // The count is read through its pointer, which the check above made non-null.
        const int32_t count = *pnRandomByteCount;
        // The enter text is formatted only when the log traces, so a plain call skips formatting.
        CapiTraceScope trace(log, !hasTraceLog(log) ? std::string() : fmt::format("> enter rgoGetRandomBytes nRandomByteCount={}", count),
                             "< leave rgoGetRandomBytes");
        char* random = nullptr;
        getRandomBytes(log, count, &error, &random);
        // The address is stored only when bytes were produced; otherwise the caller's cell is
        // untouched.
        if (random != nullptr) storeU(ppcRandom, addressOf(random));
    });
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rgoCreateConnection(void* puLog, char** ppcVersionNumber, char** ppcConnectParams, int32_t* pnErrorByteCount,
                         void* puErrorPtr, void* puConnHandle) {
    if (!rgoOutputsGiven(pnErrorByteCount, puErrorPtr, {{puConnHandle, "puConnHandle"}})) return;
    char* error = nullptr;
    const uint64_t log = loadU(puLog);
    guarded("rgoCreateConnection", &error, [&] {
        CapiTraceScope trace(log, "> enter rgoCreateConnection", "< leave rgoCreateConnection");
        uint64_t handle = 0;
        createConnection(log, ppcVersionNumber != nullptr ? *ppcVersionNumber : nullptr,
                         ppcConnectParams != nullptr ? *ppcConnectParams : nullptr, &error, &handle);
        // The handle is stored only when there is no error text, even if the body set a handle.
        if (error == nullptr) storeU(puConnHandle, handle);
    });
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rgoCloseConnection(void* puLog, void* puConnHandle, int32_t* pnErrorByteCount, void* puErrorPtr) {
    // No output check: a null error pair is tolerated, since marshalOutputString and loadU skip
    // null cells.
    char* error = nullptr;
    const uint64_t log = loadU(puLog);
    guarded("rgoCloseConnection", &error, [&] {
        const uint64_t handle = loadU(puConnHandle);
        CapiTraceScope trace(log, "rgoCloseConnection", "uConnHandle", handle);
        closeConnection(log, handle, &error);
    });
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rgoPingConnection(void* puLog, void* puConnHandle, int32_t* pnStatus) {
    if (pnStatus == nullptr) return;  // no status, no error out: nothing to do
    *pnStatus = 0;
    guarded("rgoPingConnection", nullptr, [&] {
        const uint64_t log = loadU(puLog);
        const uint64_t handle = loadU(puConnHandle);
        // As the go ping, the status stays 0 unless pingConnection returns; the handle cell is
        // read inside the boundary.
        CapiTraceScope trace(log, "rgoPingConnection", "uConnHandle", handle);
        *pnStatus = pingConnection(log, handle);
    });
}

void rgoCreateRows(void* puLog, void* puConnHandle, char** ppcRequestText, void* puBindValuesByteCount,
                   unsigned char* pcBindValues, int32_t* pnErrorByteCount, void* puErrorPtr, void* puRowsHandle) {
    if (!rgoOutputsGiven(pnErrorByteCount, puErrorPtr, {{puRowsHandle, "puRowsHandle"}})) return;
    char* error = nullptr;
    const uint64_t log = loadU(puLog);
    guarded("rgoCreateRows", &error, [&] {
        const uint64_t handle = loadU(puConnHandle);
        CapiTraceScope trace(log, "rgoCreateRows", "uConnHandle", handle);
        uint64_t rowsHandle = 0;
        // The bind byte count arrives as an 8-byte cell, so an absent cell reads as 0.
        createRows(log, handle, ppcRequestText != nullptr ? *ppcRequestText : nullptr, loadU(puBindValuesByteCount),
                   pcBindValues, &error, &rowsHandle);
        // Stored when the handle is non-zero, not when the error text is null as for a connection.
        if (rowsHandle != 0) storeU(puRowsHandle, rowsHandle);
    });
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rgoResultMetaData(void* puLog, void* puRowsHandle, int32_t* pnErrorByteCount, void* puErrorPtr,
                       void* puActivityCount, int32_t* pnColumnMetaDataByteCount, void* ppcColumnMetaData) {
    if (!rgoOutputsGiven(pnErrorByteCount, puErrorPtr,
                         {{puActivityCount, "puActivityCount"}, {ppcColumnMetaData, "ppcColumnMetaData"}})) {
        return;
    }
    char* error = nullptr;
    const uint64_t log = loadU(puLog);
    guarded("rgoResultMetaData", &error, [&] {
        const uint64_t handle = loadU(puRowsHandle);
        CapiTraceScope trace(log, "rgoResultMetaData", "uRowsHandle", handle);
        // The caller's activity count is passed in, not 0, so the body starts from the cell's
        // value.
        uint64_t activity = loadU(puActivityCount);
        char* metadata = nullptr;
        resultMetaData(log, handle, &error, &activity, pnColumnMetaDataByteCount, &metadata, Form::Go);
        // Written back whenever the body returns, error or not.
        storeU(puActivityCount, activity);
        // The metadata address is stored only when there is a text; the byte count is written by
        // the body directly and may be null.
        if (metadata != nullptr) storeU(ppcColumnMetaData, addressOf(metadata));
    });
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rgoResultPOSIXlt(void* puLog, void* puRowsHandle, int32_t* pnErrorByteCount, void* puErrorPtr,
                      int32_t* pnPOSIXlt) {
    if (!rgoOutputsGiven(pnErrorByteCount, puErrorPtr, {{pnPOSIXlt, "pnPOSIXlt"}})) return;
    char* error = nullptr;
    const uint64_t log = loadU(puLog);
    guarded("rgoResultPOSIXlt", &error, [&] {
        const uint64_t handle = loadU(puRowsHandle);
        CapiTraceScope trace(log, "rgoResultPOSIXlt", "uRowsHandle", handle);
        // pnPOSIXlt is passed straight through: it is an int32 vector, not an 8-byte cell.
        resultPOSIXlt(log, handle, &error, pnPOSIXlt);
    });
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rgoFetchRow(void* puLog, void* puRowsHandle, int32_t* pnErrorByteCount, void* puErrorPtr,
                 int32_t* pnColumnValuesByteCount, void* ppcColumnValues) {
    if (!rgoOutputsGiven(pnErrorByteCount, puErrorPtr, {{ppcColumnValues, "ppcColumnValues"}})) return;
    char* error = nullptr;
    const uint64_t log = loadU(puLog);
    guarded("rgoFetchRow", &error, [&] {
        const uint64_t handle = loadU(puRowsHandle);
        CapiTraceScope trace(log, "rgoFetchRow", "uRowsHandle", handle);
        // The cell's current address is handed in, so the body sees what the previous call left
        // there.
        char* values = reinterpret_cast<char*>(static_cast<uintptr_t>(loadU(ppcColumnValues)));
        fetchRow(log, handle, &error, pnColumnValuesByteCount, &values, Form::Go);
        // Stored back whenever fetchRow returns, so a body that leaves values unchanged keeps the
        // cell's address.
        storeU(ppcColumnValues, addressOf(values));
    });
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rgoNextResult(void* puLog, void* puRowsHandle, int32_t* pnErrorByteCount, void* puErrorPtr, char** ppcAvail) {
    // Both ppcAvail and the text it points at are required; the second entry reads *ppcAvail only
    // when ppcAvail is given, so a null ppcAvail is named before anything is dereferenced.
    if (!rgoOutputsGiven(pnErrorByteCount, puErrorPtr,
                         {{ppcAvail, "ppcAvail"}, {ppcAvail != nullptr ? *ppcAvail : nullptr, "*ppcAvail"}})) {
        return;
    }
    char* error = nullptr;
    const uint64_t log = loadU(puLog);
    guarded("rgoNextResult", &error, [&] {
        const uint64_t handle = loadU(puRowsHandle);
        CapiTraceScope trace(log, "rgoNextResult", "uRowsHandle", handle);
        char avail = 0;
        nextResult(log, handle, &error, &avail);
        // Only a non-zero result is written to the first char; a zero leaves the caller's char as
        // it was.
        if (avail != 0 && ppcAvail != nullptr && *ppcAvail != nullptr) (*ppcAvail)[0] = avail;
    });
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rgoCloseRows(void* puLog, void* puRowsHandle, int32_t* pnErrorByteCount, void* puErrorPtr) {
    // As goCloseRows, only the error pair is required.
    if (!rgoOutputsGiven(pnErrorByteCount, puErrorPtr, {})) return;
    char* error = nullptr;
    const uint64_t log = loadU(puLog);
    guarded("rgoCloseRows", &error, [&] {
        const uint64_t handle = loadU(puRowsHandle);
        CapiTraceScope trace(log, "rgoCloseRows", "uRowsHandle", handle);
        closeRows(log, handle, &error);
    });
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

void rgoFreeCharPointer(void* puLog, int32_t* pnByteCount, void* puSourcePtr, char** ppDest) {
    // Returns before the boundary, since with no count there is no size to hand on.
    if (pnByteCount == nullptr) return;  // no count, no error out: nothing is copied or freed
    guarded("rgoFreeCharPointer", nullptr, [&] {
        const uint64_t log = loadU(puLog);
        const auto* source = reinterpret_cast<const void*>(static_cast<uintptr_t>(loadU(puSourcePtr)));
        // The int32 count is widened before it is passed on, as copyAndRelease takes it.
        const int64_t count = *pnByteCount;
        // The outer scope is built first, so it is destroyed last: the goFreePointer leave line
        // comes before this function's leave line.
        CapiTraceScope trace(log, !hasTraceLog(log) ? std::string() : fmt::format("> enter rgoFreeCharPointer pSource={} nByteCount={}", source, count),
                             "< leave rgoFreeCharPointer");
        // The inner scope writes the lines goFreePointer would write; its texts are formatted only
        // when the log traces.
        CapiTraceScope inner(log, !hasTraceLog(log) ? std::string() : fmt::format("> enter goFreePointer p={}", source),
                             !hasTraceLog(log) ? std::string() : fmt::format("< leave goFreePointer p={}", source));
        // A null ppDest gives a null destination; the count, source and destination go to
        // copyAndRelease under this function's name.
        copyAndRelease(log, "rgoFreeCharPointer", count, source, ppDest != nullptr ? *ppDest : nullptr);
    });
}

void rgoFreeRawPointer(void* puLog, int32_t* pnByteCount, void* puSourcePtr, unsigned char* pDest) {
    // As rgoFreeCharPointer: no count, nothing is done.
    if (pnByteCount == nullptr) return;  // no count, no error out: nothing is copied or freed
    guarded("rgoFreeRawPointer", nullptr, [&] {
        const uint64_t log = loadU(puLog);
        const auto* source = reinterpret_cast<const void*>(static_cast<uintptr_t>(loadU(puSourcePtr)));
        const int64_t count = *pnByteCount;
        CapiTraceScope trace(log, !hasTraceLog(log) ? std::string() : fmt::format("> enter rgoFreeRawPointer pSource={} nByteCount={}", source, count),
                             "< leave rgoFreeRawPointer");
        CapiTraceScope inner(log, !hasTraceLog(log) ? std::string() : fmt::format("> enter goFreePointer p={}", source),
                             !hasTraceLog(log) ? std::string() : fmt::format("< leave goFreePointer p={}", source));
        // The destination is the raw vector itself, passed without the indirection the char form
        // uses.
        copyAndRelease(log, "rgoFreeRawPointer", count, source, pDest);
    });
}

}  // extern "C"
