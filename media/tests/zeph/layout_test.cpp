// The order of the entries of the three interfaces that cross a library
// boundary by position: the host's event handler, the SDK's event handler and
// the SDK's engine.
#include <gtest/gtest.h>

#include <cstring>

#include "HZEPHEngine.h"
#include "zephControl.h"

namespace {

// The vtable slot of a virtual member function: the Itanium ABI stores
// 1 + its byte offset in the table in the pointer's first word.
template <typename F>
long Slot(F f) {
  // Mirrors the two words of a member function pointer so that the first can be read as a number;
  // the language offers no cast for that.
  struct Pmf {
    uintptr_t ptr;
    ptrdiff_t adj;
  } pmf;
  static_assert(sizeof(F) == sizeof(Pmf), "member function pointer layout");
  // Copying the bytes avoids reading one type through a pointer to another.
  memcpy(&pmf, &f, sizeof pmf);
  // The low bit marks a virtual function. With 8-byte pointers slot 2 is stored as 1 + 2 * 8 = 17,
  // and (17 - 1) / 8 gives 2 back. A non-virtual function has its address there and yields -1.
  return (pmf.ptr & 1) ? long((pmf.ptr - 1) / sizeof(void*)) : -1;
}

}  // namespace

// A host and a library built apart find these entries by position, so inserting, removing or
// swapping one makes calls reach the wrong function. Additions have to go after the last entry to
// keep the existing slots.
TEST(ZephInterfaceLayout, HostEventHandlerEntries) {
  using H = HTransmissionEventHandler;
  // Slots 0 and 1 are the destructor's, slot 4 is never called.
  EXPECT_EQ(Slot(&H::OnJoinRoomSuccess), 2);
  EXPECT_EQ(Slot(&H::OnRemoteUserOnline), 3);
  EXPECT_EQ(Slot(&H::OnReserved), 4);
  EXPECT_EQ(Slot(&H::OnError), 5);
  EXPECT_EQ(Slot(&H::OnWarning), 6);
  EXPECT_EQ(Slot(&H::OnRequestKeyFrame), 7);
  EXPECT_EQ(Slot(&H::OnLocalVideoBitrate), 8);
  EXPECT_EQ(Slot(&H::OnRemoteVideoBitrate), 9);
  EXPECT_EQ(Slot(&H::OnRemoteVideoStats), 10);
  EXPECT_EQ(Slot(&H::OnProbeReceived), 11);
}

TEST(ZephInterfaceLayout, SdkEventHandlerHasItsFortyFiveEntriesInOrder) {
  using E = orvane::zeph::IHZEPHEventHandler;
  // Listed in the order the table must have, so the index of an entry plus 2 is its expected slot.
  // onError has index 6 and therefore slot 8.
  const long slots[] = {
      Slot(&E::onJoinRoomSuccess), Slot(&E::onTransportReady), Slot(&E::onTransportClosed),
      Slot(&E::onTransportNetworkStatUpdate), Slot(&E::onRemoteUserOnline), Slot(&E::onRemoteUserOffline),
      Slot(&E::onError), Slot(&E::onWarning), Slot(&E::onApiCalled), Slot(&E::onLeaveRoom),
      Slot(&E::onAuthorizationExpired), Slot(&E::onConnectionChangedNotify), Slot(&E::onConnectionChangedNeedRejoin),
      Slot(&E::onMediaSocketFd), Slot(&E::onStartPublishStream), Slot(&E::onUpdateTransCoding),
      Slot(&E::onStopPublishStream), Slot(&E::onStreamPublishStateChangedNotify),
      Slot(&E::onRemoteVideoStateChangedNotify), Slot(&E::onRemoteCommonStateChangedNotify),
      Slot(&E::onRemoteVideoPacketData), Slot(&E::onRemoteVideoFrameData), Slot(&E::onRemoteCommonData),
      Slot(&E::onRequestKeyFrame), Slot(&E::onLocalVideoBitrateUpdate), Slot(&E::onRemoteVideoBitrateUpdate),
      Slot(&E::onLocalVideoStatsNotify), Slot(&E::onRemoteVideoStatsNotify),
      Slot(&E::onLocalVideoBandwidthDistribution), Slot(&E::onTransportNetworkQuality),
      Slot(&E::onRemoteAudioStateChangedNotify), Slot(&E::onRemoteAudioPacketData), Slot(&E::onRemoteAudioFrameData),
      Slot(&E::onAudioFrameDecode), Slot(&E::onAudioFrameEncode), Slot(&E::onLocalAudioBitrateUpdate),
      Slot(&E::onLocalAudioStatsNotify), Slot(&E::onRemoteAudioStatsNotify), Slot(&E::onUserVolumeStatsNotify),
      Slot(&E::onRemoteCommandPacket), Slot(&E::onAudioEncode), Slot(&E::onAudioDecode),
      Slot(&E::onSubStreamSuccess)};
  // Stops the test if the list changes length, as the loop below runs to a fixed 43.
  ASSERT_EQ(sizeof slots / sizeof slots[0], 43u);  // with the destructor's two: 45
  for (size_t i = 0; i < 43; i++) EXPECT_EQ(slots[i], long(i) + 2) << i;
}

TEST(ZephInterfaceLayout, SdkEngineOperationsInDeclarationOrder) {
  using G = orvane::zeph::IHZEPHEngine;
  // Just the relative order is checked here, not absolute slots, so other entries may stand
  // between these.
  const long slots[] = {Slot(&G::joinRoom),          Slot(&G::setEngineOption),     Slot(&G::setCertAndGrsPath),
                        Slot(&G::enableCommandMsg),  Slot(&G::setEventTrackingTag), Slot(&G::setEncryptParam),
                        Slot(&G::bindNetwork),       Slot(&G::setMaxBandwidth),     Slot(&G::leaveRoom),
                        Slot(&G::release),           Slot(&G::startLocalVideo),     Slot(&G::stopLocalVideo),
                        Slot(&G::subscribeRemoteVideo), Slot(&G::unsubscribeRemoteVideo), Slot(&G::sendVideoFrame),
                        Slot(&G::subscribeRemoteAudio), Slot(&G::unsubscribeRemoteAudio), Slot(&G::sendAudioFrame),
                        Slot(&G::sendCommand),       Slot(&G::setAccessResourceType), Slot(&G::setIntranetParam)};
  // Each slot must be greater than the one before it, starting from the second. After the first
  // entry, an operation that is no longer virtual gives -1 and breaks the increase.
  for (size_t i = 1; i < sizeof slots / sizeof slots[0]; i++) EXPECT_LT(slots[i - 1], slots[i]) << i;
}
