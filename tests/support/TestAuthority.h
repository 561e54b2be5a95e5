#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {

// A server certificate and its key, as PEM files.
struct IssuedCertificate {
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
};

// A certificate authority made for a test: its key and self-signed
// certificate live in memory, the certificate also as a PEM file in folder.
// It issues server certificates for the names and addresses a test needs.
class TestAuthority {
public:
    TestAuthority(std::filesystem::path folder, const std::string& name);
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    [[nodiscard]] const std::filesystem::path& CertFile() const { return m_certFile; }

    // A certificate for subjectAltName entries such as "DNS:localhost" and
    // "IP:127.0.0.1", signed by this authority, valid from an hour ago for a
    // day; files <fileName>.pem and <fileName>.key in the folder.
    [[nodiscard]] IssuedCertificate Issue(const std::string& fileName, const std::vector<std::string>& altNames) const;

private:
    struct Keys;
    std::filesystem::path m_folder;
    std::filesystem::path m_certFile;
    std::unique_ptr<Keys> m_keys;
};

}  // namespace kvtest
