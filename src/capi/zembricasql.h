/* The exported C interface of libzembricasql.so: 13 go, 10 jsgo and 14 rgo functions.
 * Every function returns nothing; results travel through the pointers. Texts and buffers
 * handed out are malloc'd copies that the caller releases once with goFreePointer,
 * jsgoFreePointer, rgoFreeCharPointer or rgoFreeRawPointer. In the rgo family every argument
 * is a pointer into an R vector; 64-bit values (U) are 8-byte cells.
 *
 * The byte formats of bind values, column metadata and rows, and the release rule, are in
 * docs/c-interface.md (with a worked example in hex that tests/capi checks). */
#ifndef ZEMBRICASQL_H
#define ZEMBRICASQL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZB_EXPORT __attribute__((visibility("default")))

ZB_EXPORT void goParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog);
ZB_EXPORT void goCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError, char** ppcCombined);
ZB_EXPORT void goGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, char** ppcRandom);
ZB_EXPORT void goCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                                  uint64_t* puConnHandle);
ZB_EXPORT void goCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
ZB_EXPORT void goPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
ZB_EXPORT void goCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText, uint64_t uBindValuesByteCount,
                            char* pcBindValues, char** ppcError, uint64_t* puRowsHandle);
ZB_EXPORT void goResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                                int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData);
ZB_EXPORT void goResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt);
ZB_EXPORT void goFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
                          char** ppcColumnValues);
ZB_EXPORT void goNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail);
ZB_EXPORT void goCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
ZB_EXPORT void goFreePointer(uint64_t uLog, char* p);

ZB_EXPORT void jsgoParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog);
ZB_EXPORT void jsgoCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams, char** ppcError,
                                    uint64_t* puConnHandle);
ZB_EXPORT void jsgoCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
ZB_EXPORT void jsgoPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
ZB_EXPORT void jsgoCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText, uint64_t uBindValuesByteCount,
                              char* pcBindValues, char** ppcError, uint64_t* puRowsHandle);
ZB_EXPORT void jsgoResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, uint64_t* puActivityCount,
                                  int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData);
ZB_EXPORT void jsgoFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnColumnValuesByteCount,
                            char** ppcColumnValues);
ZB_EXPORT void jsgoNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail);
ZB_EXPORT void jsgoCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
ZB_EXPORT void jsgoFreePointer(uint64_t uLog, char* p);

/* rgo: U cells are 8 bytes of any alignment (raw(8) or a double's bits); an error comes back
 * as its byte count with the NUL (pnErrorByteCount) and its address (puErrorPtr), both 0 for
 * none. */
ZB_EXPORT void rgoParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount, void* puErrorPtr, void* puLog,
                              int32_t* pnImmediate);
ZB_EXPORT void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int32_t* pnErrorByteCount,
                              void* puErrorPtr, int32_t* pnCombinedByteCount, void* puCombinedPtr);
ZB_EXPORT void rgoGetRandomBytes(void* puLog, int32_t* pnRandomByteCount, int32_t* pnErrorByteCount, void* puErrorPtr,
                                 void* ppcRandom);
ZB_EXPORT void rgoCreateConnection(void* puLog, char** ppcVersionNumber, char** ppcConnectParams,
                                   int32_t* pnErrorByteCount, void* puErrorPtr, void* puConnHandle);
ZB_EXPORT void rgoCloseConnection(void* puLog, void* puConnHandle, int32_t* pnErrorByteCount, void* puErrorPtr);
ZB_EXPORT void rgoPingConnection(void* puLog, void* puConnHandle, int32_t* pnStatus);
ZB_EXPORT void rgoCreateRows(void* puLog, void* puConnHandle, char** ppcRequestText, void* puBindValuesByteCount,
                             unsigned char* pcBindValues, int32_t* pnErrorByteCount, void* puErrorPtr,
                             void* puRowsHandle);
ZB_EXPORT void rgoResultMetaData(void* puLog, void* puRowsHandle, int32_t* pnErrorByteCount, void* puErrorPtr,
                                 void* puActivityCount, int32_t* pnColumnMetaDataByteCount, void* ppcColumnMetaData);
ZB_EXPORT void rgoResultPOSIXlt(void* puLog, void* puRowsHandle, int32_t* pnErrorByteCount, void* puErrorPtr,
                                int32_t* pnPOSIXlt);
ZB_EXPORT void rgoFetchRow(void* puLog, void* puRowsHandle, int32_t* pnErrorByteCount, void* puErrorPtr,
                           int32_t* pnColumnValuesByteCount, void* ppcColumnValues);
ZB_EXPORT void rgoNextResult(void* puLog, void* puRowsHandle, int32_t* pnErrorByteCount, void* puErrorPtr,
                             char** ppcAvail);
ZB_EXPORT void rgoCloseRows(void* puLog, void* puRowsHandle, int32_t* pnErrorByteCount, void* puErrorPtr);
ZB_EXPORT void rgoFreeCharPointer(void* puLog, int32_t* pnByteCount, void* puSourcePtr, char** ppDest);
ZB_EXPORT void rgoFreeRawPointer(void* puLog, int32_t* pnByteCount, void* puSourcePtr, unsigned char* pDest);

#ifdef __cplusplus
}
#endif

#endif
