// Version negotiation, screen width adjustment, accelerator defaults and the
// display plug-in.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HJournal.h"
#include "HScreenClient.h"
#include "HWddmExtendPixels.h"
#include "KRXPluginBase.h"
#include "PluginFrameFixture.h"
#include "VersionCompatibility.h"

// POSIX leaves it to the program to declare this variable; the viewer test below reads it.
extern char** environ;

// Needed for comparing vectors of screens. It stands outside the unnamed namespace because
// std::vector finds it by the namespace of HScreenInfo and would not look in there.
static bool operator==(const HScreenInfo& a, const HScreenInfo& b) {
  return a.index == b.index && a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

namespace {

// Collects journal records while it lives. The sink holds a pointer to this object, so the
// destructor must unhook it, and the mutex guards against records arriving from other threads.
struct Capture {
  std::mutex mu;
  std::vector<HJournalRecord> records;
  Capture() {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(mu);
      records.push_back(r);
    });
  }
  ~Capture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  // Hands over what has been collected so far and leaves the list empty for later records.
  std::vector<HJournalRecord> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(records);
  }
};

// ---------------------------------------------------------------------------
// Version table

// server version -> client versions, in list order
std::map<VersionNo, std::list<VersionNo>> ExpectedTable() {
  auto range = [](VersionNo a, VersionNo b) {
    std::list<VersionNo> l;
    for (VersionNo v = a; v <= b; ++v) l.push_back(v);
    return l;
  };
  // There is no row for 14, and row 18 stops at 13. Version 17 therefore appears in no row at all,
  // while 14 is still found in row 17.
  std::map<VersionNo, std::list<VersionNo>> t = {
      {3, {1, 2}},          {4, range(1, 3)},   {5, range(1, 4)},   {6, {5}},           {7, {5, 6}},
      {8, range(1, 7)},     {9, range(1, 8)},   {10, range(1, 9)},  {11, range(1, 10)}, {12, range(1, 11)},
      {13, range(1, 12)},   {15, range(1, 14)}, {16, range(1, 15)}, {17, range(1, 16)}, {18, range(1, 13)}};
  // Row 13 also accepts the newer client 14, after 1 to 12. The order matters because lists
  // compare element by element.
  t[13].push_back(14);
  return t;
}

// The rule worked out on the data: 18 and above give 18; else the first row
// from the top that lists the version.
VersionNo ExpectedNegotiation(const std::map<VersionNo, std::list<VersionNo>>& t, VersionNo v) {
  // The result is 18, the client's own version or 0 for no match; which row matched does not show
  // in it.
  if (v >= 18) return 18;
  for (auto row = t.rbegin(); row != t.rend(); ++row)
    for (VersionNo c : row->second)
      if (c == v) return c;
  return 0;
}

