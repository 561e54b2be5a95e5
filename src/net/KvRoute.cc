/*
 * Decides, per request, whether to reach the broker directly or through the device's proxy. It
 * then writes the GET request text from that route and masks proxy credentials in a copy for the
 * log. Decide fills a KvRoute from one proxy configuration, and RequestText reads its prefix,
 * viaProxy and credentials fields, so a route must be decided before its text is built.
 */
#include "net/KvRoute.h"

#include "device/KvDevice.h"
#include "device/KvProxyConfig.h"
#include "net/KvTransport.h"

namespace kv {

namespace {

constexpr const char* kAuthorizationName = "Proxy-Authorization: Basic";
constexpr const char* kCredentialsMask = "********";

}  // namespace

KvRoute KvRoute::Decide(const KvDevice* device, const char* host, unsigned short port, bool secure) {
    return Decide(device != nullptr ? device->GetProxyConfig() : KvProxyConfig{}, host, port, secure);
}

KvRoute KvRoute::Decide(const KvProxyConfig& proxy, const char* host, unsigned short port, bool secure) {
    KvRoute route;
    if (!proxy.enabled) {
        route.host = host != nullptr ? host : "";
        route.port = port;
        return route;
    }
    route.viaProxy = true;
    route.socks = proxy.socks;
    route.host = secure ? proxy.httpsHost : proxy.httpHost;
    route.port = secure ? proxy.httpsPort : proxy.httpPort;
    route.prefix = "http://" + std::string(host != nullptr ? host : "") + ":" + std::to_string(port);
    if (!route.socks) {
        // A SOCKS route leaves credentials empty, so RequestText writes no authorization name for
        // it.
        route.credentials = proxy.encodedCredentials;
    }
    return route;
}

std::string KvRoute::RequestText(const char* path, bool secure, const char* agent) const {
    // "GET %s%s HTTP/1.0\nUser-Agent: %s/%s\n%s%s %s\n\n", or SSL/3.1 when secure.
    std::string text = "GET ";
    text += prefix;
    text += path != nullptr ? path : "";
    text += secure ? " SSL/3.1\n" : " HTTP/1.0\n";
    text += "User-Agent: ";
    text += agent;
    text += "/";
    text += kAgentVersion;
    text += "\n";
    if (viaProxy) {
        text += "Pragma: no-cache\n";
    }
    if (!credentials.empty()) {
        text += kAuthorizationName;
    }
    text += " ";
    text += credentials;
    text += "\n\n";
    // Because the test is ">=", a text of exactly 64000 bytes is refused too, and the caller gets
    // an empty string.
    if (text.size() >= kMaxRequestSize) {
        return {};
    }
    return text;
}

std::string KvRoute::MaskCredentials(std::string_view request) {
    std::string masked(request);
    const std::string marker = std::string(kAuthorizationName) + " ";
    for (size_t at = masked.find(marker); at != std::string::npos; at = masked.find(marker, at)) {
        const size_t start = at + marker.size();
        size_t end = masked.find('\n', start);
        if (end == std::string::npos) {
            end = masked.size();
        }
        if (end > start) {
            masked.replace(start, end - start, kCredentialsMask);
        }
        // Searching resumes after the marker, so each authorization line is masked once.
        // "Proxy-Authorization: Basic abc\n" becomes "Proxy-Authorization: Basic ********\n", and
        // a marker with no value after it stays as it is.
        at = start;
    }
    return masked;
}

}  // namespace kv
