// The uninstaller's logic with a recording window, real files in a temporary
// root and home, and recorders for the running applications and privileged runs.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "AppDelegate.h"
#include "LaunchTestUtil.h"
#include "UninstallFakes.h"

using namespace launchtest;

namespace {

std::string Table() { return ReadFile(std::string(KRX_RESOURCES_DIR) + "/en.lproj/Localizable.strings"); }

// Gives each test its own root, home and set of recorders. Tests adjust settings, running
// applications or forced results first and then call Start, which builds the delegate on top of
// them.
class Uninstaller : public ::testing::Test {
protected:
  void SetUp() override {
    root = MakeTempDir();
    // A home whose path holds a quote and a backslash.
    home = root + "/ho'me\\x";
    MakeDirs(home);
    // Both variables are set before a delegate exists. The root is put in front of absolute paths,
    // so /Applications/Nimbrel.app is looked for inside the temporary directory and not on the
    // real machine.
    setenv("KRX_ROOT", root.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    settings = std::string(KRX_RESOURCES_DIR) + "/Settings.plist";
  }
  void TearDown() override {
    delegate.reset();
    RemoveTree(root);
  }

  // Can be called again within a test: the new table and delegate replace the old ones, and a
  // changed settings path takes effect.
  AppDelegate& Start(const std::string& table = Table()) {
    strings = std::make_unique<uninstall::TableStrings>(table);
    delegate = std::make_unique<AppDelegate>(
        AppDelegate::Services{&ui, &apps, &files, &runner, strings.get(), &log, settings});
    delegate->applicationDidFinishLaunching();
    return *delegate;
  }
  // Every path of the removal, as it lies on this machine.
  std::vector<std::string> Installed() {
    // The order is that of the removal, and tests pick entries by index: 3 is the Tallisk log
    // folder, 5 the Nimbrel log folder and 6 the last path.
    std::vector<std::string> paths = {root + "/Applications/Nimbrel.app", root + "/Applications/Cirrolet.app",
                                      home + "/Library/Application Support/Tallisk", home + "/Library/Logs/Tallisk",
                                      home + "/Library/Application Support/Nimbrel", home + "/Library/Logs/Nimbrel",
                                      home + "/.local/share/data/Orvane/Nimbrel"};
    for (const auto& p : paths) {
      // A nested file makes each path a non-empty tree, so deleting it has to work recursively.
      MakeDirs(p + "/sub");
      WriteFile(p + "/sub/file", "x");
    }
    return paths;
  }
  void RunRemoval() {
    delegate->uninstall();
    // The removal has to be over before the queue is emptied; draining earlier could miss the
    // closing changes to the window.
    delegate->WaitForRemoval();
    ui.Drain();
  }
  bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

  std::string root, home, settings;
  RecordingUi ui;
  FakeApps apps;
  ScriptedFiles files;
  RecordingRunner runner;
  RecordingLog log;
  std::unique_ptr<uninstall::TableStrings> strings;
  // Declared after the services it points to, so it is destroyed before them.
  std::unique_ptr<AppDelegate> delegate;
};

TEST_F(Uninstaller, LaunchFillsTheWindowFromSettingsAndStrings) {
  Start();
  EXPECT_EQ(delegate->AppName(), "Nimbrel");
  EXPECT_EQ(ui.texts["window"], "Uninstall Nimbrel");
  EXPECT_EQ(ui.texts["cancel"], "Cancel");
  EXPECT_EQ(ui.texts["uninstall"], "Uninstall");
  EXPECT_FALSE(ui.progressVisible);
  EXPECT_TRUE(ui.cancelDefault);
  EXPECT_EQ(log.lines.at(0), "appname is Nimbrel");
  // Paths gives the location without the test root; the root appears in the paths that are
  // actually removed.
  EXPECT_EQ(delegate->Paths().front(), "/Applications/Nimbrel.app");
  EXPECT_EQ(delegate->Paths().size(), 7u);
}

TEST_F(Uninstaller, MissingSettingsAndMissingKeys) {
  settings = root + "/none.plist";
  // Holds a name and nothing else, so the path expected at the end must come from the string table
  // with this name filled in.
  WriteFile(root + "/named.plist",
            "<plist><dict><key>app_info</key><dict><key>app_name</key><string>Tallisk</string></dict></dict></plist>");
  Start("\"app_cancel_btn\" = \"Abbrechen\";");
  EXPECT_EQ(delegate->AppName(), "Nimbrel");
  EXPECT_EQ(ui.texts["cancel"], "Abbrechen");
  EXPECT_EQ(ui.texts["uninstall"], "app_uninstall_btn");  // the key itself
  // The short table has no such entry either, so the key stands in for the path, as it does for
  // the button title.
  EXPECT_EQ(delegate->Paths().front(), "app_path");
  settings = root + "/named.plist";
  Start();
  EXPECT_EQ(delegate->AppName(), "Tallisk");
  EXPECT_EQ(delegate->Paths().front(), "/Applications/Tallisk.app");
}

TEST_F(Uninstaller, NothingRunningRemovesEveryPathInOrderWithoutAsking) {
  auto paths = Installed();
  WriteFile(home + "/Library/Logs/Tallisk.txt", "a plain file");
  Start();
  RunRemoval();
  EXPECT_EQ(ui.confirms, 0);
  // Comparing whole vectors checks the order and rules out extra removals as well as missing ones.
  EXPECT_EQ(files.removed, paths);
  for (const auto& p : paths) EXPECT_FALSE(Exists(p)) << p;
  EXPECT_EQ(ui.texts["contents"], "Nimbrel has been removed.");
  EXPECT_EQ(ui.texts["cancel"], "Quit");
  EXPECT_TRUE(ui.cancelEnabled);
  EXPECT_FALSE(ui.uninstallVisible);
  EXPECT_FALSE(ui.progressVisible);
}

TEST_F(Uninstaller, RunningClientAndBrowserAreEndedOnlyAfterConfirmation) {
  auto paths = Installed();
  // The comparison respects case: 101 and 103 match, while the lower-case nimbrel and bash are
  // left alone.
  apps.running = {{101, "Nimbrel"}, {102, "bash"}, {103, "Safari"}, {104, "nimbrel"}};
  Start();
  ui.confirmAnswer = false;
  // Called directly, since a refused confirmation starts no removal to wait for.
  delegate->uninstall();
  EXPECT_EQ(ui.confirms, 1);
  EXPECT_EQ(ui.confirmInfo, "These applications will be closed without saving:  Nimbrel  Safari");
  EXPECT_TRUE(apps.terminated.empty());
  EXPECT_TRUE(ui.cancelEnabled);
  EXPECT_TRUE(ui.uninstallEnabled);
  EXPECT_FALSE(ui.progressVisible);
  EXPECT_TRUE(Exists(paths[0]));

  ui.confirmAnswer = true;
  // The refusal left the delegate usable, so the same object asks again and goes through with it.
  RunRemoval();
  EXPECT_EQ(apps.terminated, (std::vector<pid_t>{101, 103}));
  EXPECT_FALSE(Exists(paths[0]));
}

TEST_F(Uninstaller, StopsAtTheFirstFailure) {
  auto paths = Installed();
  // With index 3 failing, paths 0 to 2 are already gone and 3 to 6 must remain.
  files.forced[paths[3]] = uninstall::FileOps::Failed;
  Start();
  RunRemoval();
  EXPECT_FALSE(Exists(paths[2]));
  for (size_t i = 3; i < paths.size(); i++) EXPECT_TRUE(Exists(paths[i])) << paths[i];
  ASSERT_EQ(ui.errors.size(), 1u);
  EXPECT_NE(ui.errors[0].find(paths[3]), std::string::npos);
  EXPECT_EQ(ui.texts["contents"], "The uninstallation did not complete. Some files could not be removed.");
  EXPECT_EQ(ui.texts["cancel"], "Quit");
}

TEST_F(Uninstaller, PermissionErrorIsRetriedWithPrivilegesOnTheExactPath) {
  auto paths = Installed();
  files.forced[paths[5]] = uninstall::FileOps::NoPermission;
  Start();
  RunRemoval();
  ASSERT_EQ(runner.runs.size(), 1u);
  // The path is an argument of its own and passes through no shell, so the quote and backslash in
  // the home directory arrive unchanged.
  EXPECT_EQ(runner.runs[0], (std::vector<std::string>{"/bin/rm", "-R", "-f", paths[5]}));
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "info:uninstall success!"), log.lines.end());
  // Path 6 follows the privileged one, so its absence shows that the removal went on after the
  // runner reported success.
  EXPECT_FALSE(Exists(paths[6]));
  EXPECT_EQ(ui.texts["contents"], "Nimbrel has been removed.");
}