// The state is static and shared by the whole process, so the first loop relies on nothing having
// filled the table before this test. With an empty table, versions below 18 all negotiate to 0.
TEST(VersionCompatibility, EveryVersionBeforeAndAfterTheTable) {
  Capture cap;
  const std::map<VersionNo, std::list<VersionNo>> empty;
  for (VersionNo v = -1; v <= 30; ++v) {
    VersionCompatibility::setClientVersionNo(v);
    EXPECT_EQ(VersionCompatibility::m_client_version_no, v);
    EXPECT_EQ(VersionCompatibility::m_compat_version_no, ExpectedNegotiation(empty, v)) << "before, client " << v;
  }
  VersionCompatibility::initCompatTable();
  const auto table = ExpectedTable();
  EXPECT_EQ(VersionCompatibility::m_compat_table, table);
  size_t entries = 0;
  for (const auto& row : table) entries += row.second.size();
  // The row sizes from 3 to 18 are 2, 3, 4, 1, 2, 7, 8, 9, 10, 11, 13, 14, 15, 16 and 13, together
  // 128. The sum guards against a slip in the helper that builds the expected table.
  EXPECT_EQ(entries, 128u);
  for (VersionNo v = -1; v <= 30; ++v) {
    VersionCompatibility::setClientVersionNo(v);
    EXPECT_EQ(VersionCompatibility::m_compat_version_no, ExpectedNegotiation(table, v)) << "after, client " << v;
  }
  // Spot values of the rule, independent of the helper above.
  const std::vector<std::pair<VersionNo, VersionNo>> spots = {{12, 12}, {14, 14}, {17, 0}, {25, 18}, {0, 0}};
  for (auto [client, negotiated] : spots) {
    VersionCompatibility::setClientVersionNo(client);
    EXPECT_EQ(VersionCompatibility::m_compat_version_no, negotiated) << client;
  }
  // Setting the member directly, without the setter, lets the test see the return value: false for
  // 17, which no row lists, and true for 14.
  VersionCompatibility::m_client_version_no = 17;
  EXPECT_FALSE(VersionCompatibility::negotiateCompatVersion());
  VersionCompatibility::m_client_version_no = 14;
  EXPECT_TRUE(VersionCompatibility::negotiateCompatVersion());

  // A second fill rebuilds the same table rather than adding to it.
  VersionCompatibility::initCompatTable();
  EXPECT_EQ(VersionCompatibility::m_compat_table, table);

  // Has to be the last call before Take, since the checks below look at the final record only.
  VersionCompatibility::setClientVersionNo(12);
  const auto logs = cap.Take();
  // back() on an empty vector is undefined, so the test stops here if nothing was logged.
  ASSERT_FALSE(logs.empty());
  const HJournalRecord& last = logs.back();
  EXPECT_EQ(last.text, "**server version no =18, client version no =12, compatibility version no =12*");
  EXPECT_EQ(last.function, "setClientVersionNo");
  EXPECT_EQ(last.level, HLOG_INFO);
}

// ---------------------------------------------------------------------------
// Screen width adjustment

struct PadCase {
  const char* name;
  std::vector<HScreenInfo> screens;
  unsigned padding;
  bool extends;
  std::vector<HScreenInfo> afterExtend;  // when it extends
};

TEST(HWddmExtendPixels, ExtendAndDecreaseTable) {
  const HScreenInfo s1080a{0, 0, 0, 1920, 1080}, s1080b{1, 1920, 0, 1920, 1080};
  const HScreenInfo s1200{1, 1920, 0, 1920, 1200}, s768{2, 3840, 0, 1366, 768};
  // In the rows that extend there are two to four screens, and a later one has the size of screen
  // 0. Only screen 0 grows, 1920 + 8 = 1928 wide, and the others keep their position even though
  // they now overlap it. Five screens are refused although all are equal in size.
  const std::vector<PadCase> cases = {
      {"two equal", {s1080a, s1080b}, 8, true, {{0, 0, 0, 1928, 1080}, s1080b}},
      {"equal third", {s1080a, s768, {2, 3286, 0, 1920, 1080}}, 8, true,
       {{0, 0, 0, 1928, 1080}, s768, {2, 3286, 0, 1920, 1080}}},
      {"four, last equal", {s1080a, s1200, s768, {3, 5206, 0, 1920, 1080}}, 16, true,
       {{0, 0, 0, 1936, 1080}, s1200, s768, {3, 5206, 0, 1920, 1080}}},
      {"heights differ", {s1080a, s1200}, 8, false, {}},
      {"one screen", {s1080a}, 8, false, {}},
      {"five screens", {s1080a, s1080b, s1080b, s1080b, s1080b}, 8, false, {}},
  };
  Capture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HScreenInfo> s = c.screens;
    const auto count = unsigned(s.size());
    ASSERT_EQ(HWddmExtendPixels::ExtendPixels(s.data(), count, c.padding), c.extends);
    // A layout that cannot be extended cannot be decreased either, and neither call may touch the
    // array.
    if (!c.extends) {
      EXPECT_TRUE(s == c.screens);
      EXPECT_FALSE(HWddmExtendPixels::DecreasedPixels(s.data(), count, c.padding));
      EXPECT_TRUE(s == c.screens);
      continue;
    }
    EXPECT_TRUE(s == c.afterExtend);
    // Back again: screen 0 regains its width, screen 1 moves left by the
    // padding (it never moved on the way out).
    ASSERT_TRUE(HWddmExtendPixels::DecreasedPixels(s.data(), count, c.padding));
    std::vector<HScreenInfo> back = c.screens;
    // In the first row screen 1 goes from 1920 to 1912, so extending and decreasing is not a round
    // trip for its position.
    back[1].left -= int32_t(c.padding);
    EXPECT_TRUE(s == back);
  }
  EXPECT_FALSE(HWddmExtendPixels::ExtendPixels(nullptr, 2, 8));
  EXPECT_FALSE(HWddmExtendPixels::DecreasedPixels(nullptr, 2, 8));
  bool logged = false;
  // The whole log is searched because other records may surround the expected one.
  for (const auto& r : cap.Take())
    logged |= r.text == "Use Padding 8" && r.function == "DecreasedPixels" && r.level == HLOG_INFO;
  EXPECT_TRUE(logged);
}

