// The public header set on its own, built with warnings as errors; the layout
// assertions live in the headers themselves.
#include "StreamCarrier.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// Pins the default values of the public parameter records, which public interfaces can be
// destroyed through a pointer, and two enum values. No connection is opened: the checks read
// freshly built records and compile-time type traits, so a changed default shows up here first.
TEST(PublicHeaders, RecordDefaults)
{
    StreamCarrierCreateParam create;
    EXPECT_EQ(create.scene, 4u);
    EXPECT_EQ(create.heartbeat, 1);
    EXPECT_EQ(create.enableService, 0);
    EXPECT_EQ(create.enableQuicCrypto, 1);

    StreamCarrierInitCommonParam common;
    const uint32_t heart[9] = {5, 1, 10, 3, 3, 1000, 0, 0, 0};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(common.heartConfig[i], heart[i]) << i;
    }
    EXPECT_EQ(common.enableIPv6, 1);
    EXPECT_EQ(common.localCrypto.type, 1u);
    EXPECT_EQ(common.remoteCrypto.suiteName, "AES128-80");
    EXPECT_EQ(common.tcpConnectPort, 30005);
    EXPECT_EQ(common.reportUnsentDataLen, 1);
    EXPECT_EQ(common.statusReportIntervalSec, 2u);
    EXPECT_EQ(common.nics[1].type, 2u);
    EXPECT_EQ(common.nicCount, 0u);
    EXPECT_TRUE(common.measurementConfig.enable.empty());

    StreamCarrierInitFrameParam frame;
    EXPECT_EQ(frame.quicMode, 0u);
    EXPECT_EQ(frame.logLevel, 2u);
    EXPECT_EQ(frame.verifyCmdSeq, 1);

    streamCarrier::TransportStreamDownParam down;
    EXPECT_EQ(down.jbDelay.maxDelay, 2000u);
}

TEST(PublicHeaders, HostInterfacesAreNotDeletedThroughTheCarrier)
{
    EXPECT_TRUE(std::has_virtual_destructor<IStreamCarrier>::value);
    EXPECT_TRUE(std::has_virtual_destructor<IConnectionCommonInner>::value);
    // A type that is not destructible has no destructor the caller can reach, so a delete through
    // a pointer to it would not compile. Making one of these destructors public fails the check.
    EXPECT_FALSE(std::is_destructible<IStreamCarrierStatusCb>::value);
    EXPECT_FALSE(std::is_destructible<IStreamCarrierSocketCb>::value);
    EXPECT_FALSE(std::is_destructible<IStreamCarrierInner>::value);
    EXPECT_FALSE(std::is_destructible<streamCarrier::IStreamCarrierUpStream>::value);
    // The numbers themselves are fixed, so putting a new enumerator ahead of these would fail
    // here.
    EXPECT_EQ(TRANSPORT_SOCK_HEARTBEAT, 10);
    EXPECT_EQ(TRANSPORT_STREAM_CMD, 3);
}

}  // namespace
