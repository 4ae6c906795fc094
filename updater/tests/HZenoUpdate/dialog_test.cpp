// The update dialog channel: in one process against a dialog end of the test
// (virtual time), and across processes with the fake dialog program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "HPortLink.h"
#include "HVellum.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"
#include "HZenoUpdaterDefine.h"
#include "ZenoDialogFixture.h"

using namespace zenotest;

namespace {

// Virtual time; a hook sees the virtual time after each sleep.
std::atomic<int64_t> g_ms{0};
// Called on whichever thread sleeps and not guarded by a lock, so it is set and cleared only while
// no other thread is in VSleep.
std::function<void(int64_t)> g_onSleep;
// Whole seconds: after 1500 virtual milliseconds this gives 1700000001.
int64_t VNow() { return 1700000000 + g_ms / 1000; }
void VSleep(int ms) {
  g_ms += ms;
  // The time is advanced before the hook runs, so a hook waiting for 20000 acts at the end of the
  // sleep that reaches it.
  if (g_onSleep) g_onSleep(g_ms);
}
const zeno::ClockHooks kVirtual = {VNow, VSleep};
// Across processes: every wait at a tenth of its length.
void TenthSleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10)); }
// TenthSleep does not advance g_ms, so under these hooks the clock stands still while the sleeps
// take real time.
const zeno::ClockHooks kTenth = {VNow, TenthSleep};

// The length is a separate argument so that a test can announce something other than what it
// sends: Frame(40, "{}") is six bytes, four of length in the machine's byte order and two of text.
std::string Frame(int32_t len, const std::string& text) {
  return std::string(reinterpret_cast<const char*>(&len), 4) + text;
}
std::string Framed(const std::string& text) { return Frame(static_cast<int32_t>(text.size()), text); }
const std::string kHello = "{\"stage\": \"share_memory_created\"}";

// The dialog's end inside the test process.
class DialogEnd {
public:
  // The name and type must match those the engine's end is opened with, and the tests open that
  // end first.
  bool Open() { return peer_.Open(HPORTLINK_TYPE_LOCAL, HSIDE_CLIENT, "UPDATER_IPC") == 0; }
  bool Write(const std::string& bytes) {
    return peer_.Write(bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // One framed message, or "" when none comes.
  std::string Next() {
    int32_t len = 0;
    // The length is checked before it sizes the string. The limit lies above the 1024 bytes the
    // engine may send, so an overlong message would still be read whole and seen by the test.
    if (peer_.Read(&len, 4) != 4 || len < 0 || len > 4096) return "";
    std::string text(static_cast<size_t>(len), '\0');
    if (peer_.Read(&text[0], len) != len) return "";
    return text;
  }
  // A missing message, text that does not parse and an object without a stage all give "".
  std::string NextStage() {
    HVellum::Value v;
    std::string stage;
    if (v.Parse(Next())) v.Get("stage", stage);
    return stage;
  }
  // A waiting byte is taken out of the stream by this check, so after a false result the next read
  // no longer starts at a length. Call it last.
  bool Idle() {
    char c;
    return peer_.NonBlockRead(&c, 1) == 0;
  }
  HPortLinkSocket peer_;
};

// The defaults suit a record in its install step; the package name is built from the service name,
// as in KRXViewer_24.1.zip.
VersionInfo Record(const std::string& name, UpdateStatus status, const std::string& script = "install.sh",
                   const std::string& error = "") {
  VersionInfo v;
  v.packageName = name + "_24.1.zip";
  v.microServiceName = name;
  v.status = status;
  v.installScript = script;
  v.errorMsg = error;
  return v;
}

class ZenoDialog : public ::testing::Test {
protected:
  void SetUp() override {
    g_ms = 0;
    g_onSleep = nullptr;
    // With virtual sleeps a wait of thirty seconds costs no real time, and the tests can assert
    // how long the engine waited.
    zeno::SetClockHooks(&kVirtual);
    engine_.m_endpointType = ENDPOINT_CLIENT;
    engine_.m_statusFilePath = host_.root() + "/HUpdate_status.json";
    engine_.m_portalAddress = "https://127.0.0.1:1";
    engine_.m_language = "en";
  }
  void TearDown() override {
    // The hook may refer to locals of the test body, so it must not outlive the test. The clock
    // hooks are process-wide and go back as well.
    g_onSleep = nullptr;
    zeno::SetClockHooks(nullptr);
  }
  // The engine's end opened as the dialog start opens it, with the test's end connected.
  void Connect() {
    ASSERT_EQ(engine_.m_dialogChannel.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, "UPDATER_IPC"), 0);
    ASSERT_TRUE(dialog_.Open());
  }
  void Greeted() {
    Connect();
    // The hello is written before the handshake starts because both ends run on this thread:
    // nobody could write it while the handshake waits.
    ASSERT_TRUE(dialog_.Write(Framed(kHello)));
    ASSERT_EQ(HandShakeWithDialog(engine_.m_dialogChannel), 0);
  }

  // Declared first, so the temporary directories outlive the engine that keeps its status file in
  // them.
  HostDirs host_;
  HZenoUpdate engine_;
  DialogEnd dialog_;
};

}  // namespace

