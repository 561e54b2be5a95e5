#include "tray/KvLauncher.h"

#include <atomic>
#include <optional>
#include <string>
#include <unistd.h>

#include "log/KvLog.h"
#include "platform/Process.h"
#include "platform/Window.h"

namespace kv {
namespace {

// A startup id whose time stamp is 0: toolkits hand it to the window
// manager as the user time of the program's first window, which EWMH window
// managers take as "do not give it the focus". Unique for each launch.
std::string StartupIdWithoutFocus() {
    static std::atomic<unsigned> launches{0};
    return "DESKTOP_STARTUP_ID=KvServer-" + std::to_string(getpid()) + "-" + std::to_string(++launches) + "_TIME0";
}

}  // namespace

void KvLauncher::LaunchJyshare() {
    if (const platform::WindowHandle dialog = platform::Window::Find(kJyshareClass, kJyshareTitle)) {
        (void)platform::Window::BringToFront(dialog);
        return;
    }
    if (const std::optional<std::string> program = platform::Process::Find(kJyshareProgram)) {
        (void)platform::Process::SpawnNoWait(*program);
    }
}

bool KvLauncher::LaunchJyphotoshare() {
    if (LaunchInBackground(kJyphotoProgram)) {
        return true;
    }
    KvLog::GetInstance()->Log("Could not launch jy.exe!!!", 3);
    return false;
}

bool KvLauncher::LaunchJymsg() {
    if (LaunchInBackground(kJymsgProgram)) {
        return true;
    }
    KvLog::GetInstance()->Log("Could not launch Jymsg.exe!!!", 3);
    return false;
}

bool KvLauncher::LaunchInBackground(const char* program) {
    const std::optional<std::string> path = platform::Process::Find(program);
    if (!path) {
        KvLog::GetInstance()->LogString("KvLauncher: not found", program, 4);
        return false;
    }
    if (!platform::Process::SpawnNoWait(*path, {}, {StartupIdWithoutFocus()})) {
        KvLog::GetInstance()->LogString("KvLauncher: cannot start", path->c_str(), 4);
        return false;
    }
    return true;
}

}  // namespace kv
