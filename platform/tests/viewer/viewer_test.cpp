/*
 * Exercises a host that loads plug-ins in process, and the viewer program built for the same
 * plug-ins. Most of the ViewerHost tests load the echo plug-in, deliver a message to it and then
 * compare the host's log of sends: who sent, on which path, with what body and where it was
 * routed. The ViewerProgram tests spawn the executable instead and judge it by exit status,
 * captured standard output and a record file. ECHO_PLUGIN and VIEWER_PROGRAM are macros that have
 * to be supplied from outside this file.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KRXViewerHost.h"

extern char** environ;

namespace {

using krxviewer::Header;
using krxviewer::SendPath;
using krxviewer::SentMessage;
using krxviewer::ViewerHost;

// Header initialisers below put the source module before the destination, so a message to the
// plug-in reads {0, kServer, 0, kClient, type}, and its answers show the two swapped.
constexpr uint32_t kClient = 0x270B;
constexpr uint32_t kServer = 0x270A;

TEST(ViewerHost, LoadsAPluginAndRecordsWhatItSends)
{
  krxviewer::HostOptions options;
  options.terminalId = 7;
  options.uiMode = 2;
  ViewerHost host(options);
  int loadResult = -1;
  std::string error;
  // Both out-values are filled here: loadResult holds what the plug-in's load function returned,
  // while the return value is the number by which the host knows the plug-in.
  auto plugin = host.LoadPlugin(ECHO_PLUGIN, "HEcho", kClient, &loadResult, &error);
  ASSERT_GE(plugin, 0) << error;
  EXPECT_EQ(loadResult, 0);
  HContext* ctx = host.Context(plugin);
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(ctx->messageArrival, nullptr);
  EXPECT_NE(ctx->privateData, nullptr);
  EXPECT_EQ(ctx->terminalId, 7);
  EXPECT_EQ(ctx->uiMode, 2);

  EXPECT_EQ(host.Deliver(plugin, {0, kServer, 0, kClient, HMSG_PLATFORM_CONNECT}, nullptr, 0), 0);
  // Waits until one send is logged before taking the snapshot, so the test does not depend on the
  // greeting being sent inside Deliver.
  ASSERT_TRUE(host.WaitForSent(1));
  std::vector<SentMessage> sent = host.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].from, plugin);
  EXPECT_EQ(sent[0].path, SendPath::Plain);
  EXPECT_EQ(sent[0].mode, 0);
  EXPECT_EQ(sent[0].header.srcModule, kClient);
  EXPECT_EQ(sent[0].header.dstModule, kServer);
  EXPECT_EQ(sent[0].header.type, 0x2701);
  // "connected" has nine characters and the terminating NUL is counted, which gives 10; Text()
  // leaves the NUL out.
  EXPECT_EQ(sent[0].length, 10u);
  EXPECT_EQ(sent[0].Text(), "connected");
  EXPECT_EQ(sent[0].routedTo, -1) << "no module serves the server side";

  EXPECT_EQ(host.DeliverText(plugin, {0, kServer, 0, kClient, 0x2702}, "hi"), 0);
  // The log still holds the greeting, so the echo is the second entry for kServer and is read at
  // index 1.
  ASSERT_EQ(host.SentTo(kServer).size(), 2u);
  EXPECT_EQ(host.SentTo(kServer)[1].mode, 1) << "the echo goes out asynchronously";
  EXPECT_EQ(host.SentTo(kServer)[1].Text(), "hi");

  EXPECT_EQ(host.UnloadPlugin(plugin), 0);
  EXPECT_EQ(host.Context(plugin), nullptr);
  // A number that has been unloaded is refused with the same -10000 that Deliver gives for an
  // unknown plug-in.
  EXPECT_EQ(host.UnloadPlugin(plugin), -10000);
}

TEST(ViewerHost, RoutesBetweenLoadedPlugins)
{
  ViewerHost host;
  auto client = host.LoadPlugin(ECHO_PLUGIN, "HEcho", kClient);
  // The same library is loaded twice under different module ids. With kServer now served, a send
  // to it gets a receiver instead of the -1 seen in the test above.
  auto server = host.LoadPlugin(ECHO_PLUGIN, "HEcho", kServer);
  ASSERT_GE(client, 0);
  ASSERT_GE(server, 0);
  // The body of the 0x2704 message is the module id the plug-in is to ping.
  uint32_t target = kServer;
  EXPECT_EQ(host.Deliver(client, {0, 0x110B, 0, kClient, 0x2704}, &target, sizeof(target)), 0);
  ASSERT_TRUE(host.WaitForSent(2));
  // Two sends being logged does not mean their deliveries are over. Waiting for idle lets a
  // further answer show up, so that the exact count of 2 means something.
  ASSERT_TRUE(host.WaitIdle());
  auto sent = host.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].from, client);
  EXPECT_EQ(sent[0].routedTo, server);
  EXPECT_EQ(sent[0].Text(), "ping");
  EXPECT_EQ(sent[1].from, server);
  EXPECT_EQ(sent[1].header.type, 0x2703);
  EXPECT_EQ(sent[1].routedTo, client);
  // The sequence numbers prove that the ping was logged before the reply it caused.
  EXPECT_LT(sent[0].sequence, sent[1].sequence);
}

TEST(ViewerHost, EverySendPathIsRecorded)
{
  ViewerHost host;
  auto plugin = host.LoadPlugin(ECHO_PLUGIN, "HEcho", kClient);
  ASSERT_GE(plugin, 0);
  // One 0x2705 message makes the plug-in send four times, each time differently; the checks follow
  // the order in which it does so.
  EXPECT_EQ(host.Deliver(plugin, {0, kServer, 0, kClient, 0x2705}, nullptr, 0), 0);
  auto sent = host.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].path, SendPath::Peers);
  EXPECT_TRUE(sent[0].hadExtension);
  EXPECT_EQ(sent[1].path, SendPath::Gateway);
  EXPECT_EQ(sent[2].path, SendPath::SpeChannel);
  EXPECT_EQ(sent[2].channel, 7u);
  EXPECT_EQ(sent[3].path, SendPath::Plain);
  EXPECT_EQ(sent[3].mode, 100);
}

TEST(ViewerHost, MissingCallbacksAndScriptedResultsReachThePlugin)
{
  krxviewer::HostOptions options;
  // Without the gateway the context's sendQorMsg stays null. The plug-in's second send of the
  // 0x2705 series then fails, it returns -9999, and the two later sends do not happen.
  options.offerGateway = false;
  ViewerHost host(options);
  auto plugin = host.LoadPlugin(ECHO_PLUGIN, "HEcho", kClient);
  ASSERT_GE(plugin, 0);
  EXPECT_EQ(host.Context(plugin)->sendQorMsg, nullptr);
  EXPECT_EQ(host.Deliver(plugin, {0, kServer, 0, kClient, 0x2705}, nullptr, 0), -9999);
  EXPECT_EQ(host.SentCount(), 1u) << "only the peers send got through";

  host.ClearSent();
  // The scripted result is what the plug-in's send call returns. The plug-in hands it back from
  // its message handler, so -3 comes out of DeliverText, and the send is logged all the same.
  host.SetSendResult(-3);
  EXPECT_EQ(host.DeliverText(plugin, {0, kServer, 0, kClient, 0x2702}, "x"), -3);
  EXPECT_EQ(host.SentCount(), 1u);
}

TEST(ViewerHost, LoadFailuresAreReported)
{
  ViewerHost host;
  std::string error;
  EXPECT_EQ(host.LoadPlugin("/nonexistent/libNoPlugin.so", "HNo", 0, nullptr, &error), -1);
  EXPECT_FALSE(error.empty());
  int rc = 0;
  // This file exists, so the failure comes one step later: the entry point's name is the stem
  // followed by "ModuleLoad", and the error text has to name the symbol that was looked for.
  EXPECT_EQ(host.LoadPlugin(ECHO_PLUGIN, "HWrongStem", 0, &rc, &error), -1);
  EXPECT_NE(error.find("HWrongStemModuleLoad"), std::string::npos);
  EXPECT_EQ(host.Deliver(42, {}, nullptr, 0), -10000);
}

TEST(ViewerHost, ComponentsSendWithTheirOwnContext)
{
  ViewerHost host;
  // A component takes part without a library: it has a name, a module id and a context of its own,
  // through which it sends.
  auto comp = host.AttachComponent("recorder", 0x150A);
  HContext* ctx = host.Context(comp);
  ASSERT_NE(ctx, nullptr);
  // Room for the 24-byte header and up to four body bytes; the alignment is needed because the
  // buffer is then used as an HMessage.
  alignas(8) uint8_t raw[24 + 4] = {};
  HMessage* m = reinterpret_cast<HMessage*>(raw);
  m->srcModule = 0x150A;
  m->dstModule = 0x380A;
  m->type = 0x3808;
  // The length counts the body without the header, and here without a NUL, so three bytes must
  // arrive.
  m->length = 3;
  memcpy(m->data, "abc", 3);
  EXPECT_EQ(HWriteMsg(ctx, m, 0), 0);
  auto sent = host.SentTo(0x380A);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(host.Name(sent[0].from), "recorder");
  EXPECT_EQ(sent[0].body, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(ViewerHost, StemFromFileName)
{
  // The directory, a leading "lib", a trailing "Plugin" and ".so" are dropped; a name without the
  // prefix or the "Plugin" part keeps the rest as it is.
  EXPECT_EQ(krxviewer::PluginStemFromPath("/x/libHFileRelayPlugin.so"), "HFileRelay");
  EXPECT_EQ(krxviewer::PluginStemFromPath("libHSessionBarPlugin.so"), "HSessionBar");
  EXPECT_EQ(krxviewer::PluginStemFromPath("HEcho.so"), "HEcho");
}

// The status is the raw value from waitpid, to be read with the W macros. It stays -1 when the
// pipe or the spawn fails, and WIFEXITED is false for that value.
struct RunResult {
  int status = -1;
  std::string out;
};

RunResult RunViewer(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
  RunResult r;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected into the pipe; the child's error output still goes where
  // the test's own does.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  std::string prog = VIEWER_PROGRAM;
  argv.push_back(prog.data());
  // posix_spawn wants writable char pointers, so the arguments are copied. The copies must stay
  // alive and unchanged until the spawn, since argv points into them.
  std::vector<std::string> a = args;
  for (auto& s : a) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);
  // This list is the child's whole environment; nothing is inherited from the test process.
  std::vector<std::string> e = env;
  std::vector<char*> envp;
  for (auto& s : e) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its write end, or the read loop below would never see the end of the
  // output.
  close(pipeFds[1]);
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    // Reads to the end before waiting for the child: a child blocked on a full pipe would not
    // exit, and waitpid would hang.
    while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0) {
      r.out.append(buf, static_cast<size_t>(n));
    }
    waitpid(pid, &r.status, 0);
  }
  close(pipeFds[0]);
  return r;
}

TEST(ViewerProgram, PrintsTheLoginSummaryAndHostsPlugins)
{
  std::string dir = (std::filesystem::temp_directory_path() / "viewerXXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir holds the real name from here on.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string recordPath = dir + "/record.txt";
  const std::string link =
      "ovcloud://localhost/useGw=1&gwIp=10.0.0.1&gwPort=443&username=alice&vmName=vm01&domain=corp"
      "&token=SECRET-TOKEN-42&randomKey=SECRET-KEY";
  // A plug-in entry is the library path, the stem and the module id, joined by colons.
  RunResult r = RunViewer({link}, {"KRX_VIEWER_PLUGINS=" + std::string(ECHO_PLUGIN) + ":HEcho:0x270B",
                                   "KRX_VIEWER_RECORD=" + recordPath});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
  EXPECT_NE(r.out.find("launch link: " + std::to_string(link.size()) + " bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("server: 10.0.0.1:443"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("user: alice"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("desktop: corp.vm01"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("token 15 bytes"), std::string::npos) << r.out;
  // The one send is the greeting to the connect message, the same 0x2701 with 10 bytes that the
  // record file must show below.
  EXPECT_NE(r.out.find("sends: 1"), std::string::npos) << r.out;
  std::ifstream in(recordPath);
  std::stringstream record;
  record << in.rdbuf();
  EXPECT_NE(record.str().find("start linkLength=" + std::to_string(link.size())), std::string::npos);
  EXPECT_NE(record.str().find("load stem=HEcho result=0"), std::string::npos);
  EXPECT_NE(record.str().find("dst=0:0x270A type=0x2701 length=10"), std::string::npos) << record.str();
  // Token and key values both contain the marker word, so one search per text shows that neither
  // was written out; only the token's length may appear.
  for (const std::string& text : {r.out, record.str()}) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_EQ(text.find("pxUrl"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(ViewerProgram, NeedsExactlyOneArgument)
{
  EXPECT_EQ(WEXITSTATUS(RunViewer({}, {}).status), 2);
  EXPECT_EQ(WEXITSTATUS(RunViewer({"a", "b"}, {}).status), 2);
  // A single argument passes the count check, so this run gets as far as the plug-in that does not
  // exist and ends with 1 instead of 2.
  RunResult bad = RunViewer({"ovcloud://x"}, {"KRX_VIEWER_PLUGINS=/nonexistent/libX.so"});
  EXPECT_EQ(WEXITSTATUS(bad.status), 1);
}

}  // namespace
