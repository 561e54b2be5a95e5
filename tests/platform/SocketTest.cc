// The system's stream sockets on 127.0.0.1: connections, time-outs and the
// error kinds they give, a port claimed alone, files sent from disk, and the
// address lookups.
#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "platform/File.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Generous bound for loopback connects, so a slow machine does not turn a connect into a time-out.
constexpr auto kConnectTimeout = 10s;

// 127.0.0.1 in network order, whatever this computer's byte order.
uint32_t Loopback() {
    // Copying the bytes keeps them in memory order, which is network order: a little-endian
    // machine reads the value as 0x0100007F, a big-endian one as 0x7F000001.
    const std::array<unsigned char, 4> bytes{127, 0, 0, 1};
    uint32_t address = 0;
    std::memcpy(&address, bytes.data(), sizeof address);
    return address;
}

// The reverse of Loopback: Bytes(Loopback())[0] is 127 on either byte order.
std::array<unsigned char, 4> Bytes(uint32_t address) {
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), &address, sizeof address);
    return bytes;
}

// A listening socket on 127.0.0.1 and a port the system chose.
struct Listener {
    UniqueSocket socket;
    uint16_t port = 0;
};

// ClaimPortAlone is called before the bind, since such an option acts on the binding. Port 0 lets
// the system choose, and BoundPort reads back its choice. EXPECT rather than ASSERT is used
// because this helper returns a value.
Listener Listen(bool alone = false) {
    Listener listener{OpenStreamSocket(), 0};
    EXPECT_TRUE(listener.socket.Valid()) << SocketErrorText(LastSocketError());
    if (alone) {
        EXPECT_TRUE(ClaimPortAlone(listener.socket.Get()));
    }
    EXPECT_EQ(BindAddress(listener.socket.Get(), Loopback(), 0), 0);
    EXPECT_TRUE(platform::Listen(listener.socket.Get()));
    listener.port = BoundPort(listener.socket.Get());
    EXPECT_NE(listener.port, 0);
    return listener;
}

// A connected pair: client and the server's end of it.
struct Connection {
    UniqueSocket client;
    UniqueSocket server;
    std::string peerAddress;
};

Connection Connect(const Listener& listener) {
    Connection connection;
    connection.client = OpenStreamSocket();
    EXPECT_EQ(ConnectWithin(connection.client.Get(), Loopback(), listener.port, kConnectTimeout), 0);
    char peer[64];
    // Prefilling with 'x' instead of zeros means peerAddress only comes out as an address if
    // Accept wrote both the text and its terminating NUL.
    std::memset(peer, 'x', sizeof peer);
    connection.server = UniqueSocket(Accept(listener.socket.Get(), peer, sizeof peer));
    EXPECT_TRUE(connection.server.Valid()) << SocketErrorText(LastSocketError());
    connection.peerAddress = peer;
    return connection;
}

// Everything until the peer finishes (or an error).
std::string ReceiveAll(SocketHandle socket) {
    std::string all;
    char buffer[16384];
    for (;;) {
        const long count = Receive(socket, buffer, sizeof buffer);
        // Zero (the peer finished) and a negative count (an error) both end the loop, so callers
        // cannot tell the two apart.
        if (count <= 0) {
            return all;
        }
        all.append(buffer, static_cast<std::size_t>(count));
    }
}

class SocketTest : public testing::Test {
protected:
    // A failed ASSERT in SetUp skips the test body, so no test runs with sockets unstarted.
    void SetUp() override { ASSERT_TRUE(StartSockets()); }
};

}  // namespace

TEST_F(SocketTest, BytesGoBothWaysAndTheFinishedPeerReadsAsZero) {
    const Listener listener = Listen();
    Connection connection = Connect(listener);
    EXPECT_EQ(connection.peerAddress, "127.0.0.1");

    ASSERT_TRUE(SendAll(connection.client.Get(), "hello", 5));
    char buffer[16] = {};
    // A peek leaves the bytes for the receive after it.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Peek(connection.server.Get(), buffer, 5) == 5; }, 10s));
    EXPECT_EQ(std::string(buffer, 5), "hello");
    std::memset(buffer, 0, sizeof buffer);
    // The receive after the peek gets the same five bytes, which shows that peeking did not
    // consume them.
    EXPECT_EQ(Receive(connection.server.Get(), buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    EXPECT_EQ(SendSome(connection.server.Get(), "answer", 6), 6);
    // Shutting the sending side lets the client's receives end with 0 after "answer", so
    // ReceiveAll returns; the next line shows that later receives keep returning 0.
    ShutdownSending(connection.server.Get());
    EXPECT_EQ(ReceiveAll(connection.client.Get()), "answer");
    EXPECT_EQ(Receive(connection.client.Get(), buffer, sizeof buffer), 0);
}

TEST_F(SocketTest, ReceiveWaitingTakesOnlyWhatHasArrived) {
    const Listener listener = Listen();
    Connection connection = Connect(listener);
    char buffer[16] = {};
    // With nothing sent yet, ReceiveWaiting returns -1 at once with an error of the timeout kind,
    // instead of blocking.
    EXPECT_EQ(ReceiveWaiting(connection.server.Get(), buffer, sizeof buffer), -1);
    EXPECT_TRUE(IsTimeoutError(LastSocketError())) << SocketErrorText(LastSocketError());

    ASSERT_TRUE(SendAll(connection.client.Get(), "ping", 4));
    long count = -1;
    // The count is stored inside the lambda, so the length of the successful read is available
    // after the wait.
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] { return (count = ReceiveWaiting(connection.server.Get(), buffer, sizeof buffer)) > 0; }, 10s));
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)), "ping");
}