// ---------------------------------------------------------------------------
// Accelerator interfaces

TEST(Accelerators, Defaults) {
  const int np = KRX_NOT_PROVIDED;
  KRXPluginBase::_HwMemInfo mem{};
  KRXPluginBase::_KRXBitmapInfo bmp{};
  KRXPluginBase::_KRXRect rect{};
  unsigned remain = 0;
  int id = 0;
  void* p = nullptr;

  KRXHwMemOps m;
  KRX2DAccelator d2;
  KRXJpegDecoder jpeg;
  KRXH264Encoder enc;
  KRXH264Decoder h264;
  KRXHevcDecoder hevc;
  KRXPlatformInfo info;
  KRXRenderAccelator render;

  struct Op {
    const char* name;
    int result;
  };
  KRXJpegDecoder::_JpegDecoderInfo jinfo{};
  KRXH264Encoder::_H264EncoderInfo einfo{};
  KRXH264Decoder::_H264DecoderInfo dinfo{};
  KRXHevcDecoder::_HevcDecoderInfo hinfo{};
  unsigned char* encoded = nullptr;
  unsigned long encodedSize = 0;
  int count = 0;
  // The calls run while this list is being built, from top to bottom; the loop afterwards only
  // compares the stored results. The encoder's InitEnv is left out since it takes the picture size
  // and is checked on its own below.
  const std::vector<Op> ops = {
      {"mem InitEnv", m.InitEnv()},
      {"mem DeinitEnv", m.DeinitEnv()},
      {"HwMemFlush", m.HwMemFlush(mem)},
      {"HwMemNewPirvate", m.HwMemNewPirvate(&mem, 64, 0, "f", "g")},
      {"HwMemDeletePirvate", m.HwMemDeletePirvate(mem)},
      {"HwMemGetRemain", m.HwMemGetRemain(&remain)},
      {"HwMemQuickSet", m.HwMemQuickSet(mem, 0, 64)},
      {"HwMemQuickCopy", m.HwMemQuickCopy(mem, mem, 64)},
      {"HwShmNew", m.HwShmNew(&id, 64)},
      {"HwShmMap", m.HwShmMap(id, &p)},
      {"HwShmUnmap", m.HwShmUnmap(p)},
      {"HwShmDelete", m.HwShmDelete(id)},
      {"HwShmGetPhyaddr", m.HwShmGetPhyaddr(p, &p, &id)},
      {"2D InitEnv", d2.InitEnv()},
      {"2D DeinitEnv", d2.DeinitEnv()},
      {"Hw2DQuickFill", d2.Hw2DQuickFill(bmp, &rect, 1, 0)},
      {"Hw2DQuickCopy", d2.Hw2DQuickCopy(bmp, bmp, &rect, 1, 0, 0, 0)},
      {"Hw2DQuickResize", d2.Hw2DQuickResize(bmp, rect, bmp, rect, KRX2DAccelator::KRX_SCALE_NEAREST)},
      {"Hw2DQuickMove", d2.Hw2DQuickMove(bmp, &rect, 1, 0, 0)},
      {"jpeg InitEnv", jpeg.InitEnv()},
      {"jpeg DeinitEnv", jpeg.DeinitEnv()},
      {"JpegDecodeImage", jpeg.JpegDecodeImage("x", 1, &bmp)},
      {"GetJpegDecoderInfo", jpeg.GetJpegDecoderInfo(&jinfo)},
      {"encoder DeinitEnv", enc.DeinitEnv()},
      {"H264EncodeImage", enc.H264EncodeImage(bmp, &encoded, &encodedSize)},
      {"GetH264EncoderInfo", enc.GetH264EncoderInfo(&einfo)},
      {"h264 InitEnv", h264.InitEnv(KRXH264Decoder::KRX_H264_DECODER_DEFAULT)},
      {"h264 DeinitEnv", h264.DeinitEnv()},
      {"H264DecodeImage", h264.H264DecodeImage("x", 1, &bmp)},
      {"GetH264DecoderInfo", h264.GetH264DecoderInfo(&dinfo)},
      {"hevc InitEnv", hevc.InitEnv(KRXHevcDecoder::KRX_HEVC_DECODER_DEFAULT)},
      {"hevc DeinitEnv", hevc.DeinitEnv()},
      {"HevcDecodeImage", hevc.HevcDecodeImage("x", 1, &bmp)},
      {"GetHevcDecoderInfo", hevc.GetHevcDecoderInfo(&hinfo)},
      {"platform InitEnv", info.InitEnv()},
      {"platform DeinitEnv", info.DeinitEnv()},
      {"GetScreenInfo", info.GetScreenInfo(&rect, 1, &count)},
      {"render InitEnv", render.InitEnv()},
      {"render DeinitEnv", render.DeinitEnv()},
      {"AttachWindow", render.AttachWindow(nullptr, nullptr)},
      {"DettachWindow", render.DettachWindow()},
      {"DrawImage", render.DrawImage(bmp, rect)},
  };
  for (const auto& op : ops) EXPECT_EQ(op.result, np) << op.name;
  render.SetRotation(90, 1920, 1080);

  int instances = 0;
  bool watermark = false;
  // These two queries answer by default: they return 0 and report 100 instances and watermark
  // support.
  EXPECT_EQ(info.GetSupportKRXClientInstanceNum(&instances), 0);
  EXPECT_EQ(instances, 100);
  EXPECT_EQ(info.GetSupportWatermark(&watermark), 0);
  EXPECT_TRUE(watermark);
  // A null out-pointer is not written through.
  EXPECT_EQ(info.GetSupportKRXClientInstanceNum(nullptr), 0);
  EXPECT_EQ(info.GetSupportWatermark(nullptr), 0);

  EXPECT_EQ(enc.m_width, 640);
  EXPECT_EQ(enc.m_height, 480);
  // The size is stored even though the call reports that it is not provided, replacing the 640 by
  // 480 default.
  EXPECT_EQ(enc.InitEnv(KRXH264Encoder::_H264EncoderInfo{1920, 1080, 0, 0}), np);
  EXPECT_EQ(enc.m_width, 1920);
  EXPECT_EQ(enc.m_height, 1080);

  // KRXPlatformInfo is left out of this list because its version is 257, not 256.
  for (const KRXPluginBase* b : std::vector<const KRXPluginBase*>{&m, &d2, &jpeg, &enc, &h264, &hevc, &render}) {
    EXPECT_EQ(b->m_version, 256);
    EXPECT_EQ(b->m_reserved, 0);
  }
  EXPECT_EQ(info.m_version, 257);
}