TEST_F(ZenoDialog, GreetingWithinThirtySecondsOnly) {
  struct Case {
    int64_t greetAtMs;
    // The first two greetings fall inside the limit. The one set for 35000 ms is never sent,
    // because the wait gives up at 30000 ms.
    int result;
  } cases[] = {{0, 0}, {20000, 0}, {35000, -10000}};
  for (const Case& c : cases) {
    // A fresh pair for each case, as the failing one ends with a closed channel.
    HZenoUpdate engine;
    DialogEnd dialog;
    g_ms = 0;
    ASSERT_EQ(engine.m_dialogChannel.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, "UPDATER_IPC"), 0);
    ASSERT_TRUE(dialog.Open());
    bool sent = false;
    auto greet = [&](int64_t now) {
      // The hook runs after every sleep; the sent flag keeps the greeting to a single write.
      if (!sent && now >= c.greetAtMs) sent = dialog.Write(Framed(kHello));
    };
    // Time 0 needs its own call, since the hook first runs only after a sleep.
    greet(0);
    g_onSleep = greet;
    LogCapture log;
    EXPECT_EQ(HandShakeWithDialog(engine.m_dialogChannel), c.result) << c.greetAtMs;
    g_onSleep = nullptr;
    // Only the time-out closes the channel; after a good greeting it stays open for the question.
    EXPECT_EQ(engine.m_dialogChannel.Opened(), c.result == 0) << c.greetAtMs;
    if (c.result != 0) {
      EXPECT_TRUE(log.Has("Wait for UI Hello timeout (not commit within 1min).Close socket"));
      // The virtual clock starts at 0 for each case, so this is the exact length of the wait.
      EXPECT_EQ(g_ms.load(), 30000);
    } else {
      EXPECT_TRUE(log.Has("success to recv"));
    }
  }
}

// Broken greetings and answers fail the read and change nothing.
TEST_F(ZenoDialog, BrokenMessagesFailTheRead) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"another first stage", Framed("{\"stage\": \"user_commit_update\"}"),
       "First receive stage is not share memory created."},
      {"length above 1024", Frame(1025, std::string(1025, ' ')), "data recv from Dialog is too long"},
      {"negative length", Frame(-1, ""), "data recv from Dialog is too long"},
      {"not JSON", Framed("{\"stage\": "), "data recv from Dialog is not Json: {\"stage\": "},
      {"JSON but no object", Framed("[1, 2]"), "data recv from Dialog is not Json"},
      {"empty text", Frame(0, ""), "data recv from Dialog is not Json"},
      {"fewer bytes than announced", Frame(40, "{}"), "Failed to Recv 40 bytes from dialog, errno=0"},
  };
  for (const Case& c : cases) {
    for (bool handshake : {true, false}) {
      // Each run gets new ends, so that unread bytes of one broken message cannot be taken for the
      // start of the next.
      HZenoUpdate engine;
      engine.m_updateStatus = WAIT_FOR_USER_COMMIT;
      DialogEnd dialog;
      ASSERT_EQ(engine.m_dialogChannel.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, "UPDATER_IPC"), 0);
      ASSERT_TRUE(dialog.Open());
      HVellum::Value message;
      // A known value goes in before the read, so that a reader which fills the message and then
      // fails would be noticed.
      message.AddJsonValue("stage", "untouched");
      LogCapture log;
      bool greetingOnly = std::string(c.name) == "another first stage";
      // "user_commit_update" is wrong only as a greeting. As an answer it is valid, so that
      // pairing is left out.
      if (!handshake && greetingOnly) continue;
      ASSERT_TRUE(dialog.Write(c.bytes));
      if (handshake) {
        EXPECT_EQ(HandShakeWithDialog(engine.m_dialogChannel), -10000) << c.name;
      } else {
        EXPECT_EQ(BlockReadUpdaterInfo(engine.m_dialogChannel, message, engine), -10000) << c.name;
      }
      EXPECT_TRUE(log.Has(c.logged)) << c.name << (handshake ? " (greeting)\n" : " (answer)\n") << log.All();
      std::string stage;
      message.Get("stage", stage);
      EXPECT_EQ(stage, "untouched") << c.name;
      EXPECT_EQ(engine.m_updateStatus, WAIT_FOR_USER_COMMIT);
      // Not the time-out: the channel stays open.
      EXPECT_TRUE(engine.m_dialogChannel.Opened()) << c.name;
    }
  }
}

