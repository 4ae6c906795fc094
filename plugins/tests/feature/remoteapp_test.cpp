// Remote-application plug-in: frame, probe, relays, and the two exports.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "FeatureTestUtil.h"
#include "HRemoteApp.h"
#include "HSeamlessAppPlugin.h"
#include "KrxCrate.h"
#include "PluginFrameFixture.h"

// Tests the remote-application plug-in at three levels: messages put straight into its arrival
// slot, its two exported functions called with a crate handle, and the viewer program run as a
// child process. The arrival tests set the result that sending gives, deliver one message, and
// compare the return code with the messages sent on. The export tests follow a handle from before
// its use to after the unload, when it must be refused. The last test passes the environment
// declared here on in part, and reads what the viewer sent from a record file.
extern char** environ;

using namespace featuretest;
using krxplugintest::DirectPlugin;
using krxplugintest::HostedPlugin;

namespace {

krxplugintest::FrameRow SeamlessRow()
{
  return krxplugintest::FrameTableRow("HSeamlessApp", SEAMLESS_PATH, 0x2A0B);
}

// Twelve characters and the closing zero, which is part of the message: 13 bytes.
const Bytes kProbe = {'H', 'S', 'e', 'a', 'm', 'l', 'e', 's', 's', 'A', 'p', 'p', 0};

uint8_t ConnectedFlag(HContext* ctx)
{
  // Reads the plug-in's own record, so the context must be loaded, and this test must be built
  // with the same record layout as the library.
  return static_cast<RemoteAppRecord*>(ctx->privateData)->state;
}

}  // namespace

TEST(RemoteAppFrame, FollowsTheFrameAndProbesOnEveryConnect)
{
  krxplugintest::ExpectFrameContract(SeamlessRow(), [](HostedPlugin& p) {
    // Read without waiting: the probe has to be sent before the connect returns.
    const auto sent = p.SentToServer();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.srcEndpoint, 0u);
    EXPECT_EQ(sent[0].header.srcModule, 0x2A0Bu);
    EXPECT_EQ(sent[0].header.dstEndpoint, 0u);
    EXPECT_EQ(sent[0].header.type, 0x2A00);
    EXPECT_EQ(sent[0].length, 13u);
    EXPECT_EQ(sent[0].body, kProbe);
  });
}

