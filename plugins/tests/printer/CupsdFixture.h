// A private cupsd for tests and benchmarks: everything in a temporary folder,
// listening on a free loopback port, with a backend of ours that copies each
// job into the file its queue's device URI names.
#ifndef CUPSD_FIXTURE_H
#define CUPSD_FIXTURE_H

#include <sys/types.h>

#include <chrono>
#include <string>

namespace cupstest {

// The driver of a PDF printer, from cups-filters.
constexpr const char kPdfPpd[] = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

class CupsdServer {
public:
  CupsdServer() = default;
  ~CupsdServer();
  CupsdServer(const CupsdServer&) = delete;
  CupsdServer& operator=(const CupsdServer&) = delete;

  // Why cupsd cannot run here (empty when it can).
  static std::string Missing();
  // Writes the configuration, starts cupsd and waits until it answers; also
  // sets CUPS_SERVER and HOME of this process for the CUPS calls it makes.
  bool Start(std::string* error);
  // A raw queue whose jobs land in file; with a PPD, a driver queue whose
  // jobs pass through the PPD's filters first.
  bool AddQueue(const std::string& name, const std::string& file, std::string* output = nullptr,
                const std::string& ppd = std::string());
  // Waits until the queue's job has completed; false when it stopped,
  // was canceled or aborted, or the time ran out.
  bool WaitForJob(const std::string& queue, int job, std::chrono::milliseconds timeout) const;

  // Runs a shell command with this server's CUPS_SERVER and HOME; its output
  // (stdout and stderr) and exit status.
  std::string Run(const std::string& command, int* status = nullptr) const;
  // Waits until the backend has renamed a complete job file into place.
  static bool WaitForFile(const std::string& path, size_t size, std::chrono::milliseconds timeout);

  const std::string& Dir() const { return m_dir; }
  int Port() const { return m_port; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }
  std::string Log() const;

private:
  std::string m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace cupstest

#endif
