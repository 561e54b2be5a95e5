#pragma once

#include <memory>

#include "support/LiveBroker.h"
#include "support/TransportFixture.h"

namespace kvtest {

// For tests whose requests reach a broker: TransportFixture with the
// reference broker (kvbroker) started for each test and stopped after it.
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
