// The frame contract run for file sharing, the business-context registry, and
// what the two libraries export.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "FsTestUtil.h"
#include "KrxCrate.h"
#include "PluginFrameFixture.h"

using namespace fstest;

namespace {

krxplugintest::FrameRow FileSharingRow()
{
  return krxplugintest::FrameTableRow("HFileRelay", PLUGIN_PATH, 0x270B);
}

// Resolves symbolic links and relative parts so that two paths to one file compare equal; a path
// that cannot be resolved is returned unchanged.
std::string RealPath(const std::string& path)
{
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::set<std::string> DefinedDynamicNames(const std::string& library)
{
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only '" + library + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return names;
  }
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    // The line end has to go first, or it would become part of the name taken after the last
    // space.
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
      s.pop_back();
    }
    const size_t sp = s.rfind(' ');
    if (sp != std::string::npos) {
      // nm prints address, kind and name, so "0000000000001139 T HFileRelayModuleLoad" yields the
      // part after the last space.
      names.insert(s.substr(sp + 1));
    }
  }
  pclose(p);
  return names;
}

// Tells which file a name really comes from. dlsym on a handle also searches the libraries it
// depends on, so finding a name does not prove that the opened library defines it; dladdr names
// the file holding the address.
std::string DefinedIn(void* handle, const std::string& name)
{
  void* sym = dlsym(handle, name.c_str());
  Dl_info info;
  if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fname == nullptr) {
    return "(missing)";
  }
  return RealPath(info.dli_fname);
}

// Counts threads by the 15 characters Linux keeps of a name. A count is needed, and not just a yes
// or no, to notice an old thread living on beside its successor.
int ProtocolThreads()
{
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    n += std::getline(comm, line) && line == "SecureChannelSe" ? 1 : 0;
  }
  if (d) {
    closedir(d);
  }
  return n;
}

}  // namespace

TEST(FileShareFrame, FollowsTheFrameContract)
{
  TempHome home;
  krxplugintest::ExpectFrameContract(FileSharingRow(), [](krxplugintest::HostedPlugin& p) {
    // Each connect starts a fresh protocol thread: its own version unit.
    ASSERT_TRUE(p.WaitForSentToServer(1));
    const auto sent = p.SentToServer();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.type, 0x2701);
    EXPECT_EQ(sent[0].body, Unit(0, 0, {1}));
  });
}

