// The block registry is shared by every memory object of the process: two
// threads allocating, looking up and deleting through two objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KRXPluginBase.h"

namespace {

// Hands out fake addresses from its own range, without touching memory.
class CountingMem : public KRXHwMemOps {
public:
  explicit CountingMem(uint64_t base) : m_next(base) {}
  int HwMemNewPirvate(_HwMemInfo* info, unsigned size, unsigned, const char*, const char*) override {
    info->address = m_next;
    info->size = size;
    m_next += 64;
    ++m_live;
    return 0;
  }
  int HwMemDeletePirvate(const _HwMemInfo&) override {
    --m_live;
    return 0;
  }
  int m_live = 0;

private:
  uint64_t m_next;
};

TEST(HwMemRegistry, TwoThreadsTwoObjects) {
  CountingMem a(0x100000), b(0x900000);
  std::atomic<int> failures{0};
  auto work = [&failures](CountingMem* mem) {
    std::vector<KRXPluginBase::_HwMemInfo> held;
    for (int round = 0; round < 200; ++round) {
      KRXPluginBase::_HwMemInfo info{};
      if (mem->HwMemNew(&info, 4096, 0, __FILE__, "work") != 0) ++failures;
      held.push_back(info);
      KRXPluginBase::_HwMemInfo found{};
      if (mem->HwMemGetMemInfo(&found, reinterpret_cast<const void*>(info.address)) != 0 ||
          found.size != 4096)
        ++failures;
      if (held.size() > 8) {
        mem->HwMemDelete(held.front());
        held.erase(held.begin());
      }
    }
    for (const auto& info : held) mem->HwMemDelete(info);
  };
  std::thread t1(work, &a), t2(work, &b);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(a.m_live, 0);
  EXPECT_EQ(b.m_live, 0);
  KRXPluginBase::_HwMemInfo gone{};
  EXPECT_EQ(a.HwMemGetMemInfo(&gone, reinterpret_cast<const void*>(uint64_t(0x100000))), -1);
}

}  // namespace
