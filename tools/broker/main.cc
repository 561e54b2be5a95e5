// kvbroker: a reference broker for testing and demonstrating the agent. It
// answers the agent's broker pages under /rodo/ on a plain and a TLS port and
// is steered through an admin page; see README.md beside this file.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>

#include "BrokerState.h"
#include "Server.h"
#include "Text.h"
#include "Tls.h"

namespace {

// Command-line settings, defaulting to loopback and ports 8080, 8443 and 8089; broker holds the
// ones BrokerState itself uses.
struct Options {
    std::string bind = "127.0.0.1";
    std::uint16_t plainPort = 8080;
    std::uint16_t securePort = 8443;
    std::uint16_t adminPort = 8089;
    std::string certFile;
    std::string keyFile;
    int tlsOnly = 0;  // a TLS protocol version (TLS1_VERSION ...), 0: every one from TLS 1.0 up
    std::string messagesFile;
    std::string readyFile;
    kvbroker::BrokerOptions broker;
};

void PrintUsage(std::ostream& out, const char* program) {
    out << "usage: " << program
        << " [--bind ADDR] [--plain-port N] [--secure-port N] [--admin-port N]\n"
           "       [--cert FILE --key FILE] [--record FILE] [--messages FILE] [--ready-file FILE]\n"
           "       [--framing http|bare] [--require-login] [--server-header TEXT] [--quiet]\n"
           "       [--tls-only 1.0|1.1|1.2|1.3]\n"
        << "       " << program << " --help | --version\n"
        << "Port 0 lets the system choose. Defaults: 127.0.0.1, 8080, 8443, 8089.\n"
           "See kvbroker(1) or tools/broker/README.md for the answers and the admin page.\n";
}

// Exit status 2 marks a bad command line, apart from 1 for start-up failures.
int Usage(const char* program) {
    PrintUsage(std::cerr, program);
    return 2;
}

// Accepts 0 to 65535, where 0 asks the system for a free port; -1, 65536 or 80x give nullopt.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
    const auto value = kvbroker::ParseInt(text);
    if (!value || *value < 0 || *value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

// False on a bad command line, whose fault goes to standard error.
bool ParseOptions(int argc, char** argv, Options& options) {
    // main answers --help and --version before calling this.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Logs the fault and returns false, so return fault(...) both reports and ends parsing.
        const auto fault = [&](const std::string& text) {
            std::cerr << "kvbroker: " << text << "\n";
            return false;
        };
        if (arg == "--require-login") {
            options.broker.requireLogin = true;
            continue;
        }
        if (arg == "--quiet") {
            options.broker.quiet = true;
            continue;
        }
        static constexpr std::string_view kWithValue[] = {
            "--bind",   "--plain-port", "--secure-port", "--admin-port", "--cert",          "--key",
            "--record", "--messages",   "--ready-file",  "--framing",    "--server-header", "--tls-only"};
        // Any argument that is neither a known flag nor one of these options is rejected,
        // including stray positional ones.
        if (std::find(std::begin(kWithValue), std::end(kWithValue), arg) == std::end(kWithValue)) {
            return fault("unknown option: " + std::string(arg));
        }
        if (i + 1 >= argc) {
            return fault(std::string(arg) + " needs a value");
        }
        // The value is consumed here, so --bind --quiet takes --quiet as the address, not as a
        // flag.
        const std::string value = argv[++i];
        std::optional<std::uint16_t> port;
        if (arg == "--bind") {
            options.bind = value;
        } else if (arg == "--plain-port" && (port = ParsePort(value))) {
            options.plainPort = *port;
        } else if (arg == "--secure-port" && (port = ParsePort(value))) {
            options.securePort = *port;
        } else if (arg == "--admin-port" && (port = ParsePort(value))) {
            options.adminPort = *port;
        } else if (arg == "--cert") {
            options.certFile = value;
        } else if (arg == "--key") {
            options.keyFile = value;
        } else if (arg == "--record") {
            options.broker.recordFile = value;
        } else if (arg == "--messages") {
            options.messagesFile = value;
        } else if (arg == "--ready-file") {
            options.readyFile = value;
        } else if (arg == "--framing" && (value == "http" || value == "bare")) {
            options.broker.httpFraming = value == "http";
        } else if (arg == "--server-header") {
            options.broker.serverHeader = value;
        } else if (arg == "--tls-only" && (options.tlsOnly = kvbroker::TlsVersionNamed(value)) != 0) {
            // taken
        } else {
            return fault("bad value for " + std::string(arg) + ": " + value);
        }
    }
    // A certificate without its key, or a key without its certificate, is refused.
    if (options.certFile.empty() != options.keyFile.empty()) {
        std::cerr << "kvbroker: --cert and --key go together\n";
        return false;
    }
    return true;
}

// Written under a temporary name and renamed, so a reader sees the whole line or nothing.
bool WriteReadyFile(const std::string& path, const std::string& line) {
    // The temporary sits beside the target, so the rename stays in one directory and, on POSIX,
    // replaces the target in one step.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << line;
        // flush reports write errors while the stream is open; the file closes at the end of the
        // block, before the rename.
        if (!out.flush()) {
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    return !error;
}

}  // namespace

int main(int argc, char** argv) {
    // --help and --version win wherever they stand, before any other argument is checked.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help") {
            PrintUsage(std::cout, argv[0]);
            return 0;
        }
        if (std::string_view(argv[i]) == "--version") {
            std::cout << "kvbroker " KV_VERSION_TEXT "\n";
            return 0;
        }
    }
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return Usage(argc > 0 ? argv[0] : "kvbroker");
    }
    // Signals are taken by sigwait on the main thread only; every thread
    // started later inherits this mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before any thread starts, so no thread is interrupted by SIGTERM or SIGINT; they
    // wait for sigwait below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writes to a closed peer then fail with EPIPE instead of ending the process, which also
    // covers the TLS path that has no MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);

    kvbroker::BrokerState state(options.broker);
    if (!state.RecordOpen()) {
        std::cerr << "kvbroker: cannot open the record file " << options.broker.recordFile << '\n';
        return 1;
    }
    std::string error;
    if (!options.messagesFile.empty() && !state.LoadMessages(options.messagesFile, error)) {
        std::cerr << "kvbroker: " << error << '\n';
        return 1;
    }
    kvbroker::SslCtxPtr tls = kvbroker::MakeServerContext(options.certFile, options.keyFile, options.tlsOnly, error);
    if (!tls) {
        std::cerr << "kvbroker: " << error << '\n';
        return 1;
    }
    kvbroker::Listener plain = kvbroker::Listen(options.bind, options.plainPort, error);
    // Each listener opens only if the one before did, so error holds the first failure and
    // checking admin alone covers all three.
    kvbroker::Listener secure = plain.fd.Valid() ? kvbroker::Listen(options.bind, options.securePort, error)
                                                 : kvbroker::Listener{};
    kvbroker::Listener admin = secure.fd.Valid() ? kvbroker::Listen(options.bind, options.adminPort, error)
                                                 : kvbroker::Listener{};
    if (!admin.fd.Valid()) {
        std::cerr << "kvbroker: " << error << '\n';
        return 1;
    }
    // These are the ports actually bound, so with port 0 requested a caller learns the system's
    // choices from this line.
    const std::string ready = "kvbroker plain=" + std::to_string(plain.port) +
                              " secure=" + std::to_string(secure.port) + " admin=" + std::to_string(admin.port) + "\n";

    // The server keeps references to state and tls, both declared earlier and so destroyed after
    // it.
    kvbroker::Server server(state, tls.get(), std::move(plain), std::move(secure), std::move(admin));
    server.Start();
    // The file first: whoever has read the line on stdout also finds the file.
    if (!options.readyFile.empty() && !WriteReadyFile(options.readyFile, ready)) {
        std::cerr << "kvbroker: cannot write " << options.readyFile << '\n';
        // Stop joins the threads Start began before main returns.
        server.Stop();
        return 1;
    }
    std::cout << ready << std::flush;
    int signal = 0;
    // sigwait returns nonzero only on error; the loop retries until a stop signal arrives.
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    if (!options.broker.quiet) {
        std::cerr << "kvbroker: stopping on signal " << signal << '\n';
    }
    // The Server destructor calls Stop again, which then returns at once.
    server.Stop();
    return 0;
}
