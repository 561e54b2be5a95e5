// What the Windows tests of the platform layer start as a second process:
//   hold-mutex NAME HELD RELEASE   takes the named mutex, sets the event HELD,
//                                  lets go when the event RELEASE is set
//   abandon-mutex NAME             takes the named mutex and ends holding it
//   instance-lock PATH HELD RELEASE   holds the instance lock on PATH meanwhile
//   profile-writer FILE WRITER COUNT  writes keys W<WRITER>K0.. with their index
//   profile-forever FILE STARTED   rewrites two keys of FILE without end, and
//                                  sets the event STARTED after ten rounds
//   register FILE NAME...          writes the registered number of each name
//   window CLASS TITLE RECORD READY [handler]
//                                  a window that records what it receives
//                                  (as the agent's main window: command 40001
//                                  closes it), with a termination handler
//                                  when asked; exit status 3 once destroyed
//   ctrl-c PID                     a Ctrl+C on the console of process PID
//   crash KIND [MODULE]            installs the crash reporter (program
//                                  "KvTest", log file KvCrash.log, standard
//                                  error into stderr.txt, both in the current
//                                  folder) and crashes: KIND access, divide,
//                                  illegal or thread (an access violation on
//                                  a second thread, its own module MODULE.2),
//                                  inside a call of MODULE when given
// Exit status 0 when done, other numbers say what failed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/CrashReporter.h"
#include "platform/CrashScope.h"
#include "platform/Event.h"
#include "platform/InstanceLock.h"
#include "platform/MessageQueue.h"
#include "platform/NamedMutex.h"
#include "platform/ProfileFile.h"
#include "platform/RegisteredMessage.h"
#include "platform/TerminationHandler.h"
#include "platform/Window.h"
#include "platform/WindowMessages.h"
#include "support/win32/NoCrashDialogs.h"
#include "support/win32/RecordLine.h"

#include <windows.h>
// windows.h renames it; here it is the platform layer's.
#undef WritePrivateProfileString

namespace {

constexpr uint32_t kWaitMs = 60000;
constexpr int kWindowClosed = 3;

bool SetEventNamed(const std::string& name) {
    const auto event = platform::Event::Create(true, false, name);
    if (!event) {
        return false;
    }
    event->Set();
    return true;
}

bool WaitForEventNamed(const std::string& name) {
    const auto event = platform::Event::Create(true, false, name);
    return event && event->Wait(kWaitMs) == platform::WaitResult::Signaled;
}

bool WriteWhole(const std::string& path, const std::string& content) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && written;
}

int HoldMutex(const std::string& name, const std::string& held, const std::string& release) {
    auto mutex = platform::NamedMutex::Open(name);
    if (!mutex || mutex->Wait(kWaitMs) != platform::WaitResult::Signaled) {
        return 1;
    }
    if (!SetEventNamed(held) || !WaitForEventNamed(release)) {
        return 2;
    }
    return mutex->Release() ? 0 : 4;
}

int AbandonMutex(const std::string& name) {
    auto mutex = platform::NamedMutex::Open(name);
    if (!mutex || mutex->Wait(kWaitMs) != platform::WaitResult::Signaled) {
        return 1;
    }
    _exit(0);  // ends holding it, its handle still open, as a crash would
}

int HoldInstanceLock(const std::string& path, const std::string& held, const std::string& release) {
    platform::InstanceLock lock;
    if (lock.TryAcquire(path) != platform::InstanceLock::Outcome::Acquired) {
        return 1;
    }
    return SetEventNamed(held) && WaitForEventNamed(release) ? 0 : 2;
}

int WriteProfile(const std::string& file, const std::string& writer, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string key = "W" + writer + "K" + std::to_string(i);
        if (!platform::WritePrivateProfileString("Kavlane", key.c_str(), std::to_string(i).c_str(), file.c_str())) {
            return 1;
        }
    }
    return 0;
}

int WriteProfileForever(const std::string& file, const std::string& started) {
    const std::string padding(8192, 'p');
    for (int i = 0;; ++i) {
        const std::string value = std::to_string(i) + padding;
        if (!platform::WritePrivateProfileString("Kavlane", "Counter", value.c_str(), file.c_str()) ||
            !platform::WritePrivateProfileString("Kavlane", "Fixed", "yes", file.c_str())) {
            return 1;
        }
        if (i == 10 && !SetEventNamed(started)) {
            return 2;
        }
    }
}

int Register(const std::string& file, const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += std::to_string(platform::RegisteredMessage::Register(name)) + "\n";
    }
    return WriteWhole(file, out) ? 0 : 1;
}

