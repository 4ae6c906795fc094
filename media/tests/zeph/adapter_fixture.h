// A fixture for the adapter: one adapter per test, the SDK stand-in reset,
// the log captured and the home folder in a temporary directory.
#ifndef ZEPH_ADAPTER_FIXTURE_H
#define ZEPH_ADAPTER_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "HJournal.h"
#include "HZEPHEngine.h"
#include "HZEPHMediaTransEngine.h"
#include "zephControlSim.h"

namespace zephtest {

// What the host hears, as short texts.
class RecordingHost : public HTransmissionEventHandler {
public:
  void OnJoinRoomSuccess() override { Add("join"); }
  void OnRemoteUserOnline() override {
    // The server side's screen must already be started when the host hears of the peer.
    auto names = zephsim::CallNames();
    // The suffix is decided at the moment of the callback, so the order of two things is visible
    // in one text: "online:video-started" when startLocalVideo was already recorded, plain
    // "online" when it was not.
    Add(std::string("online") +
        (std::find(names.begin(), names.end(), "startLocalVideo") != names.end() ? ":video-started" : ""));
  }
  void OnError(int code, const std::string& m) override { Add("error:" + std::to_string(code) + ":" + m); }
  void OnWarning(int code, const std::string& m) override { Add("warning:" + std::to_string(code) + ":" + m); }
  void OnRequestKeyFrame(unsigned i) override { Add("keyframe:" + std::to_string(i)); }
  void OnLocalVideoBitrate(unsigned i, unsigned b) override {
    Add("local:" + std::to_string(i) + ":" + std::to_string(b));
  }
  void OnRemoteVideoBitrate(unsigned i, unsigned b) override {
    Add("remote:" + std::to_string(i) + ":" + std::to_string(b));
  }
  // The fields become text during the call and the pointer is not kept; a delay of 42 and a loss
  // of 3 with zero reserved fields read "stats:42:3:0:0".
  void OnRemoteVideoStats(HZEPHRecvVideoStats* s) override {
    Add("stats:" + std::to_string(s->avgDelay) + ":" + std::to_string(s->lossRate) + ":" +
        std::to_string(s->reserved0) + ":" + std::to_string(s->reserved1));
  }
  void OnProbeReceived() override { Add("probe"); }

  // Hands out a copy made under the lock, because events are added on the SDK's thread while the
  // test thread compares them.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(m_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_);
    events_.clear();
  }

private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back(e);
  }
  std::mutex m_;
  std::vector<std::string> events_;
};

struct LogLine {
  int level;
  std::string text;
};

// Routes 1 and 3 are given without a 2, so reading the routes has to get past a gap. The bandwidth
// lies below 300000 and is therefore passed on unchanged.
inline const char* kPolicy =
    R"({"ZephEnable":"true","SfuEnv":"prod","ZephAppName":"k3yAbc","ZephDomain":"zeph.example",)"
    R"("IsIntranet":"true","ZephLogLevel":3,"ZephLogSize":20,"ZephRoute1":"10.1.0.0/16","ZephRoute3":"10.3.0.0/16",)"
    R"("ZephSigIp1":"10.0.0.1","ZephSigIp2":"10.0.0.2","MaxBandwidth":120000})";
// The ctime is a text holding a number wider than 32 bits, which RecordsPassedToTheSdk relies on.
inline const char* kController =
    R"({"country_code":"NL","zeph_app_id":"app-77","ctime":"1700000000123","room_id":"room-9",)"
    R"("server_token":"SERVERTOKEN-abcdef","client_token":"CLIENTTOKEN-uvwxyz"})";

class AdapterTest : public ::testing::Test {
protected:
  void SetUp() override {
    zephsim::Reset();
    // The process id separates test programs running side by side, and the counter separates tests
    // within one process.
    home_ = std::filesystem::temp_directory_path() /
            ("zeph-home-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(home_);
    // Set before a test creates its adapter, since the client side's log path is built from the
    // home folder.
    setenv("HOME", home_.c_str(), 1);
    unsetenv("KRX_ZEPH_ROOM");
    unsetenv("KRX_ZEPH_ALPHABETS");
    // The sink holds a pointer to this fixture, so it must be removed before the fixture is
    // destroyed. It locks because lines can come from more than one thread.
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> l(logMu_);
      log_.push_back({int(r.level), r.text});
    });
  }
  void TearDown() override {
    // Closes an adapter that a test left open, while the sink is still in place and the home
    // folder still exists.
    if (g_mediaTransEngine) HZEPHClose();
    HJournal::GetInstance()->SetCaptureSink(nullptr);
    std::error_code ec;
    // With an error code passed in, a failed removal does not throw out of the teardown.
    std::filesystem::remove_all(home_, ec);
  }

  std::vector<LogLine> Log() {
    std::lock_guard<std::mutex> l(logMu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> l(logMu_);
    log_.clear();
  }
  // Lines whose text starts with prefix, each as "level|text".
  std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : Log())
      if (l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(std::to_string(l.level) + "|" + l.text);
    return out;
  }
  bool Logged(int level, const std::string& text) {
    for (auto& l : Log())
      if (l.level == level && l.text == text) return true;
    return false;
  }

  static int Policy(const std::string& text) { return HZEPHConstructParams(text.data(), int(text.size())); }
  static int Controller(const std::string& text) { return HZEPHConstructFromVNL(text.data(), int(text.size())); }

  // An adapter configured from the two texts and asked to join; the join
  // event has been delivered when it returns.
  int Connect(HSide side, const std::string& policy = kPolicy, const std::string& controller = kController) {
    // These are EXPECT and not ASSERT, because a fatal assertion needs a function that returns
    // void.
    EXPECT_EQ(HZEPHInit(), 0);
    EXPECT_EQ(Policy(policy), 0);
    EXPECT_EQ(Controller(controller), 0);
    HZEPHSaveHSide(side);
    HZEPHSaveSessionInfo(7, "session-7");
    // The handler has to be registered before the connect: a join event that finds no handler does
    // not mark the adapter as joined.
    HZEPHRegisterEventHandlerCallback(&host_);
    int rc = HZEPHConnect();
    zephsim::Drain();
    return rc;
  }
  // Reads the ids from the live adapter, so the controller text must have been parsed and the
  // adapter not yet closed.
  std::string PeerId(HSide side) const {
    const HZEPHAuthInfo& r = g_mediaTransEngine->AuthInfo();
    return side == HSIDE_CLIENT ? r.serverUserId : r.clientUserId;
  }
  // The peer comes online (the event runs on the SDK's thread).
  void PeerOnline(HSide side) {
    std::string peer = PeerId(side);
    zephsim::Post([peer](orvane::zeph::IHZEPHEventHandler* h) { h->onRemoteUserOnline(peer.c_str()); });
    zephsim::Drain();
  }
  template <typename F>
  void Raise(F fn) {
    // Waiting for the queue lets a test check effects right after the call. A callback that blocks
    // would block the test here too, so such a test has to post by itself.
    zephsim::Post(fn);
    zephsim::Drain();
  }

  RecordingHost host_;
  std::filesystem::path home_;
  std::mutex logMu_;
  std::vector<LogLine> log_;
  static inline int counter_ = 0;
};

}  // namespace zephtest

#endif
