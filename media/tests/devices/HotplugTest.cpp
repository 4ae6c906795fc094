/*
 * Drives AudioPnp through a simulated Core Audio layer and checks which callbacks run and what is
 * logged. Callbacks are registered in numbered lists, Start installs the listener, and
 * KrxAudioSimNotify then plays the part of the system reporting a property change. Destroying the
 * object must leave no listener behind, also after a failed Start.
 */
#include <gtest/gtest.h>

#include <vector>

#include "AudioTestUtil.h"
#include "HSoundHotplug.h"
#include "KrxCoreAudio.h"

namespace {

using audiotest::LogCapture;

struct Calls {
  std::vector<std::pair<int, void*>> seen;
};
// The user pointer is the Calls object to write to, so one function serves several registrations
// and a and b can still be told apart.
void Record(int32_t kind, void* user) { static_cast<Calls*>(user)->seen.emplace_back(kind, user); }

const AudioObjectPropertyAddress kDefaultInput{kAudioHardwarePropertyDefaultInputDevice,
                                               kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kDefaultOutput{kAudioHardwarePropertyDefaultOutputDevice,
                                                kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

TEST(AudioHotplug, DefaultInputChangeCallsListZeroOnceAndLogsOtherSelectors) {
  LogCapture log;
  Calls a, b, unused;
  {
    AudioPnp pnp;
    EXPECT_EQ(pnp.AddCallback(0, &Record, &a), 0);
    EXPECT_EQ(pnp.AddCallback(0, &Record, &b), 0);
    EXPECT_EQ(pnp.AddCallback(5, &Record, &unused), 0);
    EXPECT_EQ(pnp.AddCallback(6, &Record, &unused), -1);
    EXPECT_EQ(pnp.AddCallback(-1, &Record, &unused), -1);
    ASSERT_EQ(pnp.Start(), 0);
    // One notification carries both addresses: the input one runs list 0, the output one only adds
    // the unknown message line, so each count below is 1.
    const AudioObjectPropertyAddress both[2] = {kDefaultInput, kDefaultOutput};
    KrxAudioSimNotify(2, both);
    ASSERT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(a.seen[0].first, DEVICE_EV_ADD);
    EXPECT_EQ(b.seen.size(), 1u);
    EXPECT_TRUE(unused.seen.empty());
    EXPECT_EQ(log.Count("DeviceListenerProc: unknown message"), 1);
    EXPECT_EQ(log.Count("DeviceListenerProc: default input device changed"), 1);
    EXPECT_EQ(log.Count("DeviceListenerProc: DEVICE_EV_ADD"), 1);
  }
  // Destroyed: the listener is gone and nothing more is called.
  EXPECT_EQ(KrxAudioSimListenerCount(), 0);
  KrxAudioSimNotify(1, &kDefaultInput);
  EXPECT_EQ(a.seen.size(), 1u);
}

TEST(AudioHotplug, EmptyListOnlyLogs) {
  LogCapture log;
  AudioPnp pnp;
  ASSERT_EQ(pnp.Start(), 0);
  KrxAudioSimNotify(1, &kDefaultInput);
  EXPECT_EQ(log.Count("DeviceListenerProc: default input device changed"), 1);
  EXPECT_EQ(log.Count("DeviceListenerProc: DEVICE_EV_ADD"), 1);
}

TEST(AudioHotplug, FailedStartIsLoggedAndTheObjectStillDestroysCleanly) {
  LogCapture log;
  // Set back to 0 once the object is gone, so that later tests can add listeners again.
  KrxAudioSimFailAddListener(1);
  {
    AudioPnp pnp;
    EXPECT_EQ(pnp.Start(), -1);
    EXPECT_TRUE(log.Has("Add listener failed", "Start"));
  }
  KrxAudioSimFailAddListener(0);
  EXPECT_EQ(KrxAudioSimListenerCount(), 0);
  EXPECT_FALSE(log.Has("Remove listener failed"));
}

}  // namespace
