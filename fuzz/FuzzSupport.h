#pragma once

// What the fuzz targets share: a work folder of their own, since the agent
// keeps kav.ini, its log and its record and boot files in the current
// directory, a reader that cuts an input into the pieces a target needs, and
// a module for the targets that drive the SDK's module texts.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "log/KvLog.h"
#include "sdk/KvPeerModule.h"

namespace kvfuzz {

// A fresh folder under $TMPDIR (else /tmp), current for the object's life,
// with a kav.ini of its own; removed with what it holds at the end. A target
// makes one, once, before anything reads a setting.
class WorkDir {
public:
    // settings: the lines ("key=value\n") of section Kavlane; the log stays
    // at level 0 unless they say otherwise, so a long run writes no log.
    explicit WorkDir(std::string settings) : m_settings(std::move(settings)) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kvfuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();  // nowhere to work: every later result would mean nothing
        }
        m_path = pattern;
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_path);
        ResetSettings();
        KvLog::ReleaseInstance();  // the log reads its level from this folder's kav.ini
    }
    ~WorkDir() {
        std::error_code error;
        std::filesystem::current_path(m_previous, error);
        std::filesystem::remove_all(m_path, error);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return m_path; }

    // kav.ini as it was made: what an input wrote into it is gone, so the
    // file does not grow over a long run and every input starts alike.
    void ResetSettings() const {
        WriteFile("kav.ini", "[Kavlane]\nLogLevel=0\n" + m_settings);
        KvLog::GetInstance()->SetLogLevel(0);
    }

    static void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    [[nodiscard]] static std::string ReadFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_settings;
    std::filesystem::path m_path;
    std::filesystem::path m_previous;
};

// Takes an input apart from the front; what is asked for past its end is
// zero or empty, so every input makes some run.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : m_rest(reinterpret_cast<const char*>(data), size) {}

    [[nodiscard]] bool Empty() const { return m_rest.empty(); }

    std::uint8_t Byte() {
        if (m_rest.empty()) {
            return 0;
        }
        const auto byte = static_cast<std::uint8_t>(m_rest.front());
        m_rest.remove_prefix(1);
        return byte;
    }

    // The bytes up to the next separator (taken off with it), or all that is left.
    std::string_view Until(char separator) {
        const std::size_t at = m_rest.find(separator);
        const std::string_view piece = m_rest.substr(0, at);
        m_rest.remove_prefix(at == std::string_view::npos ? m_rest.size() : at + 1);
        return piece;
    }

    // At most count bytes.
    std::string_view Take(std::size_t count) {
        const std::string_view piece = m_rest.substr(0, count);
        m_rest.remove_prefix(piece.size());
        return piece;
    }

    std::string_view Rest() {
        const std::string_view piece = m_rest;
        m_rest = {};
        return piece;
    }

private:
    std::string_view m_rest;
};

// The smallest module: the SDK's texts and query walks, nothing of its own.
class Module final : public KvPeerModule {
protected:
    void ModuleReserved() override {}
};

}  // namespace kvfuzz