// Allocates from a small pool of its own.
class PoolMem : public KRXHwMemOps {
public:
  // Hands out consecutive parts of the pool: the first block starts at offset 0, and a 256-byte
  // one moves the next to 256. Space is never reused and the pool's end is not checked, so a test
  // must stay within 4096 bytes in total.
  int HwMemNewPirvate(_HwMemInfo* info, unsigned size, unsigned, const char*, const char*) override {
    info->address = reinterpret_cast<uint64_t>(m_pool + m_used);
    info->size = size;
    info->handle = 7;
    m_used += size;
    return 0;
  }
  // Counts the call and then returns 0 through the comma operator; the count shows that
  // HwMemDelete got as far as the override.
  int HwMemDeletePirvate(const _HwMemInfo&) override { return ++m_deletes, 0; }
  int m_deletes = 0;

private:
  uint8_t m_pool[4096] = {};
  size_t m_used = 0;
};

// HwMemNew and HwMemDelete wrap the overridable allocation functions and keep a registry of live
// blocks by address. The test follows one block from allocation through lookup to removal.
TEST(Accelerators, AllocationRegistry) {
  PoolMem mem;
  KRXPluginBase::_HwMemInfo block{};
  ASSERT_EQ(mem.HwMemNew(&block, 256, 0, __FILE__, "test"), 0);
  const void* addr = reinterpret_cast<const void*>(block.address);

  KRXPluginBase::_HwMemInfo found{};
  EXPECT_EQ(mem.HwMemGetMemInfo(&found, addr), 0);
  // Comparing the bytes makes sure that the whole description comes back, not just the address and
  // size.
  EXPECT_EQ(std::memcmp(&found, &block, sizeof block), 0);
  // Another object of the process sees the same registry.
  KRXHwMemOps other;
  EXPECT_EQ(other.HwMemGetMemInfo(&found, addr), 0);
  EXPECT_EQ(found.size, 256u);

  // The pattern makes it visible that a failed lookup clears the output; a structure already zero
  // would prove nothing.
  std::memset(&found, 0xAB, sizeof found);
  // Only the exact start address is found. One byte further, though still inside the 256-byte
  // block, is a miss.
  EXPECT_EQ(mem.HwMemGetMemInfo(&found, static_cast<const uint8_t*>(addr) + 1), -1);
  const KRXPluginBase::_HwMemInfo zero{};
  EXPECT_EQ(std::memcmp(&found, &zero, sizeof zero), 0);
  EXPECT_EQ(mem.HwMemGetMemInfo(nullptr, addr), -1);
  EXPECT_EQ(mem.HwMemNew(nullptr, 256, 0, __FILE__, "test"), -1);

  EXPECT_EQ(mem.HwMemDelete(block), 0);
  EXPECT_EQ(mem.m_deletes, 1);
  // Once deleted, the address must be unknown again, or stale descriptions would be handed out.
  EXPECT_EQ(mem.HwMemGetMemInfo(&found, addr), -1);

  // The default class allocates nothing and so registers nothing.
  KRXHwMemOps plain;
  KRXPluginBase::_HwMemInfo none{};
  // Using the former block's address gives the lookup below something to find if a failed
  // allocation were registered after all.
  none.address = block.address;
  EXPECT_EQ(plain.HwMemNew(&none, 256, 0, __FILE__, "test"), KRX_NOT_PROVIDED);
  EXPECT_EQ(plain.HwMemGetMemInfo(&found, addr), -1);
  EXPECT_EQ(plain.HwMemDelete(none), KRX_NOT_PROVIDED);
}