TEST(FileShareFrame, ASecondConnectReplacesTheRunningDeviceSide)
{
  TempHome home;
  krxplugintest::HostedPlugin p(FileSharingRow());
  ASSERT_EQ(p.Load(), 0);
  ASSERT_EQ(p.Connect(), 0);
  ASSERT_TRUE(p.WaitForSentToServer(1));
  ASSERT_EQ(p.Connect(), 0);
  // The old thread was stopped (its closed channel may still report 0x3001);
  // the new one announces itself.
  const auto versions = [&] {
    // Counts version units over the complete list of writes, so the result covers both connects.
    size_t n = 0;
    for (const auto& s : p.SentToServer()) {
      n += s.body == Unit(0, 0, {1}) ? 1 : 0;
    }
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (versions() < 2 && std::chrono::steady_clock::now() < until) {
    p.Host().WaitForSent(p.Host().SentCount() + 1, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(versions(), 2u);
  for (const auto& s : p.SentToServer()) {
    // Besides the version units, only the closed-channel report is accepted; it is optional, as it
    // depends on how the old thread came to its end.
    EXPECT_TRUE(s.body == Unit(0, 0, {1}) || s.body == Unit(1, 0, U32(0x3001)));
  }
  // Two version units alone would not show that the first thread has ended; exactly one thread
  // left does.
  EXPECT_EQ(ProtocolThreads(), 1);
  EXPECT_EQ(p.Unload(), 0);
}

TEST(Crate, EachHostFindsOnlyItsOwnContexts)
{
  krxviewer::ViewerHost a, b;
  // Both hosts use the same name and module number, so only the crate handle can keep the two
  // contexts apart.
  const auto ha = a.AttachComponent("remote", 0x2A0B);
  const auto hb = b.AttachComponent("remote", 0x2A0B);
  EXPECT_EQ(KrxCrateGetContext(a.CrateHandle(), 0x2A0B), a.Context(ha));
  EXPECT_EQ(KrxCrateGetContext(b.CrateHandle(), 0x2A0B), b.Context(hb));
  EXPECT_EQ(KrxCrateGetContext(a.CrateHandle(), 0x1F0B), nullptr);
  EXPECT_NE(a.CrateHandle(), b.CrateHandle());

  EXPECT_EQ(KrxCrateRegister(nullptr, 1, a.Context(ha)), -9999);
  EXPECT_EQ(KrxCrateRegister(a.CrateHandle(), 1, nullptr), -9999);
  // The address of a local variable serves as the crate handle and, cast, as a context. The checks
  // here compare pointers only, so no real object is needed behind it.
  int marker = 0;
  HContext* fake = reinterpret_cast<HContext*>(&marker);
  EXPECT_EQ(KrxCrateRegister(&marker, 7, fake), 0);
  EXPECT_EQ(KrxCrateRegister(&marker, 7, a.Context(ha)), 0);
  EXPECT_EQ(KrxCrateGetContext(&marker, 7), a.Context(ha)) << "a second registration replaces the first";
  // Also removes the entry before marker's address becomes invalid, so the registry keeps no key
  // that a later object could share.
  KrxCrateUnregister(&marker, 7);
  EXPECT_EQ(KrxCrateGetContext(&marker, 7), nullptr);
}

TEST(Crate, AnUnloadedPluginsContextIsGoneBeforeItIsFreed)
{
  TempHome home;
  void* handle = nullptr;
  {
    krxplugintest::HostedPlugin p(FileSharingRow());
    ASSERT_EQ(p.Load(), 0);
    handle = p.Host().CrateHandle();
    EXPECT_EQ(KrxCrateGetContext(handle, 0x270B), p.Context());
    EXPECT_EQ(p.Unload(), 0);
    // Looked up while the host still exists, so the missing entry is the work of the unload and
    // not of the host's destruction.
    EXPECT_EQ(KrxCrateGetContext(handle, 0x270B), nullptr);
  }
}

TEST(FileShareExports, ThePluginExportsItsEntriesAloneAndTakesTheCopyFromTheDevice)
{
  // Comparing whole sets makes an additional export fail just as a missing entry does.
  EXPECT_EQ(DefinedDynamicNames(PLUGIN_PATH),
            (std::set<std::string>{"HFileRelayModuleLoad", "HFileRelayModuleUnload"}));
  void* h = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  EXPECT_EQ(DefinedIn(h, "HFileRelayModuleLoad"), RealPath(PLUGIN_PATH));
  EXPECT_EQ(DefinedIn(h, "HFileRelayModuleUnload"), RealPath(PLUGIN_PATH));
  // The set above shows that the plug-in does not export memcpy_s itself; the lookup reaches it
  // through the plug-in's dependencies, and it must come from the device library.
  EXPECT_EQ(DefinedIn(h, "memcpy_s"), RealPath(DEVICE_PATH));
  dlclose(h);

  const std::set<std::string> device = DefinedDynamicNames(DEVICE_PATH);
  EXPECT_TRUE(device.count("memcpy_s"));
  EXPECT_TRUE(device.count("memset_s"));
  void* d = dlopen(DEVICE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(d, nullptr) << dlerror();
  size_t manager = 0;
  for (const std::string& name : device) {
    // Mangled C++ names put a name's length before it, and HFileRelayManager has 17 letters. The
    // search therefore matches the class's members whatever their signatures.
    const bool ours = name.find("17HFileRelayManager") != std::string::npos;
    EXPECT_TRUE(ours || name == "memcpy_s" || name == "memset_s") << name << " is exported";
    manager += ours ? 1 : 0;
    EXPECT_EQ(DefinedIn(d, name), RealPath(DEVICE_PATH)) << name;
  }
  // Without this check the loop would also pass for a library that exports only the two memory
  // functions.
  EXPECT_GT(manager, 0u);
  dlclose(d);
}
