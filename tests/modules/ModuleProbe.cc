// kv_module_probe <module file> [query]: lists the module in a fresh
// "Modules" setting of the current folder, calls it as a browser request
// would reach it, and prints the answer on standard output. Exit status 0
// when the call gave an answer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "device/KvDataLock.h"
#include "device/KvDevice.h"
#include "modules/KvModuleTable.h"
#include "modules/KvRouter.h"
#include "net/KvTransport.h"
#include "sdk/tagREQUEST.h"
#include "server/KvFileServer.h"

using namespace kv;

namespace {

void CopyText(char* target, std::size_t size, const std::string& text) {
    const std::size_t length = text.size() < size ? text.size() : size - 1;
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <module file> [query]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path module = std::filesystem::absolute(argv[1]);
    std::string query = argc > 2 ? argv[2] : "";
    const std::string name = module.filename().string();
    std::ofstream("kav.ini") << "[Kavlane]\nModules=" << name << ";\n";
    KvModuleTable modules;
    modules.Load("$Revision: 0.0 $");
    KvDevice device(&modules);
    device.SetOnlineState(true);  // the module runs as for a device logged in
    KvDataLock dataLock;
    KvTransport transport(&device);
    const KvRouter router(device, modules, transport, nullptr, &dataLock, {});
    if (!isDLL(modules, module.c_str())) {
        std::fprintf(stderr, "%s is not routed to a module\n", module.c_str());
        return 3;
    }

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        return 4;
    }
    tagREQUEST request{};
    request.socket = ends[0];
    request.fileHandle = kInvalidFileHandle;
    request.query = query.data();
    CopyText(request.path, sizeof request.path, module.string());
    CopyText(request.resource, sizeof request.resource, name);
    try {
        router.RunDll(&request, SendBuffer);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "module threw: %s\n", error.what());
    }
    close(ends[0]);

    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(ends[1], buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[1]);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return answer.empty() ? 1 : 0;
}
