/*
 * Replaces the services handed to the uninstaller with doubles that note their calls in public
 * fields, while other fields set by the test decide the answers. Work meant for the main thread is
 * queued when it arrives and runs when the test calls Drain, so a test chooses the moment its
 * effects appear. One mutex guards the queue and the error list; the remaining fields are written
 * without it.
 */
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "UninstallServices.h"

struct RecordingUi : uninstall::Ui {
  std::map<std::string, std::string> texts;
  bool cancelEnabled = true, uninstallEnabled = true, uninstallVisible = true;
  bool progressVisible = false, progressAnimating = false, cancelDefault = false;
  bool confirmAnswer = true;
  int confirms = 0;
  std::string confirmInfo;
  std::vector<std::string> errors;
  bool quit = false, hidden = false;
  std::mutex mu;
  std::deque<std::function<void()>> mainQueue;

  void SetWindowTitle(const std::string& t) override { texts["window"] = t; }
  void SetTitleText(const std::string& t) override { texts["title"] = t; }
  void SetContentsText(const std::string& t) override { texts["contents"] = t; }
  void SetCancelTitle(const std::string& t) override { texts["cancel"] = t; }
  void SetUninstallTitle(const std::string& t) override { texts["uninstall"] = t; }
  void SetCancelEnabled(bool on) override { cancelEnabled = on; }
  void SetUninstallEnabled(bool on) override { uninstallEnabled = on; }
  void SetUninstallVisible(bool on) override { uninstallVisible = on; }
  void SetProgress(bool v, bool a) override { progressVisible = v; progressAnimating = a; }
  void MakeCancelDefault() override { cancelDefault = true; }
  // Only the informative text is kept for checking; the other three strings are dropped.
  bool Confirm(const std::string&, const std::string& info, const std::string&, const std::string&) override {
    confirms++;
    confirmInfo = info;
    return confirmAnswer;
  }
  void PresentError(const std::string& t) override {
    std::lock_guard<std::mutex> l(mu);
    errors.push_back(t);
  }
  void RunOnMainThread(std::function<void()> w) override {
    std::lock_guard<std::mutex> l(mu);
    mainQueue.push_back(std::move(w));
  }
  void HideWindow() override { hidden = true; }
  void Quit() override { quit = true; }
  // The queue is swapped out under the lock and run after its release, because a work item that
  // calls RunOnMainThread would otherwise lock the same mutex twice. Items queued that way wait
  // for the next Drain.
  void Drain() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard<std::mutex> l(mu);
      q.swap(mainQueue);
    }
    for (auto& w : q) w();
  }
};

struct FakeApps : uninstall::RunningApps {
  std::vector<uninstall::RunningApp> running;
  std::vector<pid_t> terminated;
  std::vector<uninstall::RunningApp> List() override { return running; }
  // No signal is sent, so tests can use made-up process numbers.
  void ForceTerminate(const uninstall::RunningApp& a) override { terminated.push_back(a.pid); }
};

// Real removal, except for paths the test marks.
struct ScriptedFiles : uninstall::LocalFileOps {
  // Looked up by the exact path text. A forced path is left on disk and is not entered in removed.
  std::map<std::string, Result> forced;
  std::vector<std::string> removed;
  Result RemoveTree(const std::string& path, std::string* error) override {
    auto it = forced.find(path);
    if (it != forced.end()) {
      *error = it->second == NoPermission ? "Permission denied" : "Input/output error";
      return it->second;
    }
    // Noted before the real removal, so a path is listed even if that removal then fails.
    removed.push_back(path);
    return LocalFileOps::RemoveTree(path, error);
  }
};

struct RecordingRunner : uninstall::PrivilegedRunner {
  bool succeed = true;
  std::vector<std::vector<std::string>> runs;
  bool Run(const std::vector<std::string>& argv, std::string* error) override {
    // The command is noted but not executed: even after a reported success its target is still on
    // disk.
    runs.push_back(argv);
    if (!succeed) *error = "Not authorized";
    return succeed;
  }
};

struct RecordingLog : uninstall::SysLog {
  std::vector<std::string> lines;
  void Write(const std::string& l) override { lines.push_back(l); }
};