TEST_F(ZenoDialog, TextIsReadUpToANul) {
  Connect();
  // The nine extra bytes are the NUL and "{garbage". The announced length covers them, but parsing
  // must stop at the NUL.
  std::string withNul = kHello + std::string("\0{garbage", 9);
  ASSERT_TRUE(dialog_.Write(Framed(withNul)));
  EXPECT_EQ(HandShakeWithDialog(engine_.m_dialogChannel), 0);
  // 31 bytes of JSON, the NUL and three brackets make 35. This read also shows that the first
  // frame was consumed whole: leftover bytes would be taken for a length here.
  ASSERT_TRUE(dialog_.Write(Framed(std::string("{\"stage\": \"user_commit_update\"}\0]]]", 35))));
  HVellum::Value message;
  ASSERT_EQ(BlockReadUpdaterInfo(engine_.m_dialogChannel, message, engine_), 0);
  std::string stage;
  message.Get("stage", stage);
  EXPECT_EQ(stage, "user_commit_update");
}

// The answer wait ends when the dialog has gone, rather than after an hour.
TEST_F(ZenoDialog, AnswerWaitEndsWhenTheDialogCloses) {
  Greeted();
  std::thread closer([&] {
    // One message is taken before the close, so the engine fails while reading the answer and not
    // while sending.
    dialog_.NextStage();
    dialog_.peer_.Close();
  });
  LogCapture log;
  std::string stage;
  EXPECT_EQ(WaitForUserCommit(engine_.m_dialogChannel, stage, engine_), -10000);
  // Joined before the checks, so the thread has finished with dialog_ when the test ends.
  closer.join();
  EXPECT_TRUE(log.Has("Failed to read user commit result to Dialog"));
  // Virtual time: the closed channel has to be noticed within five seconds of waiting.
  EXPECT_LT(g_ms.load(), 5000);
}

TEST_F(ZenoDialog, StyledMessagesUpTo1024Bytes) {
  Greeted();
  auto message = [](size_t styled) {
    HVellum::Value v;
    v.AddJsonValue("stage", "process");
    v.AddJsonValue("description", "");
    // The size with an empty description is measured first and the rest is filled up. Each 'd'
    // adds one byte, as it needs no escaping, so a base of 60 would take 964 of them to reach
    // 1024.
    size_t base = v.ToStyledString().size();
    v.AddJsonValue("description", std::string(styled - base, 'd').c_str());
    return v;
  };
  HVellum::Value fits = message(1024), over = message(1025);
  // The padding is checked first, as the test is worthless unless the two messages lie exactly on
  // either side of the limit.
  ASSERT_EQ(fits.ToStyledString().size(), 1024u);
  ASSERT_EQ(over.ToStyledString().size(), 1025u);
  LogCapture log;
  EXPECT_EQ(SendUpdaterInfo(engine_.m_dialogChannel, fits, engine_), 0);
  EXPECT_EQ(dialog_.Next(), fits.ToStyledString());
  EXPECT_EQ(SendUpdaterInfo(engine_.m_dialogChannel, over, engine_), -10000);
  EXPECT_TRUE(log.Has("Data to long. Cannot Send to dialog"));
  // Not even the four length bytes may go out, or the dialog would wait for a text that never
  // comes.
  EXPECT_TRUE(dialog_.Idle()) << "bytes of a refused message were written";
}

