// Helpers for the file-sharing tests: the desktop's side of the unit format,
// a recorder of what this side writes, and a temporary HOME.
#ifndef FS_TEST_UTIL_H
#define FS_TEST_UTIL_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fstest {

using Bytes = std::vector<uint8_t>;

// Lays out a six-byte header of three 16-bit values in the machine's byte order (type, id, body
// length), then the body. Unit(0, 0, {1}) is 7 bytes long, with 1 in the length field. The length
// field holds at most 65535, so bodies have to stay within that.
inline Bytes Unit(uint16_t type, uint16_t id, const Bytes& body)
{
  Bytes out(6 + body.size());
  const uint16_t head[3] = {type, id, static_cast<uint16_t>(body.size())};
  std::memcpy(out.data(), head, 6);
  // An empty body gives a unit of the header alone; there is then nothing to copy.
  if (!body.empty()) {
    std::memcpy(out.data() + 6, body.data(), body.size());
  }
  return out;
}

// Copies the value in the machine's byte order, the same order Written::Value reads back.
inline Bytes U32(uint32_t v)
{
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// A create unit: the size, then the desktop path with its NUL.
inline Bytes Create(uint16_t id, uint32_t size, const std::string& path)
{
  Bytes body = U32(size);
  body.insert(body.end(), path.begin(), path.end());
  body.push_back(0);
  return Unit(5, id, body);
}

inline Bytes Data(uint16_t id, const Bytes& bytes)
{
  return Unit(7, id, bytes);
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A unit as this side wrote it.
struct Written {
  uint16_t type = 0;
  uint16_t id = 0;
  // The length as the header states it; ParseWritten does not compare it with the body's real
  // size.
  uint16_t length = 0;
  Bytes body;
  size_t blockSize = 0;  // the whole block handed to the send function

  // A body shorter than four bytes gives 0, which looks the same as a written value of 0; check
  // the body's size where that matters.
  uint32_t Value() const
  {
    uint32_t v = 0;
    if (body.size() >= 4) {
      std::memcpy(&v, body.data(), 4);
    }
    return v;
  }
  // A start at or past the end gives an empty string, so the iterator never runs beyond the body.
  std::string Text(size_t from = 0) const
  {
    return from < body.size() ? std::string(body.begin() + static_cast<long>(from), body.end()) : std::string();
  }
};

// The body is everything after the six header bytes, whatever length the header claims. A block
// under six bytes keeps type and id at 0 and shows only in blockSize.
inline Written ParseWritten(const uint8_t* data, size_t size)
{
  Written w;
  w.blockSize = size;
  if (size >= 6) {
    uint16_t head[3];
    std::memcpy(head, data, 6);
    w.type = head[0];
    w.id = head[1];
    w.length = head[2];
    w.body.assign(data + 6, data + size);
  }
  return w;
}

// Collects every block the protocol side writes, each as one unit.
class Recorder {
public:
  std::function<bool(const uint8_t*, uint32_t)> SendFunction()
  {
    // The function holds a pointer to this recorder, so the recorder must outlive whoever was
    // given it. A block is recorded before the answer is returned, so refused blocks are counted
    // as well.
    return [this](const uint8_t* data, uint32_t length) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_units.push_back(ParseWritten(data, length));
      m_cv.notify_all();
      return m_accept;
    };
  }
  void SetAccept(bool accept)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accept = accept;
  }
  std::vector<Written> Units() const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_units;
  }
  void Clear()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_units.clear();
  }
  // Waits until a unit of the type has been written count times.
  bool WaitFor(uint16_t type, size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10))
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before the first wait, so units recorded earlier count too; false
    // means the timeout passed first.
    return m_cv.wait_for(lock, timeout, [&] { return CountLocked(type) >= count; });
  }
  size_t Count(uint16_t type) const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(type);
  }

private:
  // Expects the caller to hold m_mutex. It takes no lock itself because the mutex is not recursive
  // and WaitFor calls it with the lock held.
  size_t CountLocked(uint16_t type) const
  {
    size_t n = 0;
    for (const Written& w : m_units) {
      n += w.type == type ? 1 : 0;
    }
    return n;
  }
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Written> m_units;
  bool m_accept = true;
};

// A temporary folder made HOME for the test's lifetime.
class TempHome {
public:
  TempHome()
  {
    std::string t = (std::filesystem::temp_directory_path() / "fshomeXXXXXX").string();
    // mkdtemp replaces the six X characters in place, so t holds the real path afterwards.
    if (mkdtemp(t.data()) != nullptr) {
      m_dir = t;
    }
    const char* old = getenv("HOME");
    // Whether HOME existed is kept apart from its value, so that the destructor can tell an unset
    // HOME from an empty one.
    m_hadHome = old != nullptr;
    if (old) {
      m_oldHome = old;
    }
    setenv("HOME", m_dir.c_str(), 1);
  }
  ~TempHome()
  {
    if (m_hadHome) {
      setenv("HOME", m_oldHome.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, which matters inside
    // a destructor.
    std::filesystem::remove_all(m_dir, ec);
  }
  const std::string& Dir() const { return m_dir; }
  std::string Downloads() const { return m_dir + "/Downloads"; }
  // Names in the download folder, sorted.
  std::vector<std::string> Files() const
  {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a download folder that does not exist gives an empty list instead of an
    // exception.
    for (auto& e : std::filesystem::directory_iterator(Downloads(), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

private:
  std::string m_dir;
  std::string m_oldHome;
  bool m_hadHome = false;
};

// A file that cannot be opened gives the same empty result as an empty file.
inline Bytes ReadFile(const std::string& path)
{
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return out;
  }
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    out.insert(out.end(), buf, buf + n);
  }
  fclose(f);
  return out;
}

// A linear congruential generator, so equal n and seed give equal bytes. Seed 1 steps to
// 0x41C67EA6, and bits 16 to 23 make the first byte 0xC6. The lowest bits are left out because
// they repeat after very short periods.
inline Bytes Pattern(size_t n, uint32_t seed = 1)
{
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(seed >> 16);
  }
  return b;
}

}  // namespace fstest

#endif