TEST_F(Uninstaller, RefusedAuthenticationLeavesTheLaterPaths) {
  auto paths = Installed();
  files.forced[paths[5]] = uninstall::FileOps::NoPermission;
  runner.succeed = false;
  Start();
  RunRemoval();
  EXPECT_TRUE(Exists(paths[6]));
  // The last line joins the failing path with the runner's own error text.
  EXPECT_EQ(log.lines.back(), "info:uninstall failure!file path is:" + paths[5] + ", error = Not authorized");
  EXPECT_EQ(ui.texts["contents"], "The uninstallation did not complete. Some files could not be removed.");
}

TEST(UninstallerApps, FindsAndForceEndsAProcessByItsExecutableName) {
  std::string dir = MakeTempDir();
  // The process number keeps the name apart from other programs on the machine, and the copied
  // sleep program then runs under it.
  std::string name = "krxapp" + std::to_string(getpid());
  std::string exe = dir + "/" + name;
  ASSERT_EQ(std::system(("cp /bin/sleep '" + exe + "'").c_str()), 0);
  pid_t child = fork();
  if (child == 0) {
    execl(exe.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
    // If execl fails, the child must leave at once, without running the exit handlers it inherited
    // from the test program.
    _exit(127);
  }
  uninstall::ProcRunningApps apps;
  uninstall::RunningApp found;
  // Until execl has taken effect the child still runs the test program's image, so the list is
  // read again up to 200 times, 10 ms apart, about two seconds in all.
  for (int i = 0; i < 200 && found.pid == 0; i++) {
    for (const auto& a : apps.List())
      if (a.executableName == name) found = a;
    if (found.pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(found.pid, child);
  apps.ForceTerminate(found);
  int status = 0;
  // Waits for the child to end and reaps it; the status then tells a kill from the normal end of
  // the sleep after 30 seconds.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  RemoveTree(dir);
}

}  // namespace
