// Sample module: the device's state for the web interface.
//   operation=getonlinestate  whether the device is online with the broker
//   operation=init            the state the pages start from
//   anything else             the status page, filled from KvStatusModule.htx
//                             found beside this library

#include <filesystem>
#include <string>

#include "device/KvDevice.h"
#include "kvsdk.h"

namespace {

constexpr const char* kVersion = "1.0";

// Collects a filled template instead of sending it, so that the page becomes
// the module's answer.
class PageGenerator : public OutputGenerator {
public:
    std::string m_szPage;

protected:
    void WriteOutput(char* text, int length) override {
        if (text != nullptr && length > 0) {
            m_szPage.append(text, static_cast<std::size_t>(length));
        }
    }
};

// The folder this library was loaded from.
std::filesystem::path ModuleFolder() {
    return KvPeerModule::LibraryFolder(reinterpret_cast<const void*>(&ModuleFolder));
}

}  // namespace

class KvStatusModule : public KvPeerModule {
public:
    char* Execute(char* query, tagREQUEST* request) {
        m_pRequest = request;
        ParseString(query);
        KvDevice* device = request != nullptr ? request->device : nullptr;
        if (device == nullptr) {
            return GetCgiErrorReturn("no device", 500);
        }
        const char* operation = GetCgiValue("operation");
        const std::string online = device->GetOnlineState() ? "1" : "0";
        if (operation != nullptr && std::string_view(operation) == "getonlinestate") {
            return GetCgiErrorReturn(("online=" + online + "&").c_str(), 200);
        }
        if (operation != nullptr && std::string_view(operation) == "init") {
            const std::string state = "online=" + online +
                                      "&configured=" + (device->GetConfigurationLoaded() ? "1" : "0") +
                                      "&deviceuid=" + device->GetDeviceUID() + "&apphost=" + device->GetAppHost() +
                                      "&appport=" + device->GetAppPort() + "&fw=" + device->GetFirewall() +
                                      "&user=" + (device->HasUserObject() ? "1" : "0") + "&";
            return GetCgiErrorReturn(state.c_str(), 200);
        }
        return StatusPage(*device, online);
    }

protected:
    void ModuleReserved() override {}

private:
    char* StatusPage(KvDevice& device, const std::string& online) {
        KvLookupTable values;
        values.Insert("online", online == "1" ? "yes" : "no");
        values.Insert("deviceuid", device.GetDeviceUID().c_str());
        values.Insert("apphost", device.GetAppHost().c_str());
        values.Insert("appport", device.GetAppPort().c_str());
        values.Insert("brokerhost", device.GetBrokerHost().c_str());
        values.Insert("version", kVersion);

        PageGenerator page;
        page.m_pTable = &values;
        page.setTemplate((ModuleFolder() / "KvStatusModule.htx").string().c_str());
        if (!page.ConstructOutputFromTemplate()) {
            return GetCgiErrorReturn("status page template missing", 404);
        }
        return kvsdk::NewAnswer("HTTP/1.0 200 OK\nContent-Type: text/html\n\n" + page.m_szPage);
    }
};

KV_EXPORT_MODULE(KvStatusModule, kVersion)
