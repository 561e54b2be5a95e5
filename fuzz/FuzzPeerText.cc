// The texts a module takes apart come from the browser and the companion:
// UnEsc decodes in place, ParseResponse reads key=value answers into a table,
// GetRedirectURL decodes its target, Replace and RotString fill bounded
// buffers. Each must stay within its text and its buffer.
//
// Input: one byte gives Replace's output size; then three texts separated
// by zero bytes: the text, the part Replace looks for, its replacement.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "sdk/KvLookupTable.h"
#include "sdk/KvPeerModule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kvfuzz::WorkDir dir("");
    kvfuzz::Input input(data, size);
    const int outputSize = input.Byte();
    const std::string text(input.Until('\0'));
    const std::string find(input.Until('\0'));
    const std::string replacement(input.Until('\0'));

    kvfuzz::Module module;
    {
        // In place, never longer than it was.
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        module.UnEsc(buffer.data());
        if (std::strlen(buffer.data()) > text.size()) {
            __builtin_trap();
        }
    }

    KvLookupTable table(2);
    KvPeerModule::ParseResponse(text.c_str(), &table);
    if (table.GetCount() > KvPeerModule::kMaxParams) {
        __builtin_trap();
    }
    for (const char* tag : {"file", "page", "", "StatusCode"}) {
        (void)std::strlen(table.GetValue(tag));
    }

    std::vector<char> output(static_cast<std::size_t>(outputSize) + 1, '\x7F');
    (void)KvPeerModule::Replace(text.c_str(), find.c_str(), replacement.c_str(), output.data(), outputSize);
    if (outputSize > 0 && std::strlen(output.data()) >= static_cast<std::size_t>(outputSize)) {
        __builtin_trap();  // always terminated within its size
    }
    if (output.back() != '\x7F') {
        __builtin_trap();  // nothing written past the size
    }

    const char* rotated = KvPeerModule::RotString(text.c_str());
    if (std::strlen(rotated) >= static_cast<std::size_t>(KvPeerModule::kRotStringSize)) {
        __builtin_trap();
    }

    // The target parameter of a redirect, taken from the text as a query.
    module.ParseString(("target=" + text).c_str());
    const std::unique_ptr<char[]> redirect(module.GetRedirectURL(find.c_str()));
    if (std::strlen(redirect.get()) >= static_cast<std::size_t>(KvPeerModule::kRedirectSize)) {
        __builtin_trap();
    }
    const std::unique_ptr<char[]> error(module.GetCgiErrorReturn(text.c_str(), outputSize));
    if (std::strlen(error.get()) >= static_cast<std::size_t>(KvPeerModule::kErrorReturnSize)) {
        __builtin_trap();
    }
    if (text.size() >= 2) {
        (void)module.Esc2Char(text.c_str());
    }
    return 0;
}
