#include "platform/win32/CommandLine.h"

namespace platform {
namespace {

// One argument as the run-time library's command-line parser reads it back:
// quoted when it holds blanks or quotes (or is empty); inside the quotes,
// backslashes are doubled where a quote follows them, and quotes escaped.
void AppendQuoted(std::string& commandLine, const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        commandLine += argument;
        return;
    }
    commandLine += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            commandLine.append(backslashes * 2 + 1, '\\');
        } else {
            commandLine.append(backslashes, '\\');
        }
        backslashes = 0;
        commandLine += c;
    }
    commandLine.append(backslashes * 2, '\\');  // before the closing quote
    commandLine += '"';
}

}  // namespace

std::string CommandLine(const std::string& program, const std::vector<std::string>& arguments) {
    std::string commandLine = '"' + program + '"';
    for (const std::string& argument : arguments) {
        commandLine += ' ';
        AppendQuoted(commandLine, argument);
    }
    return commandLine;
}

}  // namespace platform