TEST(RemoteAppPlugin, ArrivalTable)
{
  struct Expected {
    uint32_t dstModule;
    int32_t type;
    uint32_t length;
    bool relayed;  // the received body, endpoints as received
  };
  struct Row {
    const char* what;
    int32_t type;
    size_t bodyLength;
    // What each send in the row returns, also when the row expects two of them.
    int sendResult;
    int result;
    std::vector<Expected> sent;
  };
  // The pairs of sizes mark the limits: a show request needs more than 320 bytes, and a support
  // answer needs 1 to 65536. Install info goes to two modules and its result is the sum of both
  // sends, so 5 and 5 give 10; the second is tried even when the first is refused. The other
  // refused sends give -10000.
  const std::vector<Row> rows = {
      {"show request of 320 bytes", 0x3084, 320, 0, -10000, {}},
      {"show request of 321 bytes", 0x3084, 321, 0, 0, {{0x2A0A, 0x3084, 321, true}}},
      {"show request refused", 0x3084, 400, 9, -10000, {{0x2A0A, 0x3084, 400, true}}},
      {"support answer without body", 0x2A00, 0, 0, -10000, {}},
      {"support answer of 65536 bytes", 0x2A00, 65536, 0, 0, {{0x300B, 0x3001, 0, false}}},
      {"support answer of 65537 bytes", 0x2A00, 65537, 0, -10000, {}},
      {"support answer, tray notice refused", 0x2A00, 1, 4, -10000, {{0x300B, 0x3001, 0, false}}},
      {"install info without body", 0x2A06, 0, 0, -10000, {}},
      {"install info", 0x2A06, 1, 0, 0, {{0x2D0B, 0x2A06, 1, true}, {0x370B, 0x2A06, 1, true}}},
      {"install info, both refused", 0x2A06, 1, 5, 10, {{0x2D0B, 0x2A06, 1, true}, {0x370B, 0x2A06, 1, true}}},
      {"abnormal exit without body", 161, 0, 0, -10000, {}},
      {"abnormal exit", 161, 8, 0, 0, {{0x370B, 161, 8, true}}},
      {"abnormal exit refused", 161, 8, 2, -10000, {{0x370B, 161, 8, true}}},
      {"show centre from the desktop is not handled", 0x2A01, 321, 0, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new plug-in for each row, so the sent messages and the connected state start empty.
    DirectPlugin plugin(SeamlessRow());
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    HContext* ctx = plugin.NewContext();
    ASSERT_EQ(plugin.Load(ctx), 0);
    plugin.SetSendResult(row.sendResult);
    const Bytes body = Pattern(row.bodyLength, 9);
    Arrival in(row.type, body, 0x300B, 0x2A0B);
    EXPECT_EQ(ctx->messageArrival(ctx, in.Msg()), row.result);
    const auto sent = plugin.SentMessages();
    ASSERT_EQ(sent.size(), row.sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      const Expected& e = row.sent[i];
      EXPECT_EQ(sent[i].srcModule, 0x2A0Bu);
      EXPECT_EQ(sent[i].dstModule, e.dstModule);
      EXPECT_EQ(sent[i].type, e.type);
      EXPECT_EQ(sent[i].length, e.length);
      // A relayed message keeps the endpoints 3 and 4 that Arrival gave it; one the plug-in makes
      // itself carries 0 for both.
      EXPECT_EQ(sent[i].srcEndpoint, e.relayed ? 3u : 0u);
      EXPECT_EQ(sent[i].dstEndpoint, e.relayed ? 4u : 0u);
      if (e.relayed) {
        EXPECT_EQ(sent[i].body, body);
      }
    }
    EXPECT_EQ(plugin.Unload(ctx), 0);
  }
}

TEST(RemoteAppPlugin, ConnectSetsTheFlagOnlyWhenTheProbeIsTaken)
{
  DirectPlugin plugin(SeamlessRow());
  HContext* ctx = plugin.NewContext();
  ASSERT_EQ(plugin.Load(ctx), 0);
  Arrival connect(HMSG_PLATFORM_CONNECT), disconnect(HMSG_PLATFORM_DISCONNECT);
  // A disconnect with no connect before it is accepted and leaves the flag at 0.
  EXPECT_EQ(ctx->messageArrival(ctx, disconnect.Msg()), 0);
  EXPECT_EQ(ConnectedFlag(ctx), 0);
  plugin.SetSendResult(3);
  EXPECT_EQ(ctx->messageArrival(ctx, connect.Msg()), -10000);
  EXPECT_EQ(ConnectedFlag(ctx), 0) << "a refused probe leaves the flag as it was";
  plugin.SetSendResult(0);
  EXPECT_EQ(ctx->messageArrival(ctx, connect.Msg()), 0);
  EXPECT_EQ(ConnectedFlag(ctx), 1);
  // The refused probe is recorded as well, so two connects give two messages.
  EXPECT_EQ(plugin.SentMessages().size(), 2u);
  EXPECT_EQ(ctx->messageArrival(ctx, nullptr), -9999);
  EXPECT_EQ(plugin.Unload(ctx), 0);
}

TEST(RemoteAppPlugin, LogsTheLengthsOfThePortalAddressAndTheId)
{
  DirectPlugin plugin(SeamlessRow());
  HContext* ctx = plugin.NewContext();
  ASSERT_EQ(plugin.Load(ctx), 0);
  // The address starts at byte 0 and the id at byte 256. The zero fill ends both texts.
  Bytes body(400, 0);
  const std::string url = "https://portal.example.test/secret-path";
  const std::string id = "nimbrel-4711-private";
  std::memcpy(body.data(), url.data(), url.size());
  std::memcpy(body.data() + 256, id.data(), id.size());
  LogCapture log(" ");
  Arrival in(0x3084, body);
  EXPECT_EQ(ctx->messageArrival(ctx, in.Msg()), 0);
  EXPECT_TRUE(log.Has("pxUrl length:" + std::to_string(url.size()) + ", nimbrelId length:" +
                      std::to_string(id.size())));
  // The lengths may be logged but not the contents, so each captured line is searched for a piece
  // of the address and of the id.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("secret-path"), std::string::npos) << line;
    EXPECT_EQ(line.find("4711"), std::string::npos) << line;
  }
  // An id that fills the rest of the body without a NUL is counted within the body.
  Bytes full(321, 'x');
  Arrival unterminated(0x3084, full);
  log.Clear();
  EXPECT_EQ(ctx->messageArrival(ctx, unterminated.Msg()), 0);
  // The address field has no zero either, so its count stops at the field's 256 bytes; the id gets
  // the rest, 321 - 256 = 65.
  EXPECT_TRUE(log.Has("pxUrl length:256, nimbrelId length:65"));
  EXPECT_EQ(plugin.Unload(ctx), 0);
}

