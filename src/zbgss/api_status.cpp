// Texts of major and minor statuses: the framework composes major texts and looks up the
// minors of the loader, the core and the algorithm layer; a mechanism's own minors (and any
// minor of a mechanism that runs over a foreign security library) are its own to explain.
#include <cstdio>
#include <cstring>
#include <string>

#include "algapi/algapi.h"
#include "zbgss/api.h"
#include "zbgss/api_internal.h"
#include "zbgss/status_texts.h"

using namespace zbgss_api;

namespace {

// Indexed by routine error number minus one, with 19 texts for numbers 1 to 19, so number 13 reads
// "Failure".
constexpr const char* kRoutineTexts[] = {
    "Bad mechanism",     "Bad name",        "Bad name type",      "Bad bindings",        "Bad status",
    "Bad MIC",           "No credential",   "No context",         "Defective token",     "Defective credential",
    "Credentials expired", "Context expired", "Failure",          "Bad QOP",             "Unauthorized",
    "Unavailable",       "Duplicate element", "Name not MN",      "Continue",
};
// Indexed by calling error number minus one, for numbers 1 to 3.
constexpr const char* kCallingTexts[] = {"Inaccessible read", "Inaccessible write", "Bad structure"};

// The major status as text, at most 80 characters.
std::string majorText(OM_uint32 status) {
    // Both fields are shifted down to small numbers; a status with routine field 13 and calling
    // field 1 yields routine 13 and calling 1.
    const OM_uint32 routine = (status & ZBGSS_ROUTINE_ERROR_MASK) >> ZBGSS_ROUTINE_ERROR_OFFSET;
    const OM_uint32 calling = (status & ZBGSS_CALLING_ERROR_MASK) >> ZBGSS_CALLING_ERROR_OFFSET;
    std::string text;
    if (routine != 0) {
        // Zero means no routine error and adds no text. Numbers past the table get a generic text
        // instead of indexing out of bounds.
        text = routine <= 19 ? kRoutineTexts[routine - 1] : "Undefined routine error";
    }
    if (calling != 0) {
        if (!text.empty()) {
            text += "/";
        }
        // Continuing the example, routine 13 with calling 1 reads "Failure/Inaccessible read".
        text += calling <= 3 ? kCallingTexts[calling - 1] : "Undefined calling error";
    }
    if (text.empty()) {
        // With neither field set the text is "Success", and the continue-needed flag is still
        // appended, giving "Success/Continue needed".
        text = "Success";
    }
    if ((status & ZBGSS_S_CONTINUE_NEEDED) != 0) {
        text += "/Continue needed";
    }
    // Caps the result at 80 characters; substr leaves shorter text as it is.
    return text.substr(0, 80);
}

// Copies the text into a buffer from zbgss_alloc, and the recorded length excludes the extra
// allocated byte. Success goes through fail with COMPLETE so each caller can choose its success
// minor.
OM_uint32 giveText(OM_uint32* minor, const std::string& text, zbgss_buffer_t out, OM_uint32 success_minor) {
    auto* bytes = static_cast<char*>(zbgss_alloc(text.size() + 1));
    if (bytes == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    std::memcpy(bytes, text.data(), text.size());
    out->value = bytes;
    out->length = text.size();
    return fail(minor, ZBGSS_S_COMPLETE, success_minor);
}

}  // namespace

namespace {

// Produces the framework's own texts as a single message. On success message_context is set to 0,
// the standard signal that no further text follows.
OM_uint32 frameworkText(OM_uint32* minor, OM_uint32 status_value, int status_type, OM_uint32* message_context,
                        zbgss_buffer_t status_string) {
    if (status_string == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_STATUS_BUFFER);
    }
    *status_string = {0, nullptr};
    if (status_type == ZBGSS_C_GSS_CODE) {
        const OM_uint32 major = giveText(minor, majorText(status_value), status_string, ZBGSS_MINOR_SUCCESS);
        if (major == ZBGSS_S_COMPLETE && message_context != nullptr) {
            *message_context = 0;
        }
        return major;
    }
    if (status_type != ZBGSS_C_MECH_CODE) {
        return fail(minor, ZBGSS_S_BAD_STATUS, ZBGSS_MINOR_BAD_STATUS_TYPE);
    }
    // Minors that do not come from this library cannot be explained here, so they answer
    // BAD_STATUS with the framework's bad-minor code.
    if (!zbgss_minor_is_library(status_value)) {
        return fail(minor, ZBGSS_S_BAD_STATUS, MINOR_BAD_STATUS_MINOR);
    }
    std::string text;
    OM_uint32 success = ZBGSS_MINOR_SUCCESS;
    // With the system-error bit set, the masked low bits are an errno value printed as a number,
    // for example "System Error 13 (errno).\n". snprintf truncates the text to fit the 46-byte
    // line.
    if ((status_value & ZBGSS_MINOR_SYSTEM_ERROR_BIT) != 0) {
        char line[46];
        std::snprintf(line, sizeof line, "System Error %d (errno).\n",
                      static_cast<int>(status_value & ZBGSS_MINOR_SYSTEM_ERROR_MASK));
        text = line;
    } else {
        // Otherwise the component field picks the lookup routine. The loader also has its own
        // success minor, and any other component is refused.
        switch (zbgss_minor_component(status_value)) {
            case ZBGSS_COMPONENT_CORE:
                text = zbgsserrtostr(status_value);
                break;
            case ZBGSS_COMPONENT_ALGORITHM:
                text = algerrtostr(status_value);
                break;
            case ZBGSS_COMPONENT_LOADER:
                text = loadzbgsserrtostr(status_value);
                success = ZBGSS_LOADER_MINOR_SUCCESS;
                break;
            default:
                return fail(minor, ZBGSS_S_BAD_STATUS, ZBGSS_MINOR_BAD_STATUS_VALUE);
        }
    }
    const OM_uint32 major = giveText(minor, text, status_string, success);
    if (major != ZBGSS_S_COMPLETE) {
        // For a loader minor, a failed allocation reports the loader's own no-memory minor instead
        // of the framework's.
        if (zbgss_minor_component(status_value) == ZBGSS_COMPONENT_LOADER) {
            zbgss_set_minor(minor, ZBGSS_LOADER_MINOR_NO_MEMORY);
        }
        return major;
    }
    if (message_context != nullptr) {
        *message_context = 0;
    }
    return major;
}

}  // namespace

