// Readers of the response parcels that report how a request or a logon step went (Success,
// Failure, Error, StatementStatus), the success check of a whole reply, the readers of the
// two logon-reply parcels that set session state (LSN, SecurityPolicy), and the two helpers
// that close the socket on failure.
//
// Every reader takes a parcel from its header on, as the parcel walk hands it out, and reads
// only between the header and the parcel's total length. A parcel too short for its fields,
// or with an inner length that runs past its end, gives a driver error instead of a value.
#pragma once

#include <cstdint>
#include <string>

#include "zembricasql/errors/errors.h"
#include "zembricasql/wire/parcel.h"

namespace zembrica {

class zembricaConnection;

// Database error code that Failure and Error parcels use for what is really a warning.
inline constexpr uint16_t kErrorCodeThatIsAWarning = 3514;

// Driver error number of a statement the database reported as not successful.
inline constexpr int kErrorNonSuccessfulStatementStatus = 549;

// A warning reported by the database: its code, its text as sent, and the text formatted
// for the host ("[Zembrica Database] [Warning CODE] TEXT"); both texts are empty when the
// database sent no text, whatever the code.
struct DatabaseWarning {
    uint16_t code = 0;
    std::string rawText;
    std::string formattedText;
};

// The fields of a Failure, Error or statement-error parcel.
struct ErrorParcelDetails {
    uint16_t errorCode = 0;
    std::string message;
    uint16_t statementNumber = 0;
};

Result<ErrorParcelDetails> retrieveErrorParcelDetails(const zembricaConnection& con, ByteView parcel);

// A Failure or Error parcel: code 3514 gives a warning and no error; any other code gives
// the database error chained to the cause.
struct ErrorParcelOutcome {
    DatabaseWarning warning;
    Error error;
};
ErrorParcelOutcome processErrorParcel(const zembricaConnection& con, const Error& cause, ByteView parcel);

// What a Success or StatementStatus parcel reports about one statement. From a
// StatementStatus parcel the warning carries the last warning item's code and text and the
// formatted texts of all warning items, one per line.
struct StatementOutcome {
    uint32_t statementNumber = 0;
    uint16_t activityType = 0;
    uint64_t activityCount = 0;
    DatabaseWarning warning;
    Error error;  // a malformed parcel, or (StatementStatus) a statement that did not succeed
};

StatementOutcome processSuccessParcel(const zembricaConnection& con, ByteView parcel);

// A status other than 0 gives driver error 549 with the statement's numbers and no warning.
StatementOutcome processStatementStatusParcel(const zembricaConnection& con, ByteView parcel);

// Checks a whole reply by its first parcel: Success passes; Failure and Error give the
// database error; a StatementStatus gives the error of a statement that did not succeed;
// any other parcel is an error only when a success report is required.
Error processMessageSuccessOrError(const zembricaConnection& con, ByteView message, bool required);

// Logon-reply parcels that set session state.
Error processLSNParcel(zembricaConnection& con, ByteView parcel);
Error processSecurityPolicyParcel(zembricaConnection& con, ByteView parcel);

// Database warnings that the request code reports as errors.
bool warningIsReallyError(uint16_t warningCode);

}  // namespace zembrica
