// The lists of hosts and files the local server may serve ("AllowHosts",
// "AllowFiles") are settings that the broker can change, and the host and
// path they are matched against come from every request: splitting the lists
// and matching must keep their rules whatever the bytes.
//
// Input: the hosts list, the files list, a host and a path, separated by zero
// bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "device/KvAllowList.h"

using namespace kv;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kvfuzz::WorkDir dir("");
    kvfuzz::Input input(data, size);
    const std::string hostsText(input.Until('\0'));
    const std::string filesText(input.Until('\0'));
    const std::string host(input.Until('\0'));
    const std::string path(input.Rest());

    const auto hosts = KvAllowList::Split(hostsText, "host i ");
    const auto files = KvAllowList::Split(filesText, "file i ");
    for (const auto* entries : {&hosts, &files}) {
        Check(entries->size() <= static_cast<std::size_t>(KvAllowList::kMaxEntries));
        Check(std::none_of(entries->begin(), entries->end(), [](const std::string& e) { return e.empty(); }));
    }

    // A host is allowed only as one of the entries, as it is written.
    Check(KvAllowList::MatchesHost(hosts, host.c_str()) ==
          (std::find(hosts.begin(), hosts.end(), host.c_str()) != hosts.end()));
    Check(!KvAllowList::MatchesHost(hosts, nullptr));

    // A path that climbs out of the web root is never allowed.
    const bool allowed = KvAllowList::MatchesFile(files, path.c_str());
    if (std::string(path.c_str()).find("..") != std::string::npos) {
        Check(!allowed);
    }
    if (files.empty()) {
        Check(!allowed);
    }
    return 0;
}