// Catches std::exception, such as a failed string allocation, and reports it as the no-memory
// failure.
OM_uint32 gssp_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type,
                              OM_uint32* message_context, zbgss_buffer_t status_string) {
    try {
        return frameworkText(minor, status_value, status_type, message_context, status_string);
    } catch (const std::exception&) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
}

OM_uint32 zbgss_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech_type,
                               OM_uint32* message_context, zbgss_buffer_t status_string) {
    if (status_string == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_STATUS_BUFFER);
    }
    *status_string = {0, nullptr};
    if (status_type != ZBGSS_C_GSS_CODE && status_type != ZBGSS_C_MECH_CODE) {
        return fail(minor, ZBGSS_S_BAD_STATUS, ZBGSS_MINOR_BAD_STATUS_TYPE);
    }
    // Unlike the framework path, this public call requires a message_context.
    if (message_context == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_NULL_MESSAGE_CONTEXT);
    }
    const OM_uint32 component = zbgss_minor_component(status_value);
    // A foreign minor is one from this library that is neither a system error nor from the core or
    // algorithm component, for example a loader or mechanism minor.
    const bool foreignMinor = zbgss_minor_is_library(status_value) &&
                              (status_value & ZBGSS_MINOR_SYSTEM_ERROR_BIT) == 0 &&
                              component != ZBGSS_COMPONENT_CORE && component != ZBGSS_COMPONENT_ALGORITHM;
    // Only mechanism codes can go to a mechanism, and only when a mechanism OID was given or the
    // minor is foreign. Readiness is checked only on this path, so framework texts work even
    // before the library is ready.
    if (status_type == ZBGSS_C_MECH_CODE && (mech_type != nullptr || foreignMinor)) {
        if (!ready()) {
            return notReady(minor);
        }
        const int mech = zbgss_INT_OidToMechIndex(mech_type);
        if (mech < 0) {
            return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_DISPLAY_STATUS);
        }
        const char* interface = pMechInfo[mech].pszInterfaceType;
        // A mechanism over a gss or negotiate interface gets every minor routed through this
        // branch, whichever component it names.
        const bool foreignLibrary = interface != nullptr && (zbgss_INT_zb_strcmp(interface, "gss") == 0 ||
                                                             zbgss_INT_zb_strcmp(interface, "negotiate") == 0);
        // A native mechanism gets only mechanism-component minors. A loader minor given with a
        // native mechanism, for example, falls through to the framework.
        if (foreignLibrary || component == ZBGSS_COMPONENT_MECHANISM) {
            const auto slot = slots(mech).ftn_gssp_display_status;
            if (slot == nullptr) {
                return emptySlot(minor);
            }
            return slot(minor, status_value, status_type, &pMechInfo[mech].MechOid, message_context, status_string);
        }
    }
    const OM_uint32 major = gssp_display_status(minor, status_value, status_type, message_context, status_string);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    // succeed sets the minor afresh, replacing the one the framework path left, such as the
    // loader's success minor.
    return succeed(minor);
}
