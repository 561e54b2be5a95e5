// kvpost: finds a window of the user's running programs by class and title and
// posts it a registered message, a command or a raw message number.
//
// Exit status: 0 posted, 1 no such window (or it could not be reached), 2 bad usage.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/RegisteredMessage.h"
#include "platform/RuntimeDir.h"
#include "platform/Window.h"
#include "platform/WindowMessages.h"

namespace {

constexpr int kPosted = 0;
constexpr int kNoWindow = 1;
constexpr int kBadUsage = 2;

constexpr const char* kUsage =
    "usage: kvpost [--runtime-dir DIR] --class CLASS --title TITLE\n"
    "              (--message NAME | --command ID | --msg NUMBER) [--wparam W] [--lparam L]\n"
    "       kvpost --help | --version\n"
    "  --message NAME  post the registered message NAME (wParam from --wparam)\n"
    "  --command ID    post WM_COMMAND with ID (0-65535) in wParam\n"
    "  --msg NUMBER    post the message NUMBER (wParam from --wparam)\n"
    "  --runtime-dir DIR  the runtime folder the agent uses (default: $KV_RUNTIME_DIR)\n"
    "Numbers are decimal, or hexadecimal with 0x.\n"
    "Exit status: 0 posted, 1 no such window, 2 bad usage. See kvpost(1).\n";

struct Options {
    std::optional<std::string> runtimeDir;
    std::optional<std::string> className;
    std::optional<std::string> title;
    std::optional<std::string> messageName;
    std::optional<uint64_t> command;
    std::optional<uint64_t> rawMessage;
    std::optional<uint64_t> wParam;
    std::optional<int64_t> lParam;
};

std::optional<uint64_t> ParseUnsigned(const std::string& text, uint64_t maximum) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > maximum) {
        return std::nullopt;
    }
    return value;
}

std::optional<int64_t> ParseSigned(const std::string& text) {
    if (text.empty() || text[0] == ' ') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// Fills options from argv; false (with a message) on anything malformed.
bool Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        std::string value;
        if (const size_t equals = option.find('='); option.substr(0, 2) == "--" && equals != std::string_view::npos) {
            value = std::string(option.substr(equals + 1));
            option = option.substr(0, equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            std::fprintf(stderr, "kvpost: %s needs a value\n", argv[i]);
            return false;
        }
        const auto once = [&](auto& slot, auto parsed) {
            if (slot.has_value()) {
                std::fprintf(stderr, "kvpost: %.*s given twice\n", static_cast<int>(option.size()), option.data());
                return false;
            }
            if (!parsed.has_value()) {
                std::fprintf(stderr, "kvpost: bad value for %.*s: %s\n", static_cast<int>(option.size()), option.data(),
                             value.c_str());
                return false;
            }
            slot = std::move(parsed);
            return true;
        };
        bool ok;
        if (option == "--runtime-dir") {
            ok = once(options.runtimeDir, value.empty() ? std::nullopt : std::optional<std::string>(value));
        } else if (option == "--class") {
            ok = once(options.className, std::optional<std::string>(value));
        } else if (option == "--title") {
            ok = once(options.title, std::optional<std::string>(value));
        } else if (option == "--message") {
            ok = once(options.messageName, std::optional<std::string>(value));
        } else if (option == "--command") {
            ok = once(options.command, ParseUnsigned(value, 0xFFFF));
        } else if (option == "--msg") {
            ok = once(options.rawMessage, ParseUnsigned(value, std::numeric_limits<uint32_t>::max()));
        } else if (option == "--wparam") {
            ok = once(options.wParam, ParseUnsigned(value, std::numeric_limits<platform::WPARAM>::max()));
        } else if (option == "--lparam") {
            ok = once(options.lParam, ParseSigned(value));
        } else {
            std::fprintf(stderr, "kvpost: unknown option %.*s\n", static_cast<int>(option.size()), option.data());
            ok = false;
        }
        if (!ok) {
            return false;
        }
    }
    const int kinds = int{options.messageName.has_value()} + int{options.command.has_value()} +
                      int{options.rawMessage.has_value()};
    if (!options.className || !options.title) {
        std::fprintf(stderr, "kvpost: --class and --title are required\n");
        return false;
    }
    if (kinds != 1) {
        std::fprintf(stderr, "kvpost: give exactly one of --message, --command and --msg\n");
        return false;
    }
    if (options.messageName &&
        (options.messageName->empty() || options.messageName->size() > platform::RegisteredMessage::kMaxNameLength ||
         options.messageName->find('\n') != std::string::npos)) {
        std::fprintf(stderr, "kvpost: a message name has 1 to %zu characters and no line feed\n",
                     platform::RegisteredMessage::kMaxNameLength);
        return false;
    }
    if (options.command && options.wParam) {
        std::fprintf(stderr, "kvpost: --command carries its own wParam\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return kPosted;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::fputs("kvpost " KV_VERSION_TEXT "\n", stdout);
        return kPosted;
    }
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return kBadUsage;
    }
    if (options.runtimeDir && !platform::UseRuntimeDirectory(*options.runtimeDir)) {
        std::fprintf(stderr, "kvpost: cannot use runtime folder %s\n", options.runtimeDir->c_str());
        return kBadUsage;
    }

    uint32_t message = 0;
    platform::WPARAM wParam = options.wParam.value_or(0);
    if (options.messageName) {
        message = platform::RegisteredMessage::Register(*options.messageName);
        if (message == 0) {
            std::fprintf(stderr, "kvpost: cannot register message \"%s\"\n", options.messageName->c_str());
            return kNoWindow;
        }
    } else if (options.command) {
        message = platform::WM_COMMAND;
        wParam = static_cast<platform::WPARAM>(*options.command);
    } else {
        message = static_cast<uint32_t>(*options.rawMessage);
    }

    const platform::WindowHandle window = platform::Window::Find(*options.className, *options.title);
    if (window == nullptr) {
        std::fprintf(stderr, "kvpost: no window of class \"%s\" titled \"%s\"\n", options.className->c_str(),
                     options.title->c_str());
        return kNoWindow;
    }
    if (!platform::Window::Post(window, message, wParam, static_cast<platform::LPARAM>(options.lParam.value_or(0)))) {
        std::fprintf(stderr, "kvpost: the window could not be reached\n");
        return kNoWindow;
    }
    return kPosted;
}
