// CombineJSON over two texts cut from the input at its first NUL: any nesting, any bytes. The
// result, when there is one, is handed out and released again.
#include <cstdint>
#include <string>

#include "capi/zembricasql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    std::string params = input.substr(0, cut);
    std::string args = cut == std::string::npos ? std::string("{}") : input.substr(cut + 1);
    args = args.substr(0, args.find('\0'));
    char* error = nullptr;
    char* combined = nullptr;
    goCombineJSON(params.data(), args.data(), &error, &combined);
    goFreePointer(0, error);
    if (error == nullptr) goFreePointer(0, combined);
    return 0;
}
