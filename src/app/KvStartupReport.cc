/*
 * Each call checks the filesystem or the settings as they stand at that moment, then writes one
 * line to standard error beginning "KvServer: ", unless the report is quiet. Started records the
 * folder the agent began in. Settings later compares the current folder with it, so Started has to
 * run before start-up changes the working folder. None of the methods changes any file or setting;
 * they only read.
 */
#include "app/KvStartupReport.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "device/KvSettings.h"
#include "device/KvSettingsCheck.h"
#include "log/KvLog.h"
#include "platform/File.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

// If the folder can't be read, this returns an empty string instead of throwing.
std::string CurrentFolder() {
    std::error_code error;
    const fs::path folder = fs::current_path(error);
    return error ? std::string() : folder.string();
}

}  // namespace

// Each line is flushed at once, so it appears before the next start-up step runs.
void KvStartupReport::Line(const std::string& text) const {
    if (!m_quiet) {
        std::fprintf(stderr, "KvServer: %s\n", text.c_str());
        std::fflush(stderr);
    }
}

void KvStartupReport::Started(const char* version) {
    m_startFolder = CurrentFolder();
    Line(std::string("version ") + version);
}

void KvStartupReport::Settings() {
    const std::string folder = CurrentFolder();
    // Gives the full, normalized path of kav.ini in the current working folder.
    std::string text = "settings " + (fs::path(folder) / KvSettings::kFileName).lexically_normal().string();
    // A different folder means start-up moved away from where it began, so the folder it began in
    // is named too.
    if (folder != m_startFolder) {
        text += " (none in " + m_startFolder + ": the executable's folder is used)";
    }
    // The error_code overload does not throw; if the check fails, the file counts as missing.
    if (std::error_code missing; !fs::exists(KvSettings::kFileName, missing)) {
        text += " (not there yet: made at the first setting written)";
    } else if (const std::optional<std::string> problem = KvSettingsCheck::NotASettingsFile(KvSettings::kFileName)) {
        // Said as it is rather than guessed at from what reads fail later.
        text += " (not a settings file: " + *problem +
                "; every setting reads as its default and none is written; see KvServer --check)";
    }
    Line(text);
}

void KvStartupReport::WebRoot(const std::string& webRoot) {
    // "0" is what the settings give for a key that is not there.
    if (webRoot.empty() || webRoot == "0") {
        Line("web root (none: AppPath is not set; pages cannot be served)");
        return;
    }
    std::error_code error;
    // If is_directory fails, that reads as false, so the root is reported as not a readable
    // folder.
    const bool folder = fs::is_directory(webRoot, error) && platform::File::Readable(webRoot);
    Line("web root " + webRoot + (folder ? "" : " (warning: not a readable folder; pages cannot be served)"));
}

// For example, AppPort 8080 with bound port 8081 gives "listening on port 8081 (AppPort 8080 was
// taken; ...)".
void KvStartupReport::Listening(uint16_t configuredPort, uint16_t boundPort) {
    std::string text = "listening on port " + std::to_string(boundPort);
    if (configuredPort == 0) {
        text += " (AppPort 0: a free port was searched for)";
    } else if (configuredPort != boundPort) {
        text += " (AppPort " + std::to_string(configuredPort) + " was taken; see the log for each port tried)";
    }
    Line(text);
}

void KvStartupReport::PortFile(uint16_t boundPort) {
    const fs::path file = "../doc/port.js";
    std::error_code error;
    // Success is judged only by whether the port's digits appear in the file's first 512 bytes. A
    // file that is missing reads as empty content.
    std::FILE* in = std::fopen(file.string().c_str(), "r");
    std::string content;
    if (in != nullptr) {
        char buffer[512];
        const std::size_t read = std::fread(buffer, 1, sizeof buffer, in);
        content.assign(buffer, read);
        std::fclose(in);
    }
    if (content.find(std::to_string(boundPort)) != std::string::npos) {
        Line("port file " + fs::absolute(file, error).lexically_normal().string() + " written");
    } else if (!fs::is_directory(file.parent_path(), error)) {
        Line("port file not written: no folder ../doc beside the working directory");
    } else if (!fs::exists("vclient/port.htx", error)) {
        Line("port file not written: no template vclient/port.htx in the working directory");
    } else {
        Line("port file not written: ../doc/port.js could not be written");
    }
}

void KvStartupReport::Log() {
    const int level = KvLog::GetInstance()->GetLogLevel();
    std::error_code error;
    // Any level of zero or below counts as off.
    if (level <= 0) {
        Line("log off (LogLevel 0)");
    } else {
        Line("log " + fs::absolute("KvDebug.log", error).string() + " at level " + std::to_string(level));
    }
}

// The codes are those KvDeviceLogin returns: 0 means logged in, -2 means no DeviceSID, and -1
// covers a broker that is unset or can't be reached. Any other value is shown as the broker's
// answer.
void KvStartupReport::Login(int result) {
    switch (result) {
        case 0:
            Line("device logged in with the broker");
            break;
        case -2:
            Line("device not logged in: it has no DeviceSID yet");
            break;
        case -1:
            // A value of "0" is what a missing BrokerIP reads as.
            if (const std::string broker = KvSettings::Instance()->GetSettingText(key::BrokerIP, 64);
                broker.empty() || broker == "0") {
                Line("device not logged in: no broker is set (BrokerIP)");
            } else {
                Line("device not logged in: the broker could not be reached (offline until it can)");
            }
            break;
        default:
            Line("device not logged in: the broker answered " + std::to_string(result));
            break;
    }
}

void KvStartupReport::Ending(const std::string& reason) { Line(reason); }

void KvStartupReport::Stopping(const char* reason) { Line(std::string("stopping (") + reason + ")"); }

// An empty result means no logout was tried.
void KvStartupReport::Logout(std::optional<int> result) {
    if (!result) {
        Line("device not logged out: it was not logged in");
    } else if (*result == 0) {
        Line("device logged out");
    } else if (*result == -1) {
        Line("device not logged out: the broker could not be reached");
    } else {
        Line("device not logged out: the broker answered " + std::to_string(*result));
    }
}

void KvStartupReport::Stopped() { Line("stopped"); }

}  // namespace kv