TEST_F(ZenoDialog, InstallProgressArithmetic) {
  // Two of the three records count. With three scripts each that makes six steps, and 100 / 6 in
  // whole numbers is 16 for one step.
  engine_.m_versionInfoLists = {Record("KRXViewer", WAIT_FOR_UPGRADE), Record("KRXAudio", NOT_TARGET_COMPONENT),
                                Record("KRXUsb", WAIT_FOR_UPGRADE)};
  Greeted();
  struct Case {
    const char* script;
    int done;
    int interval;
    // The interval is the step times the scripts reached so far. The last row has one component
    // done, so 3 * 16 for it and 2 * 16 for the running install.sh give 80.
    const char* description;
  } cases[] = {{"preinstall.sh", 0, 16, "preparing KRXViewer"},
               {"install.sh", 0, 32, "installing KRXViewer"},
               {"postinstall.sh", 0, 48, "cleaning KRXViewer"},
               {"install.sh", 1, 80, "installing KRXViewer"}};
  for (const Case& c : cases) {
    // A failed component counts as done just like a successful one, so the progress still moves
    // on.
    engine_.m_versionInfoLists[2].status = c.done ? ZENO_UPGRADE_FAILED : WAIT_FOR_UPGRADE;
    // A copy, so changing the script leaves the engine's list as it is.
    VersionInfo first = engine_.m_versionInfoLists[0];
    first.installScript = c.script;
    engine_.SendUpdateStageToDialog(first);
    HVellum::Value got;
    ASSERT_TRUE(got.Parse(dialog_.Next())) << c.script;
    std::string stage, description;
    got.Get("stage", stage);
    got.Get("description", description);
    EXPECT_EQ(stage, "process");
    EXPECT_EQ(got["interval"].JsonValueToNumber(), c.interval) << c.script << " done " << c.done;
    EXPECT_EQ(description, c.description);
  }
  // Nothing left to install: the step is 1.
  engine_.m_versionInfoLists = {Record("KRXAudio", NOT_TARGET_COMPONENT)};
  // With no targeted record there is no count to divide by, and the first script reports a single
  // step of 1.
  engine_.SendUpdateStageToDialog(Record("KRXAudio", NOT_TARGET_COMPONENT, "preinstall.sh"));
  HVellum::Value got;
  ASSERT_TRUE(got.Parse(dialog_.Next()));
  EXPECT_EQ(got["interval"].JsonValueToNumber(), 1);
}

TEST_F(ZenoDialog, FinalStageRules) {
  // The rows fix an order of precedence: next login, then disk space, then name resolution, then
  // any other record that is unfinished or failed, and success only when nothing of these is
  // found. The causes are recognised by the text in errorMsg. In the row with two failures the
  // disk space record wins although it stands second.
  struct Case {
    const char* name;
    std::vector<VersionInfo> records;
    bool nextLogin;
    const char* stage;
  } cases[] = {
      {"empty list", {}, false, "update_success"},
      {"all final or not targeted",
       {Record("a", ZENO_UPGRADE_SUCCESS), Record("b", ZENO_NOT_IN_UPGRADE_COMPONENT), Record("c", NOT_TARGET_COMPONENT)},
       false, "update_success"},
      {"one failed", {Record("a", ZENO_UPGRADE_SUCCESS), Record("b", ZENO_UPGRADE_FAILED)}, false, "update_fail"},
      {"not finished", {Record("a", UPGRADING)}, false, "update_fail"},
      {"name resolution", {Record("a", ZENO_UPGRADE_FAILED, "", "curl: Couldn't resolve host name")}, false,
       "dns_parse_error"},
      {"disk space before download",
       {Record("a", ZENO_UPGRADE_CHECK_FAILED, "", "x. Environment check failed: QM7740 disk space 80M")}, false,
       "out_of_disk_space"},
      {"disk space after download",
       {Record("a", ZENO_UPGRADE_FAILED, "", "Couldn't resolve host name"),
        Record("b", ZENO_UPGRADE_CHECK_FAILED, "", "Environment check failed: disk space=12MB < 150MB")},
       false, "out_of_disk_space"},
      {"next login wins", {Record("a", ZENO_UPGRADE_FAILED, "", "Environment check failed: disk space=1MB < 150MB")},
       true, "update_end"},
  };
  for (const Case& c : cases) {
    engine_.m_versionInfoLists = c.records;
    // The same flag that the "next login" answer sets in the consent table below.
    engine_.m_userCommitDownload = c.nextLogin;
    EXPECT_EQ(engine_.GetUpdateStage(), c.stage) << c.name;
  }
}

namespace {
struct Callback {
  std::string text;
  // The starting values of -1 tell "not called" from the 0 that the end call passes for stage and
  // progress.
  int length = -1, stage = -1, progress = -1, calls = 0;
};
// Global because the engine takes a plain function, which cannot carry a pointer to the test.
Callback g_callback;
void OnProgress(const char* text, int length, int stage, int progress) {
  // The text is copied by its length, without relying on a terminator or on the pointer staying
  // valid. The old call count is read before the assignment replaces it.
  g_callback = {std::string(text, static_cast<size_t>(length)), length, stage, progress, g_callback.calls + 1};
}
}  // namespace