// ---------------------------------------------------------------------------
// Display plug-in

krxplugintest::FrameRow ScreenRow() {
  // The row names the entry prefix, the library and the module the plug-in belongs to; the shared
  // fixture does the loading from it.
  return krxplugintest::FrameTableRow("HScreenClient", SCREEN_PLUGIN_PATH, HMODULE_DISPLAY);
}

// Picks the recorded calls of one name, in the order they were made. It returns copies, so a
// result taken early, like made below, can still be used after more calls are recorded.
std::vector<krxscreenclient::Call> CallsNamed(const std::string& name) {
  std::vector<krxscreenclient::Call> out;
  for (auto& c : krxscreenclient::Calls())
    if (c.name == name) out.push_back(c);
  return out;
}

TEST(HScreenPlugin, FrameContract) {
  // The recorded calls are shared by the tests in this process, so each count has to start from an
  // empty list.
  krxscreenclient::ClearCalls();
  krxplugintest::ExpectFrameContract(ScreenRow());
  // Every client made at load is gone after unload.
  EXPECT_EQ(CallsNamed("HScreenClient").size(), CallsNamed("~HScreenClient").size());
}

// Follows one client from load to unload. The plug-in keeps it in the context's privateData and
// passes connect, messages and disconnect to it through the same MessageArrival.
TEST(HScreenPlugin, EveryMessageReachesTheClient) {
  krxscreenclient::ClearCalls();
  krxscreenclient::SetResult("MessageArrival", -7);  // the plug-in answers 0 whatever the client says
  Capture cap;
  {
    krxplugintest::HostedPlugin p(ScreenRow());
    ASSERT_EQ(p.Load(), 0);
    const auto made = CallsNamed("HScreenClient");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].context, p.Context());
    // The client created at load is the very object stored in the context, which is how later
    // arrivals find it.
    EXPECT_EQ(p.Context()->privateData, made[0].object);

    const uint8_t body[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(p.Connect(), 0);
    EXPECT_EQ(p.Deliver(0x1201, body, sizeof body), 0);
    EXPECT_EQ(p.Deliver(0x7fff, nullptr, 0), 0);
    EXPECT_EQ(p.Disconnect(), 0);
    const auto arrivals = CallsNamed("MessageArrival");
    ASSERT_EQ(arrivals.size(), 4u);
    // Connect arrives as type 129 and disconnect as 130. The two delivered types between them pass
    // through unchanged, including one with no body.
    const std::vector<int32_t> types = {129, 0x1201, 0x7fff, 130};
    for (size_t i = 0; i < arrivals.size(); ++i) {
      EXPECT_EQ(arrivals[i].type, types[i]);
      EXPECT_EQ(arrivals[i].object, made[0].object);
      EXPECT_EQ(arrivals[i].dstModule, uint32_t(HMODULE_DISPLAY));
    }
    EXPECT_EQ(arrivals[1].body, std::vector<uint8_t>(body, body + sizeof body));
    // Nothing here makes the plug-in answer the server.
    EXPECT_TRUE(p.SentToServer().empty());

    // The arrival on a context whose slot was emptied is refused and logged.
    HContext* ctx = p.Context();
    void* client = ctx->privateData;
    ctx->privateData = nullptr;
    EXPECT_EQ(p.Deliver(0x1201, nullptr, 0), HMODBUS_ERR_FAIL);
    // The pointer must be back before Unload, which destroys the client through the context; the
    // count of one destructor call below depends on it.
    ctx->privateData = client;
    // Called directly through the function pointer, because a delivery by the host would supply
    // its own context.
    EXPECT_EQ(ctx->messageArrival(nullptr, nullptr), HMODBUS_ERR_FAIL);
    EXPECT_EQ(p.Unload(), 0);
  }
  // The forced -7 would otherwise remain for the tests that follow.
  krxscreenclient::ResetResults();
  EXPECT_EQ(CallsNamed("~HScreenClient").size(), 1u);
  bool clientLogged = false, contextLogged = false;
  for (const auto& r : cap.Take()) {
    // Both refusals must come from this function, under this module's tag and as errors; records
    // that differ in one of these are passed over.
    if (r.function != "MessageArrival" || r.moduleTag != " [HScreenPlugin] " || r.level != HLOG_ERROR) continue;
    clientLogged |= r.text == "invalid client ptr";
    contextLogged |= r.text == "invalid context ptr";
  }
  EXPECT_TRUE(clientLogged);
  EXPECT_TRUE(contextLogged);
}

