/*
 * Runs the launcher once for the link in the first argument: it opens a log file of its own,
 * starts the client, pauses and ends. Without an argument it returns before any log is opened.
 */
#include <QCoreApplication>
#include <QDateTime>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "HJournal.h"
#include "ShellApp.h"

// The pause before the program exits; the tests' own build of it pauses less.
#ifndef KRX_CLIENT_EXIT_PAUSE_MS
#define KRX_CLIENT_EXIT_PAUSE_MS 3000
#endif

int main(int argc, char* argv[]) {
  if (argc < 2) return 0;
  const char* home = getenv("HOME");
  std::string dir = std::string(home ? home : "") + "/Library/Logs/Nimbrel/clientlog/";
  std::string file = "krxhelper-" + std::to_string(getpid()) + "-" +
                     QDateTime::currentDateTime().toString("yyyyMMddHHmmss").toStdString() + ".log";
  if (!HJournal::GetInstance()->StartSystem(file.c_str(), dir.c_str(), 3, 2, HLOG_INFO, 2048, false)) {
    // A log that cannot be opened does not keep the client from starting.
    printf("Log init failed, (%s) (%s)\n", file.c_str(), dir.c_str());
  }
  QCoreApplication app(argc, argv);
  HJLOG(HLOG_INFO, "Arguments size: %d", argc);
  {
    // The enclosing block destroys shell before the log system is stopped.
    ShellApp shell(QString::fromUtf8(argv[1]));
    shell.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(KRX_CLIENT_EXIT_PAUSE_MS));
    HJLOG(HLOG_INFO, "Program exit.");
  }
  HJournal::GetInstance()->StopSystem();
  return 0;
}
