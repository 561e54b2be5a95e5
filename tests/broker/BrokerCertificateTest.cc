/*
 * Tests the agent's broker certificate check against a live broker that serves certificates issued
 * by two test authorities. Each check starts a fresh broker with one certificate and writes the
 * settings. It then reloads the check settings through InitCertificateCheck and sends one
 * CheckConnection request to the chosen host. The result, the broker's request count and the log
 * together show whether the certificate was accepted, and if not, why.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/KvJspResponse.h"
#include "net/KvTransport.h"
#include "sdk/KvNetUtil.h"
#include "support/LiveBroker.h"
#include "support/TempDir.h"
#include "support/TestAuthority.h"
#include "support/TransportFixture.h"

namespace {

using kvtest::IssuedCertificate;
using kvtest::LiveBroker;
using kvtest::TempDir;
using kvtest::TestAuthority;

constexpr const char* kCheck = "/rodo/CheckConnection.jsp?";

// The broker's certificate check against a real broker whose certificate a
// test authority issued: which certificates the agent accepts with the check
// off and on, and why it refuses the others.
class BrokerCertificateTest : public kvtest::TransportFixture {
protected:
    // The broker runs with the certificate; the agent reads settingLines
    // (certificate check settings) as at start, then asks host.
    int Check(const IssuedCertificate& certificate, const std::string& settingLines, const char* host = "127.0.0.1") {
        // A new broker on each call replaces the previous one, so RequestCount covers only this
        // call's request.
        m_broker = std::make_unique<LiveBroker>(
            std::vector<std::string>{"--cert", certificate.certFile.string(), "--key", certificate.keyFile.string()});
        WriteSettings(settingLines);
        // Runs after WriteSettings so that the check picks up this call's settings, as the agent
        // does at start.
        Transport().InitCertificateCheck();
        KvJspResponse response;
        KvNetUtil net;
        const int result = net.GetUrlData(host, m_broker->SecurePort(), kCheck, &response, true);
        // Only a completed exchange has a response to check; a refused one returns -1 and the
        // response is left unread.
        if (result == 0) {
            EXPECT_TRUE(response.IsStatusOK());
        }
        return result;
    }

    TempDir m_files{"kvcerts"};
    TestAuthority m_authority{m_files.Path(), "trusted"};
    // A second authority, whose certificates the settings that trust m_authority must refuse.
    TestAuthority m_stranger{m_files.Path(), "stranger"};
    std::unique_ptr<LiveBroker> m_broker;
};

TEST_F(BrokerCertificateTest, WhichCertificatesAreAccepted) {
    const IssuedCertificate forAddress = m_authority.Issue("address", {"IP:127.0.0.1"});
    const IssuedCertificate forName = m_authority.Issue("name", {"DNS:localhost"});
    const IssuedCertificate forOtherName = m_authority.Issue("other-name", {"DNS:broker.example", "IP:127.0.0.2"});
    const IssuedCertificate fromStranger = m_stranger.Issue("stranger", {"IP:127.0.0.1"});
    const std::string trustAuthority = "VerifyBrokerCertificate=1\nBrokerCAFile=" + m_authority.CertFile().string() +
                                       "\n";
    const std::string trustStranger = "VerifyBrokerCertificate=1\nBrokerCAFile=" + m_stranger.CertFile().string() +
                                      "\n";
    struct Case {
        const char* name;
        // A reference to one of the certificates above, which outlive the loop.
        const IssuedCertificate& certificate;
        std::string settings;
        const char* host;
        bool accepted;
        const char* refusal;  // the reason logged when refused
    };
    const Case cases[] = {
        // Off (the default, and any value but "1"): today's peers with
        // certificates of their own making stay reachable.
        {"off by default", fromStranger, "", "127.0.0.1", true, ""},
        {"off unless 1", fromStranger, "VerifyBrokerCertificate=yes\n", "127.0.0.1", true, ""},
        {"trusted authority, address", forAddress, trustAuthority, "127.0.0.1", true, ""},
        {"trusted authority, name", forName, trustAuthority, "localhost", true, ""},
        {"unknown authority", fromStranger, trustAuthority, "127.0.0.1", false, "unable to get local issuer"},
        {"only the given authority is trusted", forAddress, trustStranger, "127.0.0.1", false,
         "unable to get local issuer"},
        {"the system's store does not know it", forAddress, "VerifyBrokerCertificate=1\n", "127.0.0.1", false,
         "unable to get local issuer"},
        {"address not named", forOtherName, trustAuthority, "127.0.0.1", false, "IP address mismatch"},
        {"name not named", forAddress, trustAuthority, "localhost", false, "hostname mismatch"},
    };
    // Every case reuses the same authorities but gets a new broker, since Check replaces it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int result = Check(c.certificate, c.settings, c.host);
        if (c.accepted) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(m_broker->RequestCount(), 1);
            EXPECT_FALSE(LogHas("certificate refused"));
        } else {
            // A refusal reports -1 here, not an HTTP status.
            EXPECT_EQ(result, -1);
            // Refused before the request left: the broker never saw it.
            EXPECT_EQ(m_broker->RequestCount(), 0);
            EXPECT_TRUE(LogHas(std::string("ConnectRequest() broker certificate refused: ") + c.refusal)) << Log();
        }
    }
}

// A BrokerCAFile that cannot be read must refuse just as an unknown authority does: before any
// request reaches the broker, and with the unreadable path in the log.
TEST_F(BrokerCertificateTest, UnreadableAuthoritiesRefuseWithoutConnecting) {
    const IssuedCertificate forAddress = m_authority.Issue("address", {"IP:127.0.0.1"});
    // A path inside the temporary folder that nothing here creates.
    const std::string missing = (m_files.Path() / "missing.pem").string();
    EXPECT_EQ(Check(forAddress, "VerifyBrokerCertificate=1\nBrokerCAFile=" + missing + "\n"), -1);
    EXPECT_EQ(m_broker->RequestCount(), 0);
    EXPECT_TRUE(LogHas("ConnectRequest() cannot read the certificate authorities: " + missing)) << Log();
}

}  // namespace
