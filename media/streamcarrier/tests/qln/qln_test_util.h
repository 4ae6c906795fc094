// Recording log output and a virtual monotonic clock for the SDK tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qlntest {

struct LogLine {
    int level;
    std::string text;
};

// Installs the recording output and the virtual clock; restores both on exit.
class Harness {
public:
    explicit Harness(bool virtualClock = true);
    ~Harness();
    static void Advance(int64_t us);
    static void SetNow(int64_t us);
    static std::vector<LogLine> Lines();
    static bool Has(const std::string& part);
    static void Clear();
};

}  // namespace qlntest
