// Helpers of the printer device tests: job descriptions as the desktop sends
// them, the outside judges (iconv, ip), and the device's log lines.
#ifndef PRINTER_TEST_UTIL_H
#define PRINTER_TEST_UTIL_H

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HJournal.h"
#include "HPrintRelayDevice.h"

namespace printertest {

using Bytes = std::vector<uint8_t>;

// Returns what the command writes to standard output. The string goes through a shell, so callers
// quote paths themselves. The exit status is dropped: a command that prints nothing gives an empty
// string.
inline std::string RunCommand(const std::string& cmd)
{
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    // Appending by length keeps NUL bytes, which UTF-16LE text is full of.
    out.append(buf, n);
  }
  pclose(p);
  return out;
}

// The text in UTF-16LE as iconv(1) converts it.
inline Bytes IconvUtf16(const std::string& text)
{
  // Empty text converts to no bytes, so no process is started for it.
  if (text.empty()) {
    return {};
  }
  char path[] = "/tmp/printer-iconv-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return {};
  }
  close(fd);
  const std::string out = RunCommand(std::string("iconv -f UTF-8 -t UTF-16LE '") + path + "'");
  unlink(path);
  // No terminator is added: "P1" becomes the four bytes 50 00 31 00.
  return Bytes(out.begin(), out.end());
}

// A job description: document name bytes, then the printer name (raw bytes).
inline Bytes JobInfoRaw(const std::string& document, const Bytes& printer)
{
  // The head is 16 bytes. Offset 4 holds where the printer name starts and offset 8 where it ends,
  // both counted from the end of the head. With "report.pdf" and a printer name of 4 bytes they
  // are 10 and 14.
  Bytes job(16, 0);
  const int32_t start = static_cast<int32_t>(document.size());
  const int32_t end = start + static_cast<int32_t>(printer.size());
  std::memcpy(job.data() + 4, &start, 4);
  std::memcpy(job.data() + 8, &end, 4);
  job.insert(job.end(), document.begin(), document.end());
  job.insert(job.end(), printer.begin(), printer.end());
  return job;
}

inline Bytes JobInfo(const std::string& document, const std::string& printerUtf8)
{
  return JobInfoRaw(document, IconvUtf16(printerUtf8));
}

// A view into the vector, not a copy: it holds only while the vector lives and keeps its storage.
inline const PrinterJobInfo* Job(const Bytes& job)
{
  return reinterpret_cast<const PrinterJobInfo*>(job.data());
}

// The device's log lines while it lives.
class LogCapture {
public:
  LogCapture()
  {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      if (r.moduleTag == " [HPrintRelayDevice] ") {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(r.text);
      }
    });
  }
  // The sink's lambda holds this, so it has to be taken out before m_lines goes away.
  ~LogCapture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  // True when the text occurs inside a single captured line; a match never spans two lines.
  bool Has(const std::string& text)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& l : m_lines) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

struct Adapter {
  std::string ipv4, second, mac, netmask, broadcast;
};

// The IPv4 adapters `ip -j address` lists, loopback left out.
inline std::vector<Adapter> SystemAdapters()
{
  std::vector<Adapter> out;
  const auto all = nlohmann::json::parse(RunCommand("ip -j address"));
  for (const auto& link : all) {
    const std::string mac = link.value("address", "");
    // Six hex pairs and five colons make 17 characters; an address of another length counts as no
    // MAC.
    const bool hasMac = link.value("link_type", "") != "none" && mac.size() == 17;
    std::string v6global, v6link;
    // The IPv6 addresses are gathered in a pass of their own, so each IPv4 entry gets them
    // whatever the order of the list.
    for (const auto& a : link.value("addr_info", nlohmann::json::array())) {
      if (a.value("family", "") == "inet6") {
        // A scope other than global lands in v6link, and the first address of each kind wins.
        std::string& slot = a.value("scope", "") == "global" ? v6global : v6link;
        if (slot.empty()) {
          slot = a.value("local", "");
        }
      }
    }
    for (const auto& a : link.value("addr_info", nlohmann::json::array())) {
      if (a.value("family", "") != "inet" || a.value("local", "") == "127.0.0.1") {
        continue;
      }
      Adapter ad;
      ad.ipv4 = a.value("local", "");
      const int prefix = a.value("prefixlen", 0);
      // Shifting a 32-bit value by 32 is undefined, hence the case for prefix 0. A prefix of 20
      // gives 0xFFFFF000, printed as 255.255.240.0.
      const uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
      char text[32];
      snprintf(text, sizeof text, "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 255, (mask >> 8) & 255, mask & 255);
      ad.netmask = text;
      ad.broadcast = a.contains("broadcast") ? a.value("broadcast", "") : a.value("address", "");
      ad.mac = hasMac ? mac : "";
      ad.second = hasMac ? (!v6global.empty() ? v6global : v6link) : "";
      out.push_back(ad);
    }
  }
  return out;
}

}  // namespace printertest

#endif