// Each exported function is named Krx plus the client's own method name, so a single list of stems
// gives both the symbol to look up and the call to expect.
TEST(HScreenPlugin, ForwardersPassArgumentsAndResults) {
  void* lib = dlopen(SCREEN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const std::vector<std::string> stems = {"DisplayInit",
                                          "DisplayUpdateScreensInfo",
                                          "DisplayUpdateScreensPhysicalCoordinates",
                                          "DisplaySetEnable",
                                          "DisplaySubWinInit",
                                          "DisplaySetSubWindowsHandle",
                                          "DisplayGetScreenRatio",
                                          "DisplayScaleRect",
                                          "DisplaySurfaceAcquire",
                                          "DisplaySurfaceRelease",
                                          "DisplayCursorAcquire",
                                          "DisplayCursorRelease",
                                          "DisplayHWCapture",
                                          "NotifyUiUpdate",
                                          "NotifyDisplayRestart"};
  krxscreenclient::ClearCalls();
  int data[4] = {};
  for (size_t i = 0; i < stems.size(); ++i) {
    SCOPED_TRACE(stems[i]);
    using Fn = int (*)(void*, int);
    auto fn = reinterpret_cast<Fn>(dlsym(lib, ("Krx" + stems[i]).c_str()));
    ASSERT_NE(fn, nullptr);
    // Results and arguments vary with the index so that crossed forwarders show up: for stem 3 the
    // result is 103, the pointer &data[3] and the size 19.
    krxscreenclient::SetResult(stems[i], 100 + int(i));
    EXPECT_EQ(fn(&data[i % 4], int(16 + i)), 100 + int(i));
    const auto calls = CallsNamed(stems[i]);
    ASSERT_EQ(calls.size(), 1u);
    // The pointer itself must arrive, not a copy of what it points to.
    EXPECT_EQ(calls[0].data, &data[i % 4]);
    EXPECT_EQ(calls[0].size, int(16 + i));
  }
  // Equal totals mean that no forwarder caused a further client call on the side.
  EXPECT_EQ(krxscreenclient::Calls().size(), stems.size());
  // Only the entries and the forwarders are exported.
  EXPECT_EQ(dlsym(lib, "MessageArrival"), nullptr);
  // The load and unload entries must stay visible under these names, since the host is given only
  // the prefix HScreenClient.
  EXPECT_NE(dlsym(lib, "HScreenClientModuleLoad"), nullptr);
  EXPECT_NE(dlsym(lib, "HScreenClientModuleUnload"), nullptr);
  krxscreenclient::ResetResults();
  dlclose(lib);
}

// The KRXViewer program hosts the plug-in; the display client's record shows
// the session's connect and disconnect.
TEST(HScreenPlugin, ViewerProgramDeliversConnectAndDisconnect) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/display_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string record = dir + "/screen.txt";
  // The child gets an environment built from scratch: the plug-in to load with its prefix and
  // module number, the file for the client's record, a Qt platform that needs no display, and a
  // private home directory that keeps the user's settings out.
  std::vector<std::string> env = {"KRX_VIEWER_PLUGINS=" + std::string(SCREEN_PLUGIN_PATH) + ":HScreenClient:0x120B",
                                  "KRX_SCREENCLIENT_RECORD=" + record, "QT_QPA_PLATFORM=offscreen",
                                  "HOME=" + dir};
  // Only the listed variables are passed on. Calling rfind with position 0 tests whether the entry
  // starts with that name.
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // The sanitizers' options too: the viewer is checked for leaks as the test is.
    if (kv.rfind("PATH=", 0) == 0 || kv.rfind("LD_LIBRARY_PATH=", 0) == 0 || kv.rfind("ASAN_OPTIONS=", 0) == 0 ||
        kv.rfind("LSAN_OPTIONS=", 0) == 0 || kv.rfind("UBSAN_OPTIONS=", 0) == 0)
      env.push_back(kv);
  }
  // The pointers refer into the strings of env, so they are taken only after it is complete; a
  // later push_back could move the strings. The list must end with a null pointer.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = VIEWER_PROGRAM;
  std::string link = "ovcloud://localhost/useGw=1&gwIp=10.0.0.1&gwPort=443&username=u&vmName=vm&domain=d";
  char* argv[] = {prog.data(), link.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the child's standard output; its error output still shows up in the test log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Blocks until the viewer ends by itself, so the record file is complete before it is read.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A viewer killed by a signal has no exit status to compare, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The order counts as well: the client exists before the connect and is destroyed only after the
  // disconnect.
  const std::vector<std::string> expected = {"HScreenClient create", "MessageArrival type=129",
                                             "MessageArrival type=130", "HScreenClient destroy"};
  EXPECT_EQ(lines, expected);
  // With an error code the removal does not throw, so a failed clean-up does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