// A Windows agent host has no dialog: progress, report and end go to its callback.
TEST_F(ZenoDialog, WindowsAgentCallbackValues) {
  // The channel is opened and greeted although it should stay unused; only then does the idle
  // check at the end prove that the callback was taken instead.
  Greeted();
  engine_.m_endpointType = ENDPOINT_AGENT;
  engine_.m_osType = OS_WINDOWS;
  LogCapture log;
  engine_.SetUpgradeProcessCallBack(OnProgress);
  EXPECT_TRUE(log.Has("Set Zeno Dialog CallBack"));
  engine_.m_versionInfoLists = {Record("KRXAgent", WAIT_FOR_UPGRADE), Record("KRXVda", NOT_TARGET_COMPONENT),
                                Record("KRXUsb", ZENO_UPGRADE_SUCCESS)};
  // Counting starts here, so the three calls expected below are the progress, the report and the
  // end.
  g_callback = {};
  engine_.SendUpdateStageToDialog(engine_.m_versionInfoLists[0]);
  EXPECT_EQ(g_callback.text, "KRXAgent");
  EXPECT_EQ(g_callback.length, 8);
  EXPECT_EQ(g_callback.stage, 2);
  // KRXUsb is finished and gives three steps of 16; install.sh of KRXAgent is the second script
  // and gives two more, 80 in all.
  EXPECT_EQ(g_callback.progress, 3 * 16 + 32);
  EXPECT_TRUE(log.Has("Update process to Agent finish=1, interval=16, currentInterval=80 , total=2"));
  engine_.SendReportingDataToDialog();
  EXPECT_EQ(g_callback.text, "Report");
  EXPECT_EQ(g_callback.length, 6);
  // The report stands at 90, leaving the last tenth open.
  EXPECT_EQ(g_callback.progress, 100 - 100 / 10);
  engine_.SendDialogEnd();
  EXPECT_EQ(g_callback.text, "CleanText");
  EXPECT_EQ(g_callback.length, 9);
  EXPECT_EQ(g_callback.stage, 0);
  EXPECT_EQ(g_callback.progress, 0);
  EXPECT_EQ(g_callback.calls, 3);
  EXPECT_TRUE(dialog_.Idle()) << "an agent with a callback wrote to the channel";
}

// With no dialog process running the end message is dropped and nothing starts.
TEST_F(ZenoDialog, NoEndMessageWithoutADialogProcess) {
  // Waiting first makes sure that no dialog of an earlier test is still found running. The
  // connected end in this test is no dialog process and does not count as one.
  DialogBundle bundle(host_);
  ASSERT_TRUE(bundle.WaitGone());
  Greeted();
  engine_.SendDialogEnd();
  EXPECT_TRUE(dialog_.Idle());
  // A dropped end message does not close the channel, unlike one that is sent.
  EXPECT_TRUE(engine_.m_dialogChannel.Opened());
  EXPECT_TRUE(bundle.Records().empty());
}

// In the administrator-forced mode only the question and the download notice go out.
TEST_F(ZenoDialog, ControlModeZeroSendsOnlyQuestionAndDownload) {
  engine_.m_controlMode = CONTROL_MODE_ADMIN_FORCE;
  engine_.m_updateStatus = WAIT_FOR_USER_COMMIT;
  engine_.m_versionInfoLists = {Record("KRXViewer", WAIT_FOR_UPGRADE)};
  Greeted();
  std::vector<std::string> seen;
  std::thread answer([&] {
    seen.push_back(dialog_.NextStage());
    dialog_.Write(Framed("{\"stage\": \"user_commit_update\"}"));
    // The loop runs until a read gives "", which happens once the engine's end is closed.
    for (std::string s; !(s = dialog_.NextStage()).empty();) seen.push_back(s);
  });
  EXPECT_TRUE(engine_.DoesUserCommitUpdaterNow(WAIT_FOR_DOWNLOAD));
  // These four calls go out in the order of a normal run. Only the download notice may reach the
  // thread; the process, report and end messages are held back.
  engine_.SendDownloadingToDialog();
  engine_.SendUpdateStageToDialog(engine_.m_versionInfoLists[0]);
  engine_.SendReportingDataToDialog();
  engine_.SendDialogEnd();
  // Closed before the join: the thread ends only when its read fails, so the other order could
  // wait for ever. After the join, seen belongs to this thread alone.
  CloseDialogIpc(engine_.m_dialogChannel);
  answer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"wait_for_user_commit", "download"}));
}

