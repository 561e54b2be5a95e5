/*
 * Builds the logout request from the user and domain read from the settings and from the device's
 * SID, then sends it over TLS to the broker's secure port through KvGetUrlData. The answer's
 * status is only logged, and the transport's result is returned unchanged.
 */
#include "heartbeat/KvUserLogout.h"

#include <string>

#include "broker/KvJspResponse.h"
#include "broker/KvUrlData.h"
#include "device/KvBrokerAddress.h"
#include "device/KvDevice.h"
#include "log/KvLog.h"
#include "sdk/KvDomain.h"
#include "sdk/KvUser.h"

namespace kv {

namespace {

constexpr std::size_t kPathSize = 2048;

std::string OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

int KvUserLogoutOnCompanionExit(KvDevice& device, KvTransport& transport) {
    KvLog* log = KvLog::GetInstance();
    KvUser user;
    (void)user.Load();
    KvDomain domain;
    (void)domain.Load();
    // The query begins with "&", as the broker has always received it.
    const std::string path = "/rodo/UserLogout.jsp?&userSID=" + OrEmpty(user.GetUserSID()) +
                             "&deviceSID=" + device.GetDeviceSID() + "&domainSID=" + OrEmpty(domain.GetDomainSID()) +
                             "&vendorSID=" + OrEmpty(domain.GetVendorSID()) +
                             "&brokerSID=" + OrEmpty(domain.GetBrokerSID()) + "&appSID=1";
    // This length check comes before the broker address is looked up, so an overlong request
    // returns -1 without touching the network.
    if (path.size() >= kPathSize) {
        log->Log("User logout not sent: the request is too long", 1);
        return -1;
    }
    const std::shared_ptr<KvBrokerAddress> address = device.GetBrokerAddress();
    if (address == nullptr) {
        return -1;
    }
    KvJspResponse response;
    const int result = KvGetUrlData(transport, address->GetBrokerHost().c_str(),
                                    static_cast<unsigned short>(address->GetSecurePort()), path.c_str(), &response,
                                    true);
    // The status is logged only when the transport succeeded; otherwise the returned result alone
    // tells the caller.
    if (result == 0) {
        if (response.IsStatusOK()) {
            log->Log("Status is OK. JyShare logged out on ZEV exit.", 3);
        } else {
            log->LogString("JyShare on ZEV exit failed, return code =",
                           response.GetStatus() != nullptr ? response.GetStatus() : "", 3);
        }
    }
    return result;
}

}  // namespace kv