TEST_F(SocketTest, AReceiveThatRunsIntoItsTimeOutGivesTheTimeoutKind) {
    const Listener listener = Listen();
    Connection connection = Connect(listener);
    ASSERT_TRUE(SetReceiveTimeout(connection.server.Get(), 300ms));
    EXPECT_EQ(GetReceiveTimeout(connection.server.Get()), 300ms);

    char buffer[16];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Receive(connection.server.Get(), buffer, sizeof buffer), -1);
    const int error = LastSocketError();
    EXPECT_TRUE(IsTimeoutError(error)) << error << ": " << SocketErrorText(error);
    // A time-out must not also be classed as a refused connection.
    EXPECT_FALSE(IsConnectionRefused(error));
    // Not before the time-out (less the tick of a coarse clock).
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(SocketTest, LingerAndTimeOutsReadBackAsSet) {
    const Listener listener = Listen();
    // The options are set on the listener before the connection, so that on systems where accepted
    // sockets inherit them, the checks below read back the listener's values.
    ASSERT_TRUE(SetLinger(listener.socket.Get(), 30));
    ASSERT_TRUE(SetReceiveTimeout(listener.socket.Get(), 30s));
    Connection connection = Connect(listener);
    const SocketHandle accepted = connection.server.Get();
    if (!InheritsListenerOptions()) {
        // This system's accepted sockets start with their own options.
        ASSERT_TRUE(SetLinger(accepted, 30));
        ASSERT_TRUE(SetReceiveTimeout(accepted, 30s));
    }
    const std::optional<LingerOption> linger = GetLinger(accepted);
    ASSERT_TRUE(linger.has_value());
    EXPECT_TRUE(linger->on);
    EXPECT_EQ(linger->seconds, 30);
    EXPECT_EQ(GetReceiveTimeout(accepted), 30s);
    // Only the success of setting the send time-out is checked; its value is not read back.
    EXPECT_TRUE(SetSendTimeout(accepted, 5s));
}

// A listening port claimed alone refuses a second socket, whether that one
// claims it alone too or binds plainly.
class ClaimedPortTest : public SocketTest, public testing::WithParamInterface<bool> {};

TEST_P(ClaimedPortTest, ASecondSocketCannotBindTheListeningPort) {
    const Listener first = Listen(true);
    UniqueSocket second = OpenStreamSocket();
    ASSERT_TRUE(second.Valid());
    if (GetParam()) {
        ASSERT_TRUE(ClaimPortAlone(second.Get()));
    }
    // The parameter decides whether the second socket also claims the port alone; either way the
    // bind must fail with the address-in-use kind.
    const int error = BindAddress(second.Get(), Loopback(), first.port);
    EXPECT_NE(error, 0);
    EXPECT_TRUE(IsAddressInUse(error)) << error << ": " << SocketErrorText(error);
    // The first one still serves.
    Connection connection = Connect(first);
    EXPECT_TRUE(connection.server.Valid());
}

// The name generator gives the two instances the suffixes ClaimsItAlone and BindsPlainly.
INSTANTIATE_TEST_SUITE_P(SecondSocket, ClaimedPortTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "ClaimsItAlone" : "BindsPlainly";
});

TEST_F(SocketTest, APortNobodyListensOnRefusesTheConnection) {
    // Bound but not listening: the port is this test's, and refuses.
    UniqueSocket bound = OpenStreamSocket();
    // Binding without listening keeps the port held by this test, so no other program can start
    // listening on it before the connect.
    ASSERT_EQ(BindAddress(bound.Get(), Loopback(), 0), 0);
    const uint16_t port = BoundPort(bound.Get());
    ASSERT_NE(port, 0);

    UniqueSocket client = OpenStreamSocket();
    const int error = ConnectWithin(client.Get(), Loopback(), port, kConnectTimeout);
    EXPECT_TRUE(IsConnectionRefused(error)) << error << ": " << SocketErrorText(error);
    // The refusal must come back as refused and not as a connect time-out, even with the 10-second
    // bound.
    EXPECT_FALSE(IsConnectTimeout(error));
}

