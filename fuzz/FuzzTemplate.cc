// Templates are files of the installation that anyone with access to the
// folder may edit, and the table's values come from settings and broker
// answers: filling a template must keep to its line buffer, its tag buffer
// and the value buffers, and write to the file exactly what it hands out.
//
// Input: one byte of flags (bit 0: HTTP header first); the table as
// "tag=value" lines up to a zero byte; the rest is the template.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "sdk/FileOutputGenerator.h"
#include "sdk/KvLookupTable.h"
#include "sdk/OutputGenerator.h"

namespace {

constexpr const char* kTemplateFile = "page.htx";
constexpr const char* kOutputFile = "page.html";

// Keeps what the generator hands out, checking that each piece is the text
// up to its terminator, as the default output sends it.
class Capture final : public OutputGenerator {
public:
    std::string output;

protected:
    void WriteOutput(char* text, int length) override {
        if (text == nullptr || length < 0 || std::memchr(text, '\0', static_cast<std::size_t>(length)) != nullptr ||
            text[length] != '\0') {
            __builtin_trap();
        }
        output.append(text, static_cast<std::size_t>(length));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kvfuzz::WorkDir dir("");
    kvfuzz::Input input(data, size);
    const std::uint8_t flags = input.Byte();
    const std::string_view tableText = input.Until('\0');
    const std::string_view page = input.Rest();

    KvLookupTable table(flags >> 4);
    std::vector<std::string> tags;
    for (std::size_t start = 0; start < tableText.size();) {
        const std::size_t end = std::min(tableText.find('\n', start), tableText.size());
        const std::string_view line = tableText.substr(start, end - start);
        const std::size_t equals = line.find('=');
        tags.emplace_back(line.substr(0, equals));
        const std::string value(equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1));
        (void)table.Insert(tags.back().c_str(), value.c_str());
        start = end + 1;
    }
    for (const std::string& tag : tags) {
        // A value of the buffer's size or more fills it unterminated, never more.
        std::vector<char> buffer(9, '\x7F');
        table.GetValue(tag.c_str(), buffer.data(), 8);
        if (buffer.back() != '\x7F' || table.hasTag(tag.c_str()) < 0) {
            __builtin_trap();
        }
    }
    if (table.GetCount() > table.GetCapacity()) {
        __builtin_trap();
    }

    kvfuzz::WorkDir::WriteFile(kTemplateFile, page);
    Capture capture;
    capture.setTemplate(kTemplateFile);
    capture.setSendHeaders((flags & 1) != 0);
    capture.m_pTable = &table;
    if (!capture.ConstructOutputFromTemplate()) {
        __builtin_trap();
    }
    {
        FileOutputGenerator file(kOutputFile);
        file.setTemplate(kTemplateFile);
        file.setSendHeaders((flags & 1) != 0);
        file.m_pTable = &table;
        (void)file.ConstructOutputFromTemplate();
    }
    if (kvfuzz::WorkDir::ReadFile(kOutputFile) != capture.output) {
        __builtin_trap();  // the file holds exactly the pieces handed out
    }
    table.Clear();
    if (table.GetCount() != 0) {
        __builtin_trap();
    }
    return 0;
}
