// Two host processes, the server side and the client side, in one room of the
// room server on 127.0.0.1, exchanging commands through the adapter.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "zeph_test_util.h"

using namespace zephtest;
namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give the default.
std::string Env(const char* name, const char* def) {
  const char* v = getenv(name);
  return v && *v ? v : def;
}

// A file that cannot be opened reads as an empty string, so callers check the size or the content
// themselves.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Cuts a fixed-size text field at its first zero byte; a field without one is returned whole. The
// offset must not lie beyond the record, or substr throws.
std::string Field(const std::string& rec, size_t off, size_t n) {
  std::string f = rec.substr(off, n);
  return f.substr(0, f.find('\0'));
}

// Distinctive values, so that finding one in a log can only mean that it leaked from the
// configuration.
const char* kAppName = "e2eAppKey9";
const char* kServerToken = "SRVTOKEN-e2e-7f3a9c";
const char* kClientToken = "CLITOKEN-e2e-0b81d2";

}  // namespace

TEST(ZephRoomE2E, TwoHostsExchangeCommandsWholeAndInOrder) {
  const std::string hostBin = Env("ZEPH_E2E_HOST", KRX_ZEPH_HOST_BIN);
  const std::string lib = Env("ZEPH_E2E_LIB", KRX_ZEPH_LIB);
  const int count = 150;
  // The process id in the name keeps runs in parallel apart, and clearing the folder first removes
  // what an earlier run with the same id left.
  fs::path dir = fs::temp_directory_path() / ("zeph-e2e-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "in");
  {
    std::ofstream(dir / "in/policy.json") << R"({"ZephEnable":"true","SfuEnv":"prod","ZephAppName":")" << kAppName
                                          << R"(","IsIntranet":"false","ZephSigIp1":"127.0.0.1"})";
    std::ofstream(dir / "in/controller.json")
        << R"({"country_code":"NL","zeph_app_id":"e2e-app","ctime":"1700000000001","room_id":"e2e-room",)"
        << R"("server_token":")" << kServerToken << R"(","client_token":")" << kClientToken << R"("})";
  }
  Room room;
  ASSERT_TRUE(room.Start());
  const std::string roomEnv = "KRX_ZEPH_ROOM=" + room.Address();
  auto args = [&](const std::string& side, std::vector<std::string> more) {
    std::vector<std::string> a = {hostBin, "--lib", lib, "--side", side, "--count", std::to_string(count)};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::string auth = (dir / "in/auth.bin").string();

  Child server, client, replay;
  // The server reads the two configuration texts and exports its record to auth.bin, which the
  // other two hosts start from. Its seeds are crossed with the client's: what one side sends with
  // 11 the other expects with 11, and likewise for 22.
  ASSERT_TRUE(server.Start(args("server", {"--policy", (dir / "in/policy.json").string(), "--controller",
                                           (dir / "in/controller.json").string(), "--auth-out", auth,
                                           "--send-seed", "11", "--recv-seed", "22", "--log",
                                           (dir / "log-server").string()}),
                           {roomEnv, "HOME=" + (dir / "home-server").string()}));
  std::string line;
  // The record is used by the next processes, so none of them is started before the server has
  // reported its bring-up.
  ASSERT_TRUE(server.WaitFor("bringup ", &line)) << line;
  std::string serverBringup = line;

  // The exported record, installed in another process on the same side,
  // brings the engine up with the same calls and records.
  ASSERT_TRUE(replay.Start(args("server", {"--auth-in", auth, "--bringup-only", "--log", (dir / "log-replay").string()}),
                           {"HOME=" + (dir / "home-replay").string()}));
  ASSERT_TRUE(replay.WaitFor("bringup ", &line)) << line;
  EXPECT_EQ(line, serverBringup);
  EXPECT_EQ(replay.Wait(), 0);

  ASSERT_TRUE(client.Start(args("client", {"--auth-in", auth, "--send-seed", "22", "--recv-seed", "11", "--log",
                                           (dir / "log-client").string()}),
                           {roomEnv, "HOME=" + (dir / "home-client").string()}));
  std::vector<std::string> serverLines, clientLines;
  // Both hosts must be online before anyone sends to them. Lines passed over while waiting are
  // collected, since the final checks search them.
  ASSERT_TRUE(server.WaitFor("online", nullptr, 10000, &serverLines));
  ASSERT_TRUE(client.WaitFor("online", nullptr, 10000, &clientLines));

  // A third member of the room writes to both hosts; neither relays it.
  std::string rec = Slurp(auth);
  // The offsets below hold for a record of exactly this size.
  ASSERT_EQ(rec.size(), 7872u);
  std::string roomId = Field(rec, 145, 64), serverId = Field(rec, 1233, 64), clientId = Field(rec, 1297, 64);
  RawMember third;
  ASSERT_TRUE(third.Connect(room.port));
  ASSERT_TRUE(third.Send(zephroom::Make(zephroom::KIND_JOIN, {roomId, "intruder-3"})));
  // The eight bytes are a four-byte count of 4 and four letters, so the sender is the reason to
  // drop it, not a malformed length. The size is given explicitly because the text starts with
  // zero bytes.
  ASSERT_TRUE(third.Send(zephroom::Make(zephroom::KIND_COMMAND, {clientId}, {}, std::string("\0\0\0\4evil", 8))));
  ASSERT_TRUE(third.Send(zephroom::Make(zephroom::KIND_COMMAND, {serverId}, {}, std::string("\0\0\0\4evil", 8))));
  // Both commands travel down one connection, so waiting for the later one covers the first. It
  // has to happen before the drain thread starts, which takes all further lines.
  ASSERT_TRUE(room.child.WaitFor("command intruder-3 " + serverId));

  // From here on the room's lines are only drained, so that its output never fills up.
  std::thread drain([&room] {
    std::string l;
    while (room.child.ReadLine(&l, 120000)) {
    }
  });
  // A failed ASSERT returns from the middle of the test, and destroying a thread that is still
  // joinable ends the process. This object is declared after the thread, so it is destroyed first:
  // it closes the room's input to end the reading and then joins.
  struct Joiner {
    std::thread& t;
    Room& r;
    ~Joiner() {
      r.child.CloseInput();
      if (t.joinable()) t.join();
    }
  } joiner{drain, room};
  ASSERT_TRUE(server.Write("go\n"));
  ASSERT_TRUE(client.Write("go\n"));
  EXPECT_TRUE(server.WaitFor("done", nullptr, 60000, &serverLines)) << ::testing::PrintToString(serverLines);
  EXPECT_TRUE(client.WaitFor("done", nullptr, 60000, &clientLines)) << ::testing::PrintToString(clientLines);
  for (auto* lines : {&serverLines, &clientLines}) {
    // Compares whole lines, so "received 150" must appear exactly; a host that lost a command
    // would report another number.
    EXPECT_NE(std::find(lines->begin(), lines->end(), "received " + std::to_string(count)), lines->end());
    EXPECT_NE(std::find(lines->begin(), lines->end(), "probes 3"), lines->end());
  }
  // The leave closes the relay, which ends each host's reader.
  server.Write("close\n");
  client.Write("close\n");
  EXPECT_TRUE(server.WaitFor("closed", nullptr, 10000, &serverLines)) << ::testing::PrintToString(serverLines);
  EXPECT_TRUE(client.WaitFor("closed", nullptr, 10000, &clientLines)) << ::testing::PrintToString(clientLines);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(client.Wait(), 0);
  third.Close();
  // Closing the input makes the room end, which in turn ends the drain loop. The thread is joined
  // before Wait so that two threads do not use the child at once.
  room.child.CloseInput();
  drain.join();
  EXPECT_EQ(room.child.Wait(), 0);

  // What the hosts logged, and what the client's SDK logged under its home.
  std::string serverLog, clientLog, everything;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    // The input folder is left out because it holds the secrets in plain form, in the two texts
    // and the exported record.
    if (!e.is_regular_file() || e.path().parent_path() == dir / "in") continue;
    std::string text = Slurp(e.path());
    everything += text;
    if (e.path().string().find("log-server") != std::string::npos) serverLog += text;
    if (e.path().string().find("log-client") != std::string::npos) clientLog += text;
  }
  EXPECT_TRUE(fs::exists(dir / "home-client/Library/Logs/Nimbrel/zeph/zephControl.log"));
  for (auto* log : {&serverLog, &clientLog}) {
    EXPECT_NE(log->find("[ZEPH]Command From Unexpected Sender Dropped:intruder-3"), std::string::npos);
    EXPECT_NE(log->find("[ZEPH] Received probe packet 2"), std::string::npos);
    EXPECT_NE(log->find("[ZEPH]onLeaveRoom:0"), std::string::npos);
  }
  // The record holds the restored key, which differs from the name in the policy, so both are
  // searched for.
  std::string restoredKey = Field(rec, 209, 1024);
  // An empty string is found in any text, so the search below would fail for the wrong reason.
  ASSERT_FALSE(restoredKey.empty());
  for (const std::string& secret : {std::string(kAppName), restoredKey, std::string(kServerToken),
                                    std::string(kClientToken)})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  // The folder is kept after a failure so that the logs can be read.
  if (!HasFailure()) fs::remove_all(dir);
}

