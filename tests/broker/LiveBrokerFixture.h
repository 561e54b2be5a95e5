#pragma once

#include <memory>

#include "support/LiveBroker.h"
#include "net/TransportFixture.h"

namespace kvtest {

// A transport test with the reference broker running beside it for each test.
class LiveBrokerFixture : public TransportFixture {
protected:
    void SetUp() override {
        TransportFixture::SetUp();
        m_broker = std::make_unique<LiveBroker>();
    }
    void TearDown() override {
        m_broker.reset();
        TransportFixture::TearDown();
    }

    std::unique_ptr<LiveBroker> m_broker;
};

}  // namespace kvtest
