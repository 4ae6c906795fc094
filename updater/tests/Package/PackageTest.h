// An engine with its task in a temporary folder, and virtual time that
// records every sleep.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "HZenoSeams.h"
#include "HZenoUpdate.h"
#include "HZenoUpdaterDefine.h"
#include "ZenoPackageFixture.h"

namespace zenotest {

// The clock hooks are plain function pointers, so they carry no object and the record has to be
// static. Sleep returns at once and only notes the milliseconds; Now never moves on. The mutex
// lets a sleep on one thread and a Take on another share the list.
struct Sleeps {
  static std::mutex m;
  static std::vector<int> taken;
  static int64_t Now() { return 1700000000; }
  static void Sleep(int ms) {
    std::lock_guard<std::mutex> lock(m);
    taken.push_back(ms);
  }
  static std::vector<int> Take() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<int> out;
    // The swap hands over the list and empties it under one lock, so two calls in a row never
    // report the same sleep twice.
    out.swap(taken);
    return out;
  }
};
inline std::mutex Sleeps::m;
inline std::vector<int> Sleeps::taken;

class VirtualTime {
public:
  VirtualTime() {
    zeno::SetClockHooks(&hooks_);
    // The list is shared by the whole program: sleeps left by an earlier test are dropped here.
    Sleeps::Take();
  }
  ~VirtualTime() { zeno::SetClockHooks(nullptr); }

private:
  zeno::ClockHooks hooks_ = {Sleeps::Now, Sleeps::Sleep};
};

// A HOME of the test program's own: the client stage opens the dialog
// channel under it, where no other test's dialog can meet it.
struct PrivateHome {
  std::string dir = MakeTempDir("zeno-home");
  PrivateHome() { setenv("HOME", dir.c_str(), 1); }
  ~PrivateHome() { std::system(("rm -rf " + Q(dir)).c_str()); }
};

struct Task {
  std::string dir = MakeTempDir("zeno-task");
  HZenoUpdate e;

  explicit Task(EndpointType side = ENDPOINT_CLIENT) {
    // Made once, by the first Task, and kept until the program ends, so HOME stays the same for
    // every later Task.
    static PrivateHome home;
    e.m_endpointType = side;
    e.m_osType = OS_UBUNTU;
    e.m_chipType = CHIP_X86_64;
    e.m_productType = PRODUCT_OA;
    e.m_downloadDir = dir + "/download";
    e.m_statusFilePath = dir + "/HUpdate_status.json";
    e.m_updateStatus = WAIT_FOR_DOWNLOAD;
  }
  ~Task() { std::system(("rm -rf " + Q(dir)).c_str()); }

  std::string Dl(const std::string& rel = "") const { return e.m_downloadDir + (rel.empty() ? "" : "/" + rel); }

  VersionInfo& Add(const std::string& name, const std::string& url = "") {
    VersionInfo r;
    r.packageName = name;
    // Cuts at the first point: "a.b.zip" gives "a", and a name without a point is kept whole.
    r.microServiceName = name.substr(0, name.find('.'));
    r.packageVersion = "24.1.0";
    r.downloadUrl = url;
    r.status = WAIT_FOR_DOWNLOAD;
    r.versionFlagInfo.chipArchitecture = CHIP_X86_64;
    r.versionFlagInfo.packageOsType = OS_UBUNTU;
    e.m_versionInfoLists.push_back(r);
    // The reference points into a vector, so the next Add may leave it dangling. Set fields at
    // once, or use Find after the last Add.
    return e.m_versionInfoLists.back();
  }
  VersionInfo* Find(const std::string& name) {
    for (VersionInfo& r : e.m_versionInfoLists)
      if (r.packageName == name) return &r;
    return nullptr;
  }
};

}  // namespace zenotest
