#pragma once

#include "sdk/KvPeerModule.h"

namespace kvtest {

// The smallest module class: what a module DLL derives from KvPeerModule.
class TestModule final : public KvPeerModule {
public:
    using KvPeerModule::DeallocStrings;
    void SetRequest(tagREQUEST* request) { m_pRequest = request; }

protected:
    void ModuleReserved() override {}
};

}  // namespace kvtest
