/*
 * Publishes the port the web server bound to three places: the port file built from its template,
 * the AppPort setting together with the device's copy, and the default page setting. The default
 * page keeps its path, but its host and port are replaced with the device's app host and the new
 * port.
 */
#include "app/KvPortPublisher.h"

#include <string>

#include "device/KvDevice.h"
#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "sdk/FileOutputGenerator.h"
#include "sdk/KvLookupTable.h"

namespace kv {

namespace {

constexpr const char* kPortFile = "../doc/port.js";
constexpr const char* kPortTemplate = "vclient/port.htx";
constexpr int kDefaultPageSize = 2048;

}  // namespace

void KvPortPublisher::Publish(uint16_t port) {
    const std::string portText = std::to_string(port);
    {
        // The generator fills the template with PORT set to the port's digits and writes the
        // result to the port file. The block ends the generator and its table before the settings
        // change.
        FileOutputGenerator generator(kPortFile);
        KvLookupTable table(1);
        table.Insert("PORT", portText.c_str());
        generator.setTemplate(kPortTemplate);
        generator.m_pTable = &table;
        generator.ConstructOutputFromTemplate();
    }
    KvSettings::Instance()->SetAppPort(portText.c_str());
    m_device.SetAppPort(portText.c_str());

    std::string page = KvSettings::Instance()->GetSettingText(key::DefaultPage, kDefaultPageSize);
    KvLog::GetInstance()->LogString("default page ", page.c_str(), 3);
    if (const std::size_t lastColon = page.rfind(':'); lastColon != std::string::npos) {
        const std::size_t slash = page.find('/', lastColon);
        const std::string rest = slash != std::string::npos ? page.substr(slash) : std::string();
        page = "http://" + m_device.GetAppHost() + ":" + portText + rest;
        // The setting is cut to one character under the size it was read with.
        KvSettings::Instance()->SetDefaultPage(page.substr(0, kDefaultPageSize - 1).c_str());
    }
}

}  // namespace kv
