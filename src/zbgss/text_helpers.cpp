// Text comparisons and name-value lookups used to read the configuration document.
#include <cctype>

#include "zbgss/gssp_helpers.h"

namespace {

// The unsigned char cast keeps bytes above 127 from reaching std::tolower as negative values.
int lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }

}  // namespace

// Compares at most n characters, ignoring case, and stops early at a shared NUL. Returns -1, 0 or
// 1 from the lowercased codes.
int gssp_strncasecmp(const char* text1, const char* text2, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const int a = lower(text1[i]);
        const int b = lower(text2[i]);
        if (a != b) {
            return a < b ? -1 : 1;
        }
        if (a == 0) {
            break;
        }
    }
    return 0;
}

int zbgss_INT_zb_strcmp(const char* text1, const char* text2) {
    for (;; ++text1, ++text2) {
        const int a = lower(*text1);
        const int b = lower(*text2);
        if (a != b) {
            return a < b ? -1 : 1;
        }
        if (a == 0) {
            return 0;
        }
    }
}

const char* zbgss_INT_GetValueString(const NameValueData_t* list, const char* name) {
    if (list == nullptr || name == nullptr || list->pPtr == nullptr) {
        return nullptr;
    }
    // Names compare ignoring case, and the first match wins. Entries with a null name are skipped.
    for (int32_t i = 0; i < list->Count; ++i) {
        const NameValueList_t& entry = list->pPtr[i];
        if (entry.pszName != nullptr && zbgss_INT_zb_strcmp(entry.pszName, name) == 0) {
            return entry.pszValue;
        }
    }
    return nullptr;
}

// Looks name up in list1, then looks that result up in list2. Returns 0 and sets value only when
// both lookups succeed, and 1 otherwise.
int zbgss_INT_IndirectLookupNVL(const char* name, const char** value, const NameValueData_t* list1,
                                const NameValueData_t* list2) {
    const char* key = zbgss_INT_GetValueString(list1, name);
    const char* result = key == nullptr ? nullptr : zbgss_INT_GetValueString(list2, key);
    if (result == nullptr) {
        return 1;
    }
    if (value != nullptr) {
        *value = result;
    }
    return 0;
}

// Accepts an optional sign followed by 1 to 10 digits: "-42" gives 1, while "+" and "12345678901"
// give 0.
int zbgss_INT_TestNumeric(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    if (*text == '+' || *text == '-') {
        ++text;
    }
    size_t digits = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || ++digits > 10) {
            return 0;
        }
    }
    return digits >= 1 ? 1 : 0;
}
