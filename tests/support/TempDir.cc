/*
 * Gives a test a private temporary folder that is deleted with its contents when the TempDir ends,
 * plus helpers for kav.ini text and whole-file reads and writes. WithOverrides merges "key=value"
 * lines into a Settings list, SettingsText renders such a list under the Kavlane header, and
 * WriteFile can then store that text. ReadFile and WriteFile use binary mode, so line endings pass
 * through unchanged.
 */
#include "support/TempDir.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kvtest {

TempDir::TempDir(const std::string& prefix) {
    // "<prefix>.XXXXXX" with six random letters or digits, made by this
    // object alone and open to its user alone, as mkdtemp makes it (which
    // Windows lacks).
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    // sizeof kLetters counts the terminating NUL, so the range is 0..61 and covers exactly the 62
    // letters and digits.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kLetters) - 2);
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + ".";
        for (int i = 0; i < 6; ++i) {
            name += kLetters[pick(random)];
        }
        std::error_code error;
        // create_directory returns false without an error when the name already exists, which
        // leads to another random name; any other failure throws below.
        if (std::filesystem::create_directory(folder / name, error)) {
            m_path = folder / name;
            std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
            return;
        }
        if (error) {
            throw std::system_error(error, "cannot make a folder in " + folder.string());
        }
    }
    throw std::runtime_error("no free folder name in " + folder.string());
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error code keeps a failed removal, such as a file still open, from throwing out of the
    // destructor.
    std::filesystem::remove_all(m_path, ignored);
}

std::string SettingsText(const Settings& entries) {
    std::string text = "[Kavlane]\n";
    // With no entries the text is the header line alone.
    for (const auto& [key, value] : entries) {
        text += key + "=" + value + "\n";
    }
    return text;
}

Settings WithOverrides(Settings entries, const std::string& overrides) {
    std::istringstream lines(overrides);
    for (std::string line; std::getline(lines, line);) {
        // The line is split at its first '=', so "B=x=y" gives key "B" and value "x=y"; lines
        // without '=' are skipped.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        // Only the first entry with that key is replaced; a key given twice in overrides ends with
        // its last value.
        const auto found =
            std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
        if (found != entries.end()) {
            found->second = value;
        } else {
            entries.emplace_back(key, value);
        }
    }
    return entries;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace kvtest