namespace {

// Runs the engine against a real second process. That process does not follow the virtual clock,
// so the waits are shortened and not simulated.
class ZenoDialogProcess : public ZenoDialog {
protected:
  void SetUp() override {
    ZenoDialog::SetUp();
    // Must come after the base SetUp, which installs the virtual hooks.
    zeno::SetClockHooks(&kTenth);
    ASSERT_TRUE(bundle_.WaitGone()) << "a dialog of another test still runs";
  }
  void TearDown() override {
    // The channel is closed while the shortened sleeps are still installed; the base class takes
    // the hooks away.
    CloseDialogIpc(engine_.m_dialogChannel);
    ZenoDialog::TearDown();
  }
  // A fresh engine asking the fake dialog with the given answer and script.
  struct Asked {
    bool result;
    int32_t status;
    bool saved, nextLogin;
    std::vector<std::string> received;
  };
  Asked AskClient(const std::string& answer, const std::string& script = "") {
    // Set before the engine starts the dialog, which reads them from its environment, and kept
    // until this function returns.
    ScopedEnv a("KRX_DIALOG_ANSWER", answer.c_str()), s("KRX_DIALOG_SCRIPT", script.c_str());
    // The old record and status file are removed, so received and saved describe this question
    // only.
    bundle_.ClearRecord();
    unlink(engine_.m_statusFilePath.c_str());
    Asked out{};
    {
      // The engine lives only in this block, so it is gone before the wait for the dialog's exit.
      // What the test needs is copied out first.
      HZenoUpdate engine;
      engine.m_endpointType = ENDPOINT_CLIENT;
      engine.m_statusFilePath = engine_.m_statusFilePath;
      engine.m_portalAddress = "https://127.0.0.1:1";
      engine.m_updateStatus = WAIT_FOR_USER_COMMIT;
      engine.m_versionInfoLists = {Record("KRXViewer", WAIT_FOR_UPGRADE)};
      out.result = engine.DoesUserCommitUpdaterNow(WAIT_FOR_DOWNLOAD);
      out.status = engine.m_updateStatus;
      out.nextLogin = engine.m_userCommitDownload;
    }
    out.saved = access(engine_.m_statusFilePath.c_str(), F_OK) == 0;
    EXPECT_TRUE(bundle_.WaitGone()) << answer << " " << script;
    out.received = bundle_.Received();
    return out;
  }
  // Built from host_ of the base class, which is constructed earlier.
  DialogBundle bundle_{host_};
};

}  // namespace