// Stands in for the agent's main window, as RecordingWindow.h does on
// Linux; the recording ends with the signal the handler last forwarded.
int RunWindow(const std::string& className, const std::string& title, const std::string& record,
              const std::string& ready, bool handler) {
    using namespace platform;
    std::string recording;
    const WindowHandle window = Window::Create(
        className, title, [&](WindowHandle self, uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam) {
            if (message == WM_CREATE) {
                return platform::LRESULT{0};
            }
            recording += kvtest::RecordLine(message, wParam, lParam, Window::InForeignMessage());
            if (message == WM_COMMAND && LowWord(wParam) == 40001) {
                (void)Window::Post(self, WM_CLOSE, 0, 0);
            }
            if (message == WM_DESTROY) {
                MessageQueue::PostQuit(kWindowClosed);
            }
            return Window::DefaultProc(self, message, wParam, lParam);
        });
    if (window == nullptr) {
        return 90;
    }
    std::unique_ptr<TerminationHandler> installed;
    if (handler && !(installed = TerminationHandler::Install(window, WM_COMMAND, 40001))) {
        return 91;
    }
    if (!SetEventNamed(ready)) {
        return 92;
    }
    Message message;
    while (MessageQueue::Get(message)) {
        MessageQueue::Dispatch(message);
    }
    if (installed) {
        recording += "signal " + std::to_string(installed->LastSignal()) + "\n";
    }
    return WriteWhole(record, recording) ? static_cast<int>(static_cast<platform::LPARAM>(message.wParam)) : 93;
}

// Joins the console of process pid and sends it Ctrl+C, which every process
// on that console receives (this one ignores it).
int CtrlC(DWORD pid) {
    SetConsoleCtrlHandler(nullptr, TRUE);
    FreeConsole();
    if (!AttachConsole(pid)) {
        return 1;
    }
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? 0 : 2;
}

// Real faults, read at run time so that the compiler emits them.
void WriteThroughNull() {
    int* volatile target = nullptr;
    *target = 1;
}

void DivideByZero() {
    volatile int seven = 7;
    volatile int zero = 0;
    volatile int result = seven / zero;
    (void)result;
}

int Crash(const std::string& kind, const char* module) {
    const HANDLE err = CreateFileA("stderr.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (err == INVALID_HANDLE_VALUE || !SetStdHandle(STD_ERROR_HANDLE, err)) {
        return 90;
    }
    if (!platform::CrashReporter::Install("KvTest", "KvCrash.log")) {
        return 91;
    }
    const std::unique_ptr<platform::CrashScope> scope(module != nullptr ? new platform::CrashScope(module) : nullptr);
    if (kind == "access") {
        WriteThroughNull();
    } else if (kind == "divide") {
        DivideByZero();
    } else if (kind == "illegal") {
        __builtin_trap();
    } else if (kind == "thread") {
        const std::string other = std::string(module != nullptr ? module : "none") + ".2";
        std::thread([&] {
            const platform::CrashScope call(other.c_str());
            WriteThroughNull();
        }).join();
    }
    return 93;  // not crashed
}

}  // namespace

int main(int argc, char** argv) {
    kvtest::NoCrashDialogs();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto is = [&](std::string_view command, std::size_t count) {
        return !args.empty() && args[0] == command && args.size() >= count + 1;
    };
    if (is("hold-mutex", 3)) {
        return HoldMutex(args[1], args[2], args[3]);
    }
    if (is("abandon-mutex", 1)) {
        return AbandonMutex(args[1]);
    }
    if (is("instance-lock", 3)) {
        return HoldInstanceLock(args[1], args[2], args[3]);
    }
    if (is("profile-writer", 3)) {
        return WriteProfile(args[1], args[2], std::atoi(args[3].c_str()));
    }
    if (is("profile-forever", 2)) {
        return WriteProfileForever(args[1], args[2]);
    }
    if (is("register", 2)) {
        return Register(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    }
    if (is("window", 4)) {
        return RunWindow(args[1], args[2], args[3], args[4], args.size() > 5 && args[5] == "handler");
    }
    if (is("ctrl-c", 1)) {
        return CtrlC(static_cast<DWORD>(std::strtoul(args[1].c_str(), nullptr, 10)));
    }
    if (is("crash", 1)) {
        return Crash(args[1], args.size() > 2 ? args[2].c_str() : nullptr);
    }
    std::fprintf(stderr, "platform_test_helper: unknown command\n");
    return 64;
}