namespace {

// The names a shared library defines in its dynamic symbol table.
std::vector<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::string f = Slurp(path);
  std::vector<std::string> out;
  if (f.size() < sizeof(Elf64_Ehdr)) return out;
  auto eh = reinterpret_cast<const Elf64_Ehdr*>(f.data());
  // The section headers must lie within the file, or reading them would run past the buffer.
  if (eh->e_shoff == 0 || eh->e_shoff + size_t(eh->e_shnum) * sizeof(Elf64_Shdr) > f.size()) return out;
  auto sh = reinterpret_cast<const Elf64_Shdr*>(f.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; i++) {
    // The link of a dynamic symbol section is the index of its string table, so it has to be a
    // valid section number before it is used.
    if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strs = sh[sh[i].sh_link];
    auto syms = reinterpret_cast<const Elf64_Sym*>(f.data() + sh[i].sh_offset);
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
      int bind = ELF64_ST_BIND(syms[k].st_info);
      // Skips imports, local symbols and unnamed entries. Weak definitions count, as other modules
      // can bind to them too.
      if (syms[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) || syms[k].st_name == 0) continue;
      out.emplace_back(f.data() + strs.sh_offset + syms[k].st_name);
    }
  }
  // Sorted by byte value, so the expected list has to be in that order as well, with capitals
  // before small letters.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ZephLibrary, ExportsTheInterfaceAndTheBoundsCheckedFunctionsOnly) {
  std::vector<std::string> want = {
      "HZEPHClose", "HZEPHConnect", "HZEPHConstructFromVNL", "HZEPHConstructParams", "HZEPHGetAuthInfo", "HZEPHInit",
      "HZEPHReceiveCommandData", "HZEPHRegisterEventHandlerCallback", "HZEPHSaveHSide", "HZEPHSaveSessionInfo",
      "HZEPHSendAudioFrameData", "HZEPHSendCommandData", "HZEPHSendVideoFrameData", "HZEPHSetAuthInfo",
      "HZEPHStartLocalVideoStream", "HZEPHStopLocalVideoStream", "memcpy_s", "memset_s", "sprintf_s", "strcpy_s",
      "strncpy_s", "vsnprintf_s"};
  EXPECT_EQ(DefinedDynamicSymbols(KRX_ZEPH_LIB), want);
  // Immediate binding resolves the library's function references now, so a missing one fails here
  // and not at a later call.
  void* h = dlopen(KRX_ZEPH_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  Dl_info info;
  for (auto& name : want) {
    void* sym = dlsym(h, name.c_str());
    ASSERT_NE(sym, nullptr) << name;
    // Bound from this library, not from one it depends on.
    ASSERT_NE(dladdr(sym, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libHZEPHEngine"), std::string::npos) << name;
  }
  dlclose(h);
}

// Both programs print their usage on --help (status 0) and on a bad command
// line (status 2), the latter after one error line.
TEST(ZephTools, UsageOnHelpAndOnABadCommandLine) {
  struct Case {
    std::string bin, args;
    int status;
  };
  const std::string host = KRX_ZEPH_HOST_BIN, room = KRX_ZEPH_ROOM_BIN;
  const std::vector<Case> cases = {
      {host, "--help", 0},
      {host, "--lib x --frobnicate", 2},
      {host, "--lib x --count many", 2},
      {host, "--lib x --count", 2},
      {host, "--lib x --side middle", 2},
      {host, "--side server", 2},
      {room, "--help", 0},
      {room, "--port 5", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin + " " + c.args);
    // The command runs through the shell, with errors merged into the output and empty input, so a
    // program that reads its input does not hang.
    FILE* p = popen(("'" + c.bin + "' " + c.args + " </dev/null 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    // Reads to the end before pclose, so the program cannot stall on a full pipe.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = pclose(p);
    // The exit status has a meaning only if the program ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status) << out;
    EXPECT_NE(out.find("usage: "), std::string::npos) << out;
    if (c.status != 0) EXPECT_NE(out.find(c.bin == host ? "error " : "zeph_room: "), std::string::npos) << out;
  }
}
