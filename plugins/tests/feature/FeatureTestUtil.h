// Helpers of the feature plug-in tests: messages in buffers of the test's own,
// the log lines a capture sink sees, and what a library exports.
#ifndef FEATURE_TEST_UTIL_H
#define FEATURE_TEST_UTIL_H

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "HJournal.h"
#include "HModBus.h"

namespace featuretest {

using Bytes = std::vector<uint8_t>;

// A message whose body the test fills; a zero byte follows the body.
struct Arrival {
  explicit Arrival(int32_t type, const Bytes& body = {}, uint32_t srcModule = 0, uint32_t dstModule = 0)
      : storage((HMESSAGE_HEADER_SIZE + body.size() + 8) / 8 + 1)
  {
    HMessage* m = Msg();
    m->srcEndpoint = 3;
    m->srcModule = srcModule;
    m->dstEndpoint = 4;
    m->dstModule = dstModule;
    m->type = type;
    m->length = static_cast<uint32_t>(body.size());
    if (!body.empty()) {
      std::memcpy(m->data, body.data(), body.size());
    }
  }
  HMessage* Msg() { return reinterpret_cast<HMessage*>(storage.data()); }
  std::vector<uint64_t> storage;
};

inline Bytes Pattern(size_t n, uint8_t seed = 1)
{
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  }
  return b;
}

// Log lines (and metrics lines) under one module tag while it lives.
class LogCapture {
public:
  explicit LogCapture(std::string tag = "") : m_tag(std::move(tag))
  {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (r.isMetrics) {
        m_metrics.push_back(r.text);
      } else if (m_tag.empty() || r.moduleTag == m_tag) {
        m_lines.push_back(r.text);
      }
    });
  }
  ~LogCapture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  std::vector<std::string> Lines()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  std::vector<std::string> Metrics()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_metrics;
  }
  bool Has(const std::string& text)
  {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  void Clear()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
    m_metrics.clear();
  }

private:
  std::string m_tag;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  std::vector<std::string> m_metrics;
};

inline std::string RealPath(const std::string& path)
{
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The names a library defines in its dynamic symbol table.
inline std::set<std::string> DefinedDynamicNames(const std::string& library)
{
  std::set<std::string> names;
  FILE* p = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
  if (p == nullptr) {
    return names;
  }
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
      s.pop_back();
    }
    const size_t sp = s.rfind(' ');
    if (sp != std::string::npos) {
      names.insert(s.substr(sp + 1));
    }
  }
  pclose(p);
  return names;
}

// The file that defines name as dlsym finds it through handle.
inline std::string DefinedIn(void* handle, const std::string& name)
{
  void* sym = dlsym(handle, name.c_str());
  Dl_info info;
  if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fname == nullptr) {
    return "(missing)";
  }
  return RealPath(info.dli_fname);
}

}  // namespace featuretest

#endif