TEST_F(ZenoDialogProcess, ClientConsentTable) {
  struct Case {
    const char* answer;
    const char* script;
    bool result;
    int32_t status;
    // An accepted answer moves the status on and saves it. Remind later and an unknown answer
    // change nothing and write no file. A broken exchange keeps the status too, but the file is
    // written.
    bool saved, nextLogin;
    const char* logged;
  } cases[] = {
      {"user_commit_update", "", true, WAIT_FOR_DOWNLOAD, true, false, "Get commit result:user_commit_update"},
      {"user_commit_updater_next_login", "", true, WAIT_FOR_DOWNLOAD, true, true, "m_userCommitDownload=0"},
      {"user_commit_remind_later", "", false, WAIT_FOR_USER_COMMIT, false, false, "Get commit result"},
      {"user_commit_update_now", "", false, WAIT_FOR_USER_COMMIT, false, false, "unknown stage:user_commit_update_now"},
      {"user_commit_update", "answer=oversized", false, WAIT_FOR_USER_COMMIT, true, false,
       "unknown error when ask for user commit"},
      {"user_commit_update", "answer=notjson", false, WAIT_FOR_USER_COMMIT, true, false,
       "unknown error when ask for user commit"},
      {"user_commit_update", "close_after_greet", false, WAIT_FOR_USER_COMMIT, true, false,
       "unknown error when ask for user commit"},
      {"user_commit_update", "greet_stage=download", false, WAIT_FOR_USER_COMMIT, true, false,
       "First receive stage is not share memory created."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Asked got = AskClient(c.answer, c.script);
    std::string name = std::string(c.answer) + " " + c.script;
    EXPECT_EQ(got.result, c.result) << name;
    EXPECT_EQ(got.status, c.status) << name;
    EXPECT_EQ(got.saved, c.saved) << name;
    EXPECT_EQ(got.nextLogin, c.nextLogin) << name;
    EXPECT_TRUE(log.Has(c.logged)) << name << "\n" << log.All();
    std::vector<std::string> asked = {"wait_for_user_commit"};
    // A dialog with the wrong greeting is refused before the question is sent, so it has received
    // nothing.
    if (std::string(c.script).find("greet_stage") == 0) asked.clear();
    // When the dialog closes right after greeting, whether the question still reached it depends
    // on timing, so nothing is asserted about it.
    if (std::string(c.script) != "close_after_greet") {
      EXPECT_EQ(got.received, asked) << name;
    }
  }
}

TEST_F(ZenoDialogProcess, AgentConsentTable) {
  struct Case {
    const char* answer;
    // The agent's caller gets a number: 0 for now, 1 for disconnect, 2 for a particular time. 0
    // and 2 move the status on. The client's own answer is not known here and gives -2000.
    int result;
    int32_t status;
  } cases[] = {{"user_commit_update_now", 0, WAIT_FOR_DOWNLOAD},
               {"user_commit_update_disconnect", 1, WAIT_FOR_USER_COMMIT},
               {"user_commit_update_particular_time", 2, WAIT_FOR_DOWNLOAD},
               {"user_commit_update", -2000, WAIT_FOR_USER_COMMIT}};
  for (const Case& c : cases) {
    ScopedEnv a("KRX_DIALOG_ANSWER", c.answer);
    int result;
    int32_t status;
    {
      HZenoUpdate engine;
      engine.m_endpointType = ENDPOINT_AGENT;
      // Not Windows, where an agent reports through a callback and has no dialog.
      engine.m_osType = OS_UBUNTU;
      engine.m_statusFilePath = engine_.m_statusFilePath;
      engine.m_updateStatus = WAIT_FOR_USER_COMMIT;
      result = engine.GetUserCommitChoice(WAIT_FOR_DOWNLOAD);
      status = engine.m_updateStatus;
    }
    EXPECT_EQ(result, c.result) << c.answer;
    EXPECT_EQ(status, c.status) << c.answer;
    EXPECT_TRUE(bundle_.WaitGone());
  }
}

// Consent from the command line, or a task not waiting for it: no question, no dialog.
TEST_F(ZenoDialogProcess, NoQuestionWithoutNeed) {
  // Variant 0 has consent for a client, variant 1 a task that is not waiting for it, and variant 2
  // asks through the agent's method with consent given.
  for (int variant = 0; variant < 3; ++variant) {
    HZenoUpdate engine;
    engine.m_endpointType = ENDPOINT_CLIENT;
    engine.m_updateStatus = variant == 1 ? WAIT_FOR_UPGRADE : WAIT_FOR_USER_COMMIT;
    engine.m_userCommit = variant != 1;
    if (variant == 2) {
      // The same -2000 as for an unknown answer, but here the status moves on, as the check below
      // shows. The result alone does not tell the two apart.
      EXPECT_EQ(engine.GetUserCommitChoice(WAIT_FOR_DOWNLOAD), -2000);
    } else {
      EXPECT_TRUE(engine.DoesUserCommitUpdaterNow(WAIT_FOR_DOWNLOAD));
    }
    EXPECT_EQ(engine.m_updateStatus, WAIT_FOR_DOWNLOAD);
    EXPECT_FALSE(engine.m_dialogChannel.Opened());
  }
  EXPECT_TRUE(bundle_.Records().empty());
}

// A whole client run against the fake dialog: arguments, question, notices, end.
TEST_F(ZenoDialogProcess, ClientRunFromQuestionToEnd) {
  // Spaces, quotes and shell characters in the language must reach the dialog unchanged and as a
  // single argument.
  engine_.m_language = "de CH; $(touch pwned) 'x'";
  engine_.m_updateStatus = WAIT_FOR_USER_COMMIT;
  engine_.m_versionInfoLists = {Record("KRXViewer", WAIT_FOR_UPGRADE), Record("KRXAudio", ZENO_UPGRADE_SUCCESS)};
  ScopedEnv openLog("KRX_OPEN_LOG", (host_.root() + "/open.log").c_str());
  ASSERT_TRUE(engine_.DoesUserCommitUpdaterNow(WAIT_FOR_DOWNLOAD));
  engine_.SendDownloadingToDialog();
  engine_.SendUpdateStageToDialog(engine_.m_versionInfoLists[0]);
  engine_.SendReportingDataToDialog();
  // With both records successful the closing stage becomes update_success.
  engine_.m_versionInfoLists[0].status = ZENO_UPGRADE_SUCCESS;
  engine_.SendDialogEnd();
  // Sending the end message also closes the channel, which lets the dialog finish.
  EXPECT_FALSE(engine_.m_dialogChannel.Opened());
  ASSERT_TRUE(bundle_.WaitGone());
  EXPECT_EQ(bundle_.Received(),
            (std::vector<std::string>{"wait_for_user_commit", "download", "process", "report", "update_success"}));
  EXPECT_TRUE(bundle_.Ended());
  auto records = bundle_.Records();
  ASSERT_FALSE(records.empty());
  std::vector<std::string> argv = records[0]["argv"];
  // The program, the command and the language: three entries show that the spaces in the language
  // split nothing.
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_NE(argv[0].find("HUpgradeDialog.app/Contents/MacOS/HUpgradeDialog"), std::string::npos);
  EXPECT_EQ(argv[1], "ShowUpdateUI");
  EXPECT_EQ(argv[2], "language=de CH; $(touch pwned) 'x'");
  // The log separates arguments by the byte 0x1f. A hex escape in C++ swallows every hex digit
  // after it, so the character that follows each one must not be a digit or a letter from a to f.
  EXPECT_EQ(Slurp(host_.root() + "/open.log"),
            "open\x1f-n\x1f" + bundle_.bundle() + "\x1f--args\x1fShowUpdateUI\x1flanguage=de CH; $(touch pwned) 'x'\n");
  // The joined form has no quoting, so it cannot be split back into the separate arguments checked
  // above.
  EXPECT_EQ(GetArguments(engine_), "ShowUpdateUI language=de CH; $(touch pwned) 'x'");
}

// A dialog that never greets: the start fails after the thirty tries and the
// channel is closed; the next message starts the dialog again.
TEST_F(ZenoDialogProcess, SilentDialogFailsTheStart) {
  // Stays set for the whole test, so the second start fails in the same way.
  ScopedEnv s("KRX_DIALOG_SCRIPT", "close_before_greet");
  LogCapture log;
  HVellum::Value download;
  download.AddJsonValue("stage", "download");
  // No channel is open yet, so sending the notice starts the dialog itself. The thirty seconds of
  // waiting take about three here.
  EXPECT_EQ(SendUpdaterInfo(engine_.m_dialogChannel, download, engine_), -10000);
  EXPECT_TRUE(log.Has("Wait for UI Hello timeout (not commit within 1min).Close socket"));
  EXPECT_FALSE(engine_.m_dialogChannel.Opened());
  ASSERT_TRUE(bundle_.WaitGone());
  EXPECT_EQ(bundle_.Pids().size(), 1u);
  EXPECT_EQ(SendUpdaterInfo(engine_.m_dialogChannel, download, engine_), -10000);
  ASSERT_TRUE(bundle_.WaitGone());
  // One more process for the second message: each send tried the start once and did not repeat it
  // by itself.
  EXPECT_EQ(bundle_.Pids().size(), 2u);
}

TEST(ZenoDialogPaths, LinuxStartData) {
  HostDirs host;
  HZenoUpdate engine;
  engine.m_endpointType = ENDPOINT_CLIENT;
  zeno::SetInstallDirForTest(host.root() + "/tool");
  EXPECT_EQ(GetUiPath(engine), "./HUpgradeDialog");
  // The client's library path is joined from the install directory and keeps the ".." as it is,
  // while the program path above is relative and does not contain the directory.
  EXPECT_EQ(GetUiLibPath(engine), host.root() + "/tool/../lib/");
  zeno::SetInstallDirForTest("");
  engine.m_endpointType = ENDPOINT_AGENT;
  // For an agent both paths are fixed under the system root.
  EXPECT_EQ(GetUiPath(engine), host.sys() + "/usr/local/krxserver/upgrade/HostUpgradeDialog");
  EXPECT_EQ(GetUiLibPath(engine), host.sys() + "/usr/local/krxserver/upgrade/lib/");
  engine.m_identityKeyfilePath = host.root() + "/KRXServer.cfg";
  // The display is the SessionID of the VDesktop section with a colon in front, so 7 becomes ":7".
  WriteText(engine.m_identityKeyfilePath, "[VDesktop]\nSessionID=7\n");
  EXPECT_EQ(GetDisplayNumber(engine), ":7");
}
