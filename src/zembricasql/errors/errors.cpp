/*
 * Holds the driver-wide version text and builds error texts. The stack-trace formatter appends the
 * caller's frames and then the cause. driverWarningTag builds the prefix of warnings, chainError
 * joins a failure with a later one, and enumerateErrors numbers a list of errors in one text.
 */
#include "zembricasql/errors/errors.h"

namespace zembrica {

VersionText G_sVersionNumber("17.10.14");

[[gnu::noinline]] std::string formatStackTraceMessage(std::string_view causeText, std::string message) {
    // Leave out this function: the first line names the function that asked for the text.
    std::string text = std::move(message);
    // Skips one frame nearest the caller, so the first stack line is the function that asked for
    // the text.
    text += captureStackLines(1);
    if (!causeText.empty()) {
        text += "\nCaused by ";
        text += causeText;
    }
    return text;
}

[[gnu::noinline]] Error formatErrorMessage(const Error& cause, std::string message) {
    return Error::fromText(formatStackTraceMessage(cause.text(), std::move(message)));
}

// Session 7 with warning 3 gives "[Version 17.10.14] [Session 7] [Zembrica SQL Driver] [Warning 3]
// ".
std::string driverWarningTag(uint32_t sessionNumber, int warningNumber) {
    return fmt::format("[Version {}] [Session {}] [Zembrica SQL Driver] [Warning {}] ", *G_sVersionNumber.get(),
                       sessionNumber, warningNumber);
}

Error chainError(const Error& first, const Error& second) {
    if (first && second) {
        return Error::fromText(first.text() + "\nFollowed by " + second.text());
    }
    // With only one error present it is returned as it is, with no "Followed by" line.
    return first ? first : second;
}

Error enumerateErrors(const std::vector<Error>& errors) {
    std::string text;
    for (size_t i = 0; i < errors.size(); ++i) {
        // Two errors A and B give "Error 1 of 2: A\nError 2 of 2: B".
        fmt::format_to(std::back_inserter(text), "{}Error {} of {}: {}", i == 0 ? "" : "\n", i + 1, errors.size(),
                       errors[i]);
    }
    return Error::fromText(std::move(text));
}

}  // namespace zembrica