// IsConnectionError's case: sends to a peer that went away fail with it
// (the first may still go out; the peer's reset then fails the next), and
// no signal ends the process.
TEST_F(SocketTest, SendingToAPeerThatWentAwayGivesAConnectionError) {
    const Listener listener = Listen();
    Connection connection = Connect(listener);
    // Closed with bytes it never read, and lingering for no time: the peer
    // resets the connection rather than finishing it.
    ASSERT_TRUE(SendAll(connection.client.Get(), "unread", 6));
    char buffer[16];
    // The peek confirms that the bytes reached the server, so they are unread when it closes,
    // which is what makes it reset the connection.
    ASSERT_EQ(Peek(connection.server.Get(), buffer, 6), 6);
    ASSERT_TRUE(SetLinger(connection.server.Get(), 0));
    EXPECT_EQ(CloseSocket(connection.server.Release()), 0);

    // After the reset the client may read either 0 or an error, so only "not positive" is
    // required.
    EXPECT_LE(Receive(connection.client.Get(), buffer, sizeof buffer), 0);
    int error = 0;
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] {
            // A send that succeeds means the reset has not been seen yet; the loop retries until a
            // send fails, for up to 10 seconds.
            if (SendSome(connection.client.Get(), "more", 4) >= 0) {
                return false;
            }
            error = LastSocketError();
            return true;
        },
        10s));
    EXPECT_TRUE(IsConnectionError(error)) << error << ": " << SocketErrorText(error);
    EXPECT_FALSE(IsAddressInUse(error));
}

TEST_F(SocketTest, ShuttingAndClosingAListenerEndsItsAccept) {
    Listener listener = Listen();
    // The raw handle is copied out before Release, so the accepting thread still refers to it
    // after ownership leaves listener.socket.
    const SocketHandle handle = listener.socket.Get();
    int error = 0;
    SocketHandle accepted = 0;
    std::thread accepting([&] {
        char peer[64];
        accepted = Accept(handle, peer, sizeof peer);
        // The error is read right after Accept in the same thread, because the system keeps the
        // last socket error per thread.
        error = LastSocketError();
    });
    // As a server stops: the shutdown wakes a blocked accept on Linux, the
    // close does on Windows; an accept that starts after either fails too.
    ShutdownBoth(handle);
    // Release takes the handle out of UniqueSocket, so it is closed here once and not again by the
    // destructor.
    EXPECT_EQ(CloseSocket(listener.socket.Release()), 0);
    // The join comes before the checks, because the thread writes accepted and error.
    accepting.join();
    EXPECT_EQ(accepted, kInvalidSocket);
    EXPECT_TRUE(IsClosedSocketError(error)) << error << ": " << SocketErrorText(error);
}

// fileSize bytes are written to disk; sending starts at offset and asks for count bytes;
// expectedSent is how many should arrive, which is less than count when the file ends first.
struct FileCase {
    const char* what;
    std::size_t fileSize;
    std::int64_t offset;
    std::size_t count;
    std::size_t expectedSent;  // from offset
};

std::ostream& operator<<(std::ostream& out, const FileCase& c) { return out << c.what; }

class SendFileTest : public SocketTest, public testing::WithParamInterface<FileCase> {};

TEST_P(SendFileTest, TheFilesBytesArriveExactly) {
    const FileCase& c = GetParam();
    kvtest::TempDir dir;
    std::string content(c.fileSize, '\0');
    // Worked values: byte 0 is 0, byte 1 is 7919 & 0xff = 239, byte 2 is 15838 & 0xff = 222, and
    // the i / 251 term shifts the pattern every 251 bytes.
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Not a period that divides any buffer size.
        content[i] = static_cast<char>((i * 7919u + i / 251u) & 0xffu);
    }
    const auto path = dir.Path() / "payload.bin";
    kvtest::WriteFile(path, content);
    const File file = File::Open(path.string(), File::Access::ReadOnly);
    ASSERT_TRUE(file.Valid()) << File::LastErrorText();

    const Listener listener = Listen();
    Connection connection = Connect(listener);
    std::string received;
    // The reader drains the client at the same time; without it, a multi-megabyte send would fill
    // the socket buffers and block SendFileBytes.
    std::thread reader([&] { received = ReceiveAll(connection.client.Get()); });

    std::int64_t offset = c.offset;
    uint32_t sent = 0;
    // SendFileBytes moves offset forward through the pointer and reports the number of bytes sent
    // in sent.
    const FileSend result = SendFileBytes(connection.server.Get(), file.NativeHandle(), &offset, c.count, sent);
    // This branch records that an unsupported send left everything untouched, but the ASSERT below
    // still fails the test in that case.
    if (result == FileSend::Unsupported) {
        // The caller sends it itself: nothing may have gone out.
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(sent, 0u);
    }
    // The shutdown ends the reader's ReceiveAll, and the join comes before any ASSERT, because
    // returning with a joinable std::thread calls std::terminate.
    ShutdownSending(connection.server.Get());
    reader.join();
    // Sockets of both systems take a disk file's bytes.
    ASSERT_EQ(result, FileSend::Done) << SocketErrorText(LastSocketError());
    EXPECT_EQ(sent, c.expectedSent);
    // The offset must end exactly expectedSent bytes after where it started, for example 150000 +
    // 50000 = 200000 in the past-the-end case.
    EXPECT_EQ(offset, c.offset + static_cast<std::int64_t>(c.expectedSent));
    ASSERT_EQ(received.size(), c.expectedSent);
    // The strings are compared with == so that a mismatch prints a short message instead of
    // megabytes of bytes.
    EXPECT_TRUE(received == content.substr(static_cast<std::size_t>(c.offset), c.expectedSent)) << "the bytes differ";
}

