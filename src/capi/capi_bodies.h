// The bodies of the exported functions, shared by the go, jsgo and rgo families. They may
// throw (std::bad_alloc); the exported wrappers run them behind their boundary.
#pragma once

#include <cstdint>
#include <string>

#include "capi/capi_formats.h"

namespace zembrica::capi {

void parseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog, int32_t* pnImmediate);
void combineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError, char** ppcCombined);
void getRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, char** ppcRandom);
void createConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                      uint64_t* puConnHandle);
void closeConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
int32_t pingConnection(uint64_t uLog, uint64_t uConnHandle);
void createRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText, uint64_t uBindValuesByteCount,
                const void* pcBindValues, char** ppcError, uint64_t* puRowsHandle);
void resultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                    int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData, Form form);
void resultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt);
void fetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
              char** ppcColumnValues, Form form);
void nextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail);
void closeRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);

// The parameter text with the values of password and logdata masked, for log lines; their
// keys are matched as the driver matches them (any letter case, JSON escapes decoded). A text
// that is not a JSON object is not shown at all (it may still hold a password).
std::string maskedParameterText(std::string_view text);

// The largest nesting of JSON arrays and objects CombineJSON and CreateConnection accept.
inline constexpr int kMaxJSONDepth = 64;

}  // namespace zembrica::capi