TEST(RemoteAppExports, ShowTheCentreAndRegisterTheCallbackThroughTheCrate)
{
  HostedPlugin p(SeamlessRow());
  ASSERT_EQ(p.Load(), 0);
  void* handle = p.Host().CrateHandle();
  int unknown = 0;

  // Show the application centre.
  EXPECT_EQ(ShowRemoteAppCenter(nullptr, "x"), -10000);
  EXPECT_EQ(ShowRemoteAppCenter(handle, ""), -10000);
  EXPECT_EQ(ShowRemoteAppCenter(&unknown, "x"), -10000);
  // The text needs a closing zero within 256 bytes: 256 characters are one too many, and the 255
  // used below just fit. This gives -1, while a bad handle or an empty text gives -10000.
  EXPECT_EQ(ShowRemoteAppCenter(handle, std::string(256, 'a')), -1);
  EXPECT_TRUE(p.SentToServer().empty());
  const std::string text(255, 'b');
  EXPECT_EQ(ShowRemoteAppCenter(handle, text), 0);
  auto sent = p.SentToServer();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.type, 0x2A01);
  EXPECT_EQ(sent[0].header.srcModule, 0x2A0Bu);
  ASSERT_EQ(sent[0].length, 321u);
  // The message has the full 321 bytes whatever the text's length; all that follows the text must
  // be zero.
  Bytes expected(321, 0);
  std::memcpy(expected.data(), text.data(), text.size());
  EXPECT_EQ(sent[0].body, expected);
  p.Host().SetSendResult(6);
  EXPECT_EQ(ShowRemoteAppCenter(handle, "c"), -1);
  p.Host().SetSendResult(0);

  // The channel-ready callback is stored, and a null one keeps it.
  struct Callbacks {
    static void First() {}
    static void Second() {}
  };
  // Points into the plug-in's own data and is valid only until the unload, so it is not read after
  // that.
  const RemoteAppRecord* record = static_cast<RemoteAppRecord*>(p.Context()->privateData);
  EXPECT_EQ(OnChannelConnected(&unknown, &Callbacks::First), -10000);
  EXPECT_EQ(OnChannelConnected(nullptr, &Callbacks::First), -10000);
  EXPECT_EQ(record->feature->GetChannelReadyCallback(), nullptr);
  EXPECT_EQ(OnChannelConnected(handle, &Callbacks::First), 0);
  EXPECT_EQ(OnChannelConnected(handle, nullptr), -10000);
  EXPECT_EQ(record->feature->GetChannelReadyCallback(), &Callbacks::First);
  EXPECT_EQ(OnChannelConnected(handle, &Callbacks::Second), 0);
  EXPECT_EQ(record->feature->GetChannelReadyCallback(), &Callbacks::Second);
  // Stored, never called: nothing was sent for it.
  EXPECT_EQ(p.SentToServer().size(), 2u);

  // After unload the handle maps no context any more.
  EXPECT_EQ(p.Unload(), 0);
  EXPECT_EQ(OnChannelConnected(handle, &Callbacks::First), -10000);
  EXPECT_EQ(ShowRemoteAppCenter(handle, "x"), -10000);
}

TEST(RemoteAppViewer, TheViewerProgramRecordsTheProbe)
{
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the six X
  // characters.
  char dir[] = "/tmp/remoteapp-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string record = std::string(dir) + "/record.txt";
  std::vector<std::string> env = {"KRX_VIEWER_PLUGINS=" + std::string(SEAMLESS_PATH) + ":HSeamlessApp:0x2A0B",
                                  "KRX_VIEWER_RUN_MS=200", "KRX_VIEWER_RECORD=" + record,
                                  "HOME=" + std::string(dir), "QT_QPA_PLATFORM=offscreen"};
  // The child gets a chosen environment: the entries above and, from this process, only the
  // variables matched here.
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // The sanitizers' options too: the viewer is checked for leaks as the test is.
    if (kv.rfind("PATH=", 0) == 0 || kv.rfind("LD_LIBRARY_PATH=", 0) == 0 || kv.rfind("ASAN_OPTIONS=", 0) == 0 ||
        kv.rfind("LSAN_OPTIONS=", 0) == 0 || kv.rfind("UBSAN_OPTIONS=", 0) == 0) {
      env.push_back(kv);
    }
  }
  // These pointers lead into the strings of env, so env must not be changed until the child has
  // been started.
  std::vector<char*> envp;
  for (auto& s : env) {
    envp.push_back(s.data());
  }
  // The list has no count; posix_spawn finds its end by this null.
  envp.push_back(nullptr);
  std::string prog = VIEWER_PROGRAM;
  std::string link = "ovcloud://localhost/useGw=1&gwIp=10.0.0.1&gwPort=443&username=u&vmName=vm&domain=d";
  char* argv[] = {prog.data(), link.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to /dev/null; descriptor 1 is standard output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawn returns the error number itself, so 0 means the child was started.
  ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(record);
  std::vector<std::string> sends;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("send ", 0) == 0) {
      // Cuts off what stands before the source field, so only addresses, type and length are
      // compared.
      sends.push_back(line.substr(line.find("src=")));
    }
  }
  EXPECT_EQ(sends, std::vector<std::string>{"src=0:0x2A0B dst=0:0x2A0A type=0x2A00 length=13"});
  // The record goes first, because rmdir removes only an empty directory.
  std::remove(record.c_str());
  rmdir(dir);
}
