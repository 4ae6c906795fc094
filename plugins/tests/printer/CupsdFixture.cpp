/*
 * Runs a private cupsd from a temporary folder and turns print jobs into plain files. Start builds
 * the folder, writes the backend script and the configuration, spawns the server and polls its
 * port. AddQueue and WaitForJob then go through Run, which calls the CUPS command line tools
 * against that port. A job ends in the krxfile backend, which writes the path named in the queue's
 * device URI, where WaitForFile looks for it. Start must succeed before the other steps, while the
 * destructor also cleans up after a Start that failed halfway.
 */
#include "CupsdFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; it passes the test's own environment on to cupsd.
extern char** environ;

namespace cupstest {

namespace {

bool Executable(const char* path)
{
  return access(path, X_OK) == 0;
}

// Binds with port 0, so the kernel picks an unused port, and reads the number back with
// getsockname. The socket is closed again because cupsd has to bind that port itself. The result
// is 0 when binding fails.
int FreePort()
{
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

// A completed connect is enough to show that cupsd listens; no request is sent.
bool Answers(int port)
{
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after close, because a write error may only show when the buffer is flushed. The chmod
  // sets the exact mode whatever the umask.
  return out.good() && chmod(path.c_str(), mode) == 0;
}

// The queue's file appears complete: written as NAME.part, then renamed.
const char kBackend[] =
    "#!/bin/sh\n"
    "if [ $# -eq 0 ]; then echo 'direct krxfile \"Unknown\" \"Job to file\"'; exit 0; fi\n"
    "out=\"${DEVICE_URI#krxfile:}\"\n"
    "if [ $# -ge 6 ]; then cat \"$6\" > \"$out.part\" || exit 1; else cat > \"$out.part\" || exit 1; fi\n"
    "mv \"$out.part\" \"$out\"\n";

// Makes one shell word in which nothing is expanded. A quote inside closes the word, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s)
{
  std::string q = "'";
  for (char c : s) {
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return q + "'";
}

}  // namespace

CupsdServer::~CupsdServer()
{
  // The pid is -1 when nothing was started or Start has already reaped the process; kill with -1
  // would signal every process it may reach. Waiting for the end keeps cupsd from writing into the
  // folder while it is removed.
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  if (!m_dir.empty()) {
    const std::string cmd = "rm -rf " + Quote(m_dir);
    if (system(cmd.c_str()) != 0) {
      fprintf(stderr, "could not remove %s\n", m_dir.c_str());
    }
  }
}

std::string CupsdServer::Missing()
{
  for (const char* p : {"/usr/sbin/cupsd", "/usr/sbin/lpadmin", "/usr/bin/lp", "/usr/bin/lpstat", "/usr/bin/ipptool"}) {
    if (!Executable(p)) {
      return std::string(p) + " is not installed (cups-daemon, cups-client, cups-ipp-utils)";
    }
  }
  if (!Executable("/usr/lib/cups/filter/pdftopdf") || access(kPdfPpd, R_OK) != 0) {
    return std::string(kPdfPpd) + " or its filter is not installed (cups-filters)";
  }
  return std::string();
}

bool CupsdServer::Start(std::string* error)
{
  // mkdtemp writes the final name into this array, so it cannot be a string constant.
  char tmpl[] = "/tmp/krx-cupsd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  // Set at once, so the destructor removes the folder if a later step fails.
  m_dir = tmpl;
  // Parents come before children, as "bin" before "bin/backend", because mkdir creates one level
  // at a time.
  for (const char* sub : {"etc", "spool", "tmp", "cache", "state", "log", "bin", "bin/backend", "home", "out"}) {
    mkdir((m_dir + "/" + sub).c_str(), 0755);
  }
  // cupsd writes as its own user into the job folders; the output folder is ours.
  chmod(m_dir.c_str(), 0755);
  // ServerBin points to the private bin folder, so the installed programs are linked in there. The
  // backend folder is a real one and holds only krxfile.
  for (const char* link : {"daemon", "filter", "notifier"}) {
    if (symlink((std::string("/usr/lib/cups/") + link).c_str(), (m_dir + "/bin/" + link).c_str()) != 0) {
      *error = std::string("symlink ") + link;
      return false;
    }
  }
  // CUPS runs a backend without permissions for others as root when cupsd itself is root, so it
  // can write to the output folder.
  if (!WriteFile(m_dir + "/bin/backend/krxfile", kBackend, 0700)) {
    *error = "backend not written";
    return false;
  }
  m_port = FreePort();
  std::ostringstream conf;
  // Job history is kept so that WaitForJob can still ask for the state of a finished job. The
  // policy asks for no login, which lets lpadmin run unattended.
  conf << "Listen 127.0.0.1:" << m_port << "\n"
       << "LogLevel warn\nBrowsing No\nWebInterface No\nMaxJobs 0\nPreserveJobHistory Yes\n"
       << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
       << "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
       << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
  std::string groupName = "root";
  if (geteuid() != 0) {
    const struct group* g = getgrgid(getegid());
    groupName = g != nullptr ? g->gr_name : "nogroup";
  }
  std::ostringstream files;
  files << "ServerRoot " << m_dir << "/etc\nRequestRoot " << m_dir << "/spool\nTempDir " << m_dir << "/tmp\n"
        << "CacheDir " << m_dir << "/cache\nStateDir " << m_dir << "/state\nServerBin " << m_dir << "/bin\n"
        << "ErrorLog " << m_dir << "/log/error_log\nAccessLog " << m_dir << "/log/access_log\n"
        << "PageLog " << m_dir << "/log/page_log\nPrintcap " << m_dir << "/printcap\n"
        // Run as root cupsd refuses "User root": it keeps its own user, root's group administers it.
        << "SystemGroup " << groupName << "\n";
  if (!WriteFile(m_dir + "/etc/cupsd.conf", conf.str(), 0644) ||
      !WriteFile(m_dir + "/etc/cups-files.conf", files.str(), 0644)) {
    *error = "configuration not written";
    return false;
  }
  const std::string confPath = m_dir + "/etc/cupsd.conf", filesPath = m_dir + "/etc/cups-files.conf";
  const std::string logPath = m_dir + "/log/stdout";
  std::string prog = "/usr/sbin/cupsd";
  // With -f cupsd stays in the foreground, so m_pid remains the server's own pid. In the
  // background the first process would exit and the loop below would take that for a failed start.
  std::string f = "-f", c = "-c", s = "-s";
  char* argv[] = {prog.data(), f.data(), c.data(), const_cast<char*>(confPath.c_str()), s.data(),
                  const_cast<char*>(filesPath.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: output is first opened as descriptor 1, then copied to 2, so both streams
  // land in one file.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&m_pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn, and the destructor must not signal it.
    m_pid = -1;
    *error = "cupsd could not be started";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Answers(m_port)) {
    int status = 0;
    // Notices a cupsd that quits early, for instance over its configuration, without waiting out
    // the 20 seconds. The call also reaps it, so the pid is dropped.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      *error = "cupsd ended: " + Log();
      return false;
    }
    if (std::chrono::steady_clock::now() > until) {
      *error = "cupsd does not answer: " + Log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // These replace the values for the whole process and stay set after the server is gone; with two
  // servers, the one started last counts.
  setenv("CUPS_SERVER", Server().c_str(), 1);
  setenv("HOME", (m_dir + "/home").c_str(), 1);
  return true;
}

bool CupsdServer::AddQueue(const std::string& name, const std::string& file, std::string* output,
                           const std::string& ppd)
{
  int status = -1;
  // For queue q and file /tmp/a without a PPD the command is lpadmin -p 'q' -v 'krxfile:/tmp/a' -m
  // raw -D 'q info' -E. The -E after -p enables the queue and lets it accept jobs.
  const std::string model = ppd.empty() ? std::string(" -m raw") : " -P " + Quote(ppd);
  const std::string out =
      Run("lpadmin -p " + Quote(name) + " -v " + Quote("krxfile:" + file) + model + " -D " + Quote(name + " info") + " -E",
          &status);
  if (output != nullptr) {
    *output = out;
  }
  return status == 0;
}

std::string CupsdServer::Run(const std::string& command, int* status) const
{
  // The command goes to the shell as it is, so callers quote their own arguments. The two settings
  // in front apply to its first simple command.
  const std::string full = "CUPS_SERVER=" + Server() + " HOME=" + Quote(m_dir + "/home") + " " + command + " 2>&1";
  std::string out;
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) {
    if (status) {
      *status = -1;
    }
    return out;
  }
  char buf[4096];
  size_t n;
  // Reads to the end of output before pclose, so a command that prints a lot is not left blocked
  // on a full pipe.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  // pclose returns a wait status: exit code 3 is reported as 3, an end by signal as -1.
  const int rc = pclose(p);
  if (status) {
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  return out;
}

bool CupsdServer::WaitForJob(const std::string& queue, int job, std::chrono::milliseconds timeout) const
{
  // lpstat -l names a job that did not complete in its alerts; ipptool gives the state itself.
  const std::string test = m_dir + "/job-state.test";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // ipptool reads it. ipptool fills in $uri from its command line.
  std::ofstream(test) << "{\n  OPERATION Get-Job-Attributes\n  GROUP operation-attributes-tag\n"
                         "  ATTR charset attributes-charset utf-8\n  ATTR naturalLanguage attributes-natural-language en\n"
                         "  ATTR uri printer-uri $uri\n  ATTR integer job-id " << job << "\n"
                         "  ATTR keyword requested-attributes job-state\n  STATUS successful-ok\n  DISPLAY job-state\n}\n";
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The time is checked first, so a timeout of 0 returns false without asking.
  while (std::chrono::steady_clock::now() < until) {
    const std::string out = Run("ipptool -c 'ipp://" + Server() + "/printers/" + queue + "' " + Quote(test));
    if (out.find("completed") != std::string::npos) {
      return true;
    }
    // The state processing-stopped also matches "stopped" and ends the wait; pending or processing
    // leads to another round after 50 ms.
    if (out.find("stopped") != std::string::npos || out.find("canceled") != std::string::npos ||
        out.find("aborted") != std::string::npos) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool CupsdServer::WaitForFile(const std::string& path, size_t size, std::chrono::milliseconds timeout)
{
  const auto until = std::chrono::steady_clock::now() + timeout;
  struct stat st;
  // The size must match exactly, so a longer file waits until the timeout. A file of that size
  // left by an earlier job ends the wait at once, so use a new path or remove the old file first.
  while (stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string CupsdServer::Log() const
{
  std::ifstream a(m_dir + "/log/stdout"), b(m_dir + "/log/error_log");
  std::stringstream s;
  s << a.rdbuf() << b.rdbuf();
  return s.str();
}

}  // namespace cupstest
