#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <cstdint>

class KvDevice;

namespace kv {

// Tells the pages and the settings the port the web server bound: the pages
// find the agent only through the port file, and the default page and
// AppPort settings name it for the next start.
class KvPortPublisher {
public:
    // device must outlive the publisher.
    explicit KvPortPublisher(KvDevice& device) : m_device(device) {}

    // Writes the port file from its template, the AppPort setting (and the
    // device's copy), and the default page's port where it names one.
    void Publish(uint16_t port);

private:
    KvDevice& m_device;
};

}  // namespace kv
