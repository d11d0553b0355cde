// The boundary of every exported function: its body runs inside one try block, and any
// exception (std::bad_alloc included) becomes the function's error text instead of crossing
// into the host. Tests install a seam that is called at the start of each body and may throw.
#pragma once

#include <exception>
#include <new>
#include <string_view>

#include "capi/capi_memory.h"

namespace zembrica::capi {

using FailureSeam = void (*)(std::string_view function);
// Installs the seam (null removes it). Not for production use.
void setFailureSeam(FailureSeam seam);
void callFailureSeam(std::string_view function);

// Writes the text of an escaped exception to *ppcError when there is one; never throws.
void reportEscapedException(std::string_view function, char** ppcError, std::exception_ptr escaped) noexcept;

template <class Body>
void guarded(std::string_view function, char** ppcError, Body&& body) noexcept {
    try {
        callFailureSeam(function);
        body();
    } catch (...) {
        reportEscapedException(function, ppcError, std::current_exception());
    }
}

}  // namespace zembrica::capi