// In "past the end", 100000 bytes are asked for from offset 150000 of a 200000-byte file, so only
// the 50000 bytes that remain arrive. In "nothing", a count of 0 must still give Done.
INSTANTIATE_TEST_SUITE_P(
    Files, SendFileTest,
    testing::Values(FileCase{"small", 1000, 0, 1000, 1000}, FileCase{"small from an offset", 1000, 100, 500, 500},
                    FileCase{"multi megabyte", 5 * 1024 * 1024 + 17, 0, 5 * 1024 * 1024 + 17, 5 * 1024 * 1024 + 17},
                    FileCase{"multi megabyte from an offset", 3 * 1024 * 1024, 12345, 2 * 1024 * 1024, 2 * 1024 * 1024},
                    FileCase{"past the end sends what there is", 200000, 150000, 100000, 50000},
                    FileCase{"nothing", 10, 0, 0, 0}),
    [](const testing::TestParamInfo<FileCase>& info) {
        // Test names may only hold letters, digits and underscores, so "small from an offset"
        // becomes "small_from_an_offset".
        std::string name = info.param.what;
        for (char& c : name) {
            if (c == ' ') {
                c = '_';
            }
        }
        return name;
    });

TEST_F(SocketTest, LoopbackNamesAndAddressesResolve) {
    // ParseIPv4 gives network order, like Loopback; all-ones is the same value in either byte
    // order.
    EXPECT_EQ(ParseIPv4("127.0.0.1"), Loopback());
    EXPECT_EQ(ParseIPv4("255.255.255.255"), 0xffffffffu);
    // Only dotted numbers are parsed; names like localhost come back empty and need LookupIPv4.
    EXPECT_EQ(ParseIPv4("localhost"), std::nullopt);
    EXPECT_EQ(ParseIPv4("no.such.address"), std::nullopt);

    for (const char* host : {"127.0.0.1", "localhost"}) {
        const LookupResult found = LookupIPv4(host);
        EXPECT_EQ(found.error, 0) << host;
        // Only the first byte is checked, so any 127.x.y.z answer for localhost is accepted.
        EXPECT_EQ(Bytes(found.address)[0], 127) << host;
    }
    // Names under the reserved .invalid domain never resolve, so a nonzero error is certain.
    EXPECT_NE(LookupIPv4("name.that.does.not.exist.invalid").error, 0);
    EXPECT_FALSE(HostName().empty());
}

struct AddressTextCase {
    const char* text;
    bool ipv4;
    bool ipv6;
};

std::ostream& operator<<(std::ostream& out, const AddressTextCase& c) { return out << '"' << c.text << '"'; }

class AddressTextTest : public testing::TestWithParam<AddressTextCase> {};

TEST_P(AddressTextTest, NumericAddressesAreRecognisedByKind) {
    const AddressTextCase& c = GetParam();
    EXPECT_EQ(IsIPv4Text(c.text), c.ipv4) << c.text;
    EXPECT_EQ(IsIPv6Text(c.text), c.ipv6) << c.text;
}

// Rejected cases: 256 is out of range for an octet, "1.2.3" has only three parts, the bracketed
// form is not bare IPv6 text, and the empty string is neither kind.
INSTANTIATE_TEST_SUITE_P(
    Texts, AddressTextTest,
    testing::Values(AddressTextCase{"127.0.0.1", true, false}, AddressTextCase{"10.1.2.3", true, false},
                    AddressTextCase{"256.1.1.1", false, false}, AddressTextCase{"1.2.3", false, false},
                    AddressTextCase{"::1", false, true}, AddressTextCase{"fe80::1:2", false, true},
                    AddressTextCase{"[::1]", false, false}, AddressTextCase{"localhost", false, false},
                    AddressTextCase{"", false, false}));
