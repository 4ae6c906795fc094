// NAL scanning, the reference tracker and the frame analyser, on tables and on
// whole libx264 and libx265 streams.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "FrameAnalysis.h"
#include "StreamCarrierCommon.h"
#include "TransportLog.h"
#include "fa_test_support.h"
#include "frame_ref_base_impl.h"
#include "tarn_frame_analysis_impl.h"
#include "video_stream_info.h"

using namespace fatest;

namespace {

// ------------------------------------------------------------ fixtures

struct LogLine {
  TransportLogLevel level;
  std::string text;
};
// Guards g_lines, which Sink fills from whatever thread logs while the test reads it.
std::mutex g_logMu;
std::vector<LogLine> g_lines;
void Sink(TransportLogLevel& level, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMu);
  g_lines.push_back({level, line});
}

// Time stands still until a test changes ms. Both readings come from that one field, so they move
// together: 5000 gives 5000000000 ns and 5000000 us.
class FakeClock : public streamCarrier::TransportClockSource {
 public:
  int64_t ms = 5000;
  int64_t MonotonicNs() override { return ms * 1000000; }
  int64_t SystemUs() override { return ms * 1000; }
};

// Log sink and clock held for one test.
class Seams {
 public:
  FakeClock clock;
  Seams() {
    // Held to the end of the constructor. The mutex is not recursive, so neither of the two
    // registrations below may log through Sink on this thread.
    std::lock_guard<std::mutex> lock(g_logMu);
    g_lines.clear();
    SetTransportLogCallback(Sink);
    streamCarrier::SetTransportClockSource(&clock);
  }
  // Unregisters both hooks before the clock member is destroyed, so no pointer to it stays behind.
  // Tests declare their Seams first, so that it outlives the trackers and analysers made after it.
  ~Seams() {
    streamCarrier::SetTransportClockSource(nullptr);
    SetTransportLogCallback(nullptr);
  }
  // Lines at `level` that contain `text`.
  int Count(TransportLogLevel level, const std::string& text) {
    // The text may be any part of a line, and an empty text matches every line at that level.
    std::lock_guard<std::mutex> lock(g_logMu);
    int n = 0;
    for (auto& l : g_lines)
      if (l.level == level && l.text.find(text) != std::string::npos) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(g_logMu);
    g_lines.clear();
  }
};

// A tracker whose parser answers from a script.
class ScriptRef : public FrameRefBase {
 public:
  struct Answer {
    int32_t err, poc, refPoc;
  };
  // One answer is used up per AnalysisPoc call. Calling front on an empty deque is undefined, so a
  // test has to queue an answer before each query that reaches the parser.
  std::deque<Answer> script;
  uint8_t AnalysisLayerId(const uint8_t*, uint32_t) override { return 0; }
  int32_t AnalysisPoc(const RefFrameInfo&, int& poc, int& refPoc) override {
    Answer a = script.front();
    script.pop_front();
    // The POCs are handed out even when err is set, so a test can show that the caller goes by the
    // code and not by the values.
    poc = a.poc;
    refPoc = a.refPoc;
    return a.err;
  }
};

// Data and length are not set, which suits ScriptRef because it does not look at the bytes. Tests
// with a real parser or a byte dump fill them in afterwards.
RefFrameInfo Frame(uint32_t ts, bool key = false, bool complete = true, uint32_t allowFar = 0, uint32_t refTs = 0) {
  RefFrameInfo f;
  f.timeStamp = ts;
  f.isKeyFrame = key;
  f.complete = complete;
  f.allowFarRef = allowFar;
  f.refFrameTs = refTs;
  return f;
}

// ------------------------------------------------------------ NAL utilities

TEST(NalScan, FindNalAndClassify) {
  // Six units follow six start codes: SPS, PPS, a lone AUD byte, SEI, an FU-A fragment and an IDR
  // slice. The first start code has four bytes and the others three, so both forms are covered.
  Bytes d = {0, 0, 0, 1, 0x67, 0x42, 0x1E, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x09, 0, 0, 1, 0x06, 0x05, 0x10,
             0, 0, 1, 0x7C, 0x85, 0x88, 0, 0, 1, 0x65, 0x88, 0x84};
  std::vector<NalInfo> all;
  ASSERT_EQ(VideoStreamInfo::FindNal(d.data(), static_cast<uint32_t>(d.size()), all), 0);
  // The one-byte AUD unit is dropped; lengths exclude both start codes.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].data, d.data() + 4);
  // Bytes 4 to 6 belong to the SPS. The next start code begins at 7, so the length is 7 - 4 = 3.
  EXPECT_EQ(all[0].length, 3u);
  EXPECT_EQ(all[1].length, 2u);
  EXPECT_EQ(all[2].length, 3u);
  EXPECT_EQ(all[4].length, 3u);
  std::vector<NalInfo> h264;
  ASSERT_EQ(H264Info::FindNal(d.data(), static_cast<uint32_t>(d.size()), h264), 0);
  ASSERT_EQ(h264.size(), 4u);  // SEI removed, FU-A kept
  EXPECT_EQ(h264[0].streamType, NAL_STREAM_SPS);
  EXPECT_EQ(h264[1].streamType, NAL_STREAM_PPS);
  // The scan labels the fragment by its outer type, while ParseNalType looks inside: the table in
  // the next test expects IDR for the same 7C 85.
  EXPECT_EQ(h264[2].streamType, NAL_STREAM_FU_A);
  EXPECT_EQ(h264[3].streamType, NAL_STREAM_IDR);
  std::vector<NalInfo> none;
  uint8_t three[3] = {0, 0, 1};
  uint8_t flat[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Three bytes are too short to hold a unit even if they form a start code, and give -1. A long
  // enough buffer without a start code gives -2.
  EXPECT_EQ(VideoStreamInfo::FindNal(three, 3, none), -1);
  EXPECT_EQ(VideoStreamInfo::FindNal(flat, 8, none), -2);
  // An H.265 type is bits 1 to 6 of the first byte: 0x40 gives 32 (VPS), 0x26 gives 19 (IDR) and
  // 0x02 gives 1 (a plain slice).
  Bytes h265 = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x26, 0x01, 0xAF, 0, 0, 1, 0x02, 0x01, 0xD0};
  std::vector<NalInfo> hv;
  ASSERT_EQ(H265Info::FindNal(h265.data(), static_cast<uint32_t>(h265.size()), hv), 0);
  ASSERT_EQ(hv.size(), 3u);
  EXPECT_EQ(hv[0].streamType, NAL_STREAM_VPS);
  EXPECT_EQ(hv[1].streamType, NAL_STREAM_IDR);
  EXPECT_EQ(hv[2].streamType, NAL_STREAM_SLICE);
  // A parameter set counts as the start of a key frame, although it holds no picture itself.
  EXPECT_TRUE(VideoStreamInfo::IsKeyFrame(NAL_STREAM_PPS, 0));
  EXPECT_FALSE(VideoStreamInfo::IsKeyFrame(NAL_STREAM_SLICE, 0));
}

TEST(NalScan, TypeAndLayerTables) {
  struct Case {
    bool h264;
    Bytes nal;
    VideoStreamNalType type;
    uint8_t layer;
  };
  // In H.264 the low five bits are the type and the two above them the NRI: 0x65 is type 5 with
  // NRI 3, 0x21 is type 1 with NRI 1. In H.265 the low three bits of the second byte are the
  // temporal id plus one. The layer falls as these mark a slice as less important, and IDR and SPS
  // rows get 3.
  const Case cases[] = {
      {true, {0x65, 0x88}, NAL_STREAM_IDR, 3},
      {true, {0x61, 0x9A}, NAL_STREAM_SLICE, 2},           // NRI 3
      {true, {0x21, 0x9A}, NAL_STREAM_SLICE, 1},           // NRI 1
      {true, {0x06, 0x05}, NAL_STREAM_SEI, 0},
      {true, {0x7C, 0x85}, NAL_STREAM_IDR, 3},             // FU-A carrying type 5
      {true, {0x7C}, NAL_STREAM_OTHER, 2},                 // FU-A cut short
      {true, {0x78, 0x00, 0x0A, 0x67}, NAL_STREAM_SPS, 3}, // STAP-A, first unit an SPS
      {true, {0x78, 0x00, 0x0A}, NAL_STREAM_OTHER, 2},
      {true, {0x1E, 0x00}, NAL_STREAM_H264_TYPE30, 0},
      {false, {0x02, 0x01}, NAL_STREAM_SLICE, 2},          // TRAIL_R, tid+1 = 1
      {false, {0x02, 0x03}, NAL_STREAM_SLICE, 0},
      {false, {0x02, 0x04}, NAL_STREAM_SLICE, 0},
      {false, {0x26, 0x01}, NAL_STREAM_IDR, 3},
      {false, {0x28, 0x01}, NAL_STREAM_OTHER, 2},          // IDR_N_LP stays "other"
      {false, {0x4E, 0x01}, NAL_STREAM_SEI, 2},
      {false, {0x50, 0x01}, NAL_STREAM_SUFFIX_SEI, 2},
      {false, {0x62, 0x01, 0x13}, NAL_STREAM_IDR, 3},      // FU carrying type 19
      {false, {0x60, 0x01, 0x00, 0x05, 0x42}, NAL_STREAM_SPS, 3},  // AP, first unit an SPS
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.nal));
    uint32_t n = static_cast<uint32_t>(c.nal.size());
    // The exact size is passed, so the rows cut short check that the parsers stop at the length
    // and fall back to "other".
    EXPECT_EQ(c.h264 ? H264Info::ParseNalType(c.nal.data(), n) : H265Info::ParseNalType(c.nal.data(), n), c.type);
    EXPECT_EQ(c.h264 ? H264Info::AnalysisLayerId(c.nal.data(), n, 0) : H265Info::AnalysisLayerId(c.nal.data(), n, 0),
              c.layer);
  }
  EXPECT_EQ(H264Info::ParseNalType(nullptr, 4), NAL_STREAM_OTHER);
  EXPECT_EQ(H265Info::AnalysisLayerId(nullptr, 4, 0), 0);
  // An H.265 unit header takes two bytes, so a single one cannot give a temporal id and the answer
  // is 0, even though the type bits say IDR.
  uint8_t one[1] = {0x26};
  EXPECT_EQ(H265Info::AnalysisLayerId(one, 1, 0), 0);
}

TEST(NalScan, StartCodeOffsets) {
  // The offset is that of the first byte after a start code at the very beginning of the buffer.
  // In {1, 0, 0, 1} the code begins one byte late and gives -1. For a bare {0, 0, 1} the answer 3
  // equals the size, so a caller must compare before reading there.
  struct Case {
    Bytes b;
    int32_t off;
  } cases[] = {{{0, 0, 1, 0x65}, 3}, {{0, 0, 0, 1, 0x65}, 4}, {{1, 0, 0, 1}, -1}, {{0, 0, 1}, 3}, {{0, 0}, -1}};
  for (auto& c : cases)
    EXPECT_EQ(FrameRefBase::FindNalStartOffset(c.b.data(), static_cast<uint32_t>(c.b.size())), c.off);
  // Here the positions are those of the start codes themselves, the four-byte one counted from its
  // first zero: 0, 6 and 11.
  Bytes s = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
  EXPECT_EQ(FrameRefBase::FindAllNalStartCodes(s.data(), static_cast<uint32_t>(s.size())),
            (std::vector<uint32_t>{0, 6, 11}));
  // With a length of 4 there is a start code but no unit behind it, so nothing is listed.
  EXPECT_TRUE(FrameRefBase::FindAllNalStartCodes(s.data(), 4).empty());
}

// ------------------------------------------------------------ tracker

TEST(Tracker, PresenceCheckTable) {
  Seams seams;
  ScriptRef t;
  // Key frame POC 0, then P frames two POCs apart: m_pocDiff becomes 2.
  t.script = {{0, 0, 0}, {0, 2, 0}, {0, 4, 2}};
  EXPECT_TRUE(t.RefedFrameExist(Frame(100, true)));
  EXPECT_TRUE(t.RefedFrameExist(Frame(200)));
  EXPECT_TRUE(t.RefedFrameExist(Frame(300)));
  EXPECT_EQ(t.PocDiff(), 2);
  // POCs 0, 2 and 4 are held when the rows run, and they run in order against the same tracker.
  // POC 10 is refused in the first row and accepted in the second, so a refused frame does not
  // claim its POC. With a POC step of 2, allowFarRef lets a gap of 6 through but not one of 9.
  struct Case {
    const char* what;
    ScriptRef::Answer a;
    uint32_t allowFar;
    bool answer;
    uint32_t reason;
  } cases[] = {
      {"gap 6 strict", {0, 10, 4}, 0, false, REF_ERR_REF_TOO_FAR},
      {"gap 6 relaxed", {0, 10, 4}, 1, true, 0},
      {"gap 9 relaxed", {0, 13, 4}, 1, false, REF_ERR_REF_TOO_FAR},
      {"gap 9 strict", {0, 13, 4}, 0, false, REF_ERR_REF_TOO_FAR},
      {"negative poc", {0, -2, 0}, 0, false, REF_ERR_INVALID_POC},
      {"poc of another frame", {0, 2, 0}, 0, false, REF_ERR_POC_REUSED},
      {"reference not held", {0, 8, 6}, 0, false, REF_ERR_REF_NOT_FOUND},
      {"parser code", {static_cast<int32_t>(0xF020400F), 8, 6}, 0, false, 0xF020400F},
  };
  uint32_t ts = 1000;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    t.script.push_back(c.a);
    // Reasons are looked up by timestamp, so each row gets its own, from 1100 to 1800.
    ts += 100;
    EXPECT_EQ(t.RefedFrameExist(Frame(ts, false, true, c.allowFar)), c.answer);
    EXPECT_EQ(t.ErrorOf(ts), c.reason);
  }
  // An incomplete frame is recorded but its chain is not complete.
  t.script = {{0, 6, 4}};
  // The answer is false without an error reason: the reference is fine, just the frame's own data
  // is not whole yet.
  EXPECT_FALSE(t.RefedFrameExist(Frame(5000, false, false)));
  EXPECT_EQ(t.ErrorOf(5000), 0u);
  // A key frame clears the chain and the reasons.
  t.script = {{0, 0, 0}};
  EXPECT_TRUE(t.RefedFrameExist(Frame(6000, true)));
  // 1100 was the timestamp of the first refused row, so its reason existed until this key frame.
  EXPECT_EQ(t.ErrorOf(1100), 0u);
  EXPECT_EQ(t.PocCount(), 1u);
}

TEST(Tracker, ReCheckAndTimestampChain) {
  Seams seams;
  ScriptRef t;
  // Three answers for three queries. The checks after them run on an empty script, so they have to
  // work from what was recorded and must not parse again.
  t.script = {{0, 0, 0}, {0, 2, 0}, {0, 4, 2}};
  EXPECT_TRUE(t.RefedFrameExist(Frame(100, true)));
  EXPECT_FALSE(t.RefedFrameExist(Frame(200, false, false)));  // arrived incomplete
  EXPECT_FALSE(t.RefedFrameExist(Frame(300)));                // its reference chain is incomplete
  // An answer of 0 means there is nothing to judge (a key frame or an unknown timestamp), 1 a
  // complete chain and 2 a known frame that is still incomplete. The order matters: frame 200 is
  // completed in the fourth row, and frame 300 in the last row depends on it.
  struct Case {
    const char* what;
    RefFrameInfo f;
    int32_t answer;
  } cases[] = {
      {"key frame", Frame(100, true), 0},
      {"unknown timestamp", Frame(999), 0},
      {"still incomplete", Frame(200, false, false), 2},
      {"completed now", Frame(200), 1},
      {"already complete", Frame(200), 1},
      {"reference became complete", Frame(300), 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(t.CheckFrameRefed(c.f), c.answer);
  }
  // After a chain reset the frame is no longer known.
  t.ClearAnalysisFrameInfo();
  EXPECT_EQ(t.CheckFrameRefed(Frame(300)), 0);

  // Timestamp chain.
  EXPECT_FALSE(t.RefedFrameComplete(Frame(10, true, false)));
  // The second arrival, now complete, replaces the incomplete first one. From here on frames are
  // linked by refFrameTs, without POCs.
  EXPECT_TRUE(t.RefedFrameComplete(Frame(10, true)));
  EXPECT_TRUE(t.RefedFrameComplete(Frame(20, false, true, 0, 10)));
  // Frame 30 never arrived, so 40 is refused and the tracker remembers which timestamp it is
  // waiting for.
  EXPECT_FALSE(t.RefedFrameComplete(Frame(40, false, true, 0, 30)));
  uint32_t ref = 0;
  ASSERT_TRUE(t.MissingRef(40, &ref));
  EXPECT_EQ(ref, 30u);
  EXPECT_TRUE(t.RefedFrameComplete(Frame(50, true)));
  EXPECT_FALSE(t.MissingRef(40, &ref));
  // Frame 20 was complete before key frame 50, but a chain may not reach back across a key frame.
  EXPECT_FALSE(t.RefedFrameComplete(Frame(60, false, true, 0, 20)));  // key frame emptied the chain
}

TEST(Tracker, PerFrameAnalysisAndTrim) {
  Seams seams;
  ScriptRef t;
  FrameAnalysisResult r;
  t.script = {{0, 0, 0}};
  ASSERT_EQ(t.FrameRefAnalysis(Frame(1000, true), r), 0);
  EXPECT_EQ(r.poc, 0);
  // A key frame has no reference and reports its own timestamp.
  EXPECT_EQ(r.refFrameTs, 1000u);
  // A frame whose timestamp is already held is recorded by POC only, released once.
  for (int n = 1; n < 1500; ++n) {
    // POCs rise by 2 and each frame refers to the one before, so n = 3 has POC 6 and reference 4.
    t.script.push_back({0, 2 * n, 2 * (n - 1)});
    // Frame 7 reuses the timestamp of frame 6, 1000 + 6 * 90 = 1540. Frame 8 refers to frame 7 and
    // so has to report 1540 too.
    uint32_t ts = n == 7 ? 1000u + 6 * 90 : 1000u + static_cast<uint32_t>(n) * 90;
    ASSERT_EQ(t.FrameRefAnalysis(Frame(ts), r), 0) << n;
    EXPECT_EQ(r.refPoc, 2 * (n - 1));
    EXPECT_EQ(r.refFrameTs, n == 8 ? 1000u + 6 * 90 : 1000u + static_cast<uint32_t>(n - 1) * 90);
  }
  // The key frame and 1499 others, counted by POC, so the repeated timestamp does not lower the
  // number.
  EXPECT_EQ(t.FrameListCount(), 1500u);
  EXPECT_TRUE(t.HoldsPoc(0));
  // Within the second after the first query nothing is trimmed; after it the 500 oldest go.
  seams.clock.ms += 999;
  t.script.push_back({0, 3000, 2998});
  ASSERT_EQ(t.FrameRefAnalysis(Frame(900000), r), 0);
  EXPECT_EQ(t.FrameListCount(), 1501u);
  // Makes it exactly 1000 ms since the first query, which is enough for the trim to run.
  seams.clock.ms += 1;
  t.script.push_back({0, 3002, 3000});
  ASSERT_EQ(t.FrameRefAnalysis(Frame(900090), r), 0);
  EXPECT_EQ(t.FrameListCount(), 1001u);
  EXPECT_FALSE(t.HoldsPoc(0));
  EXPECT_FALSE(t.HoldsPoc(998));
  EXPECT_TRUE(t.HoldsPoc(1002));
  // The repeated timestamp had left the timestamp list one entry behind the POC list. That frame
  // is among those trimmed, so the two counts agree again.
  EXPECT_EQ(t.TsCount(), 1001u);
  // A reference that was trimmed away.
  t.script.push_back({0, 3004, 2});
  EXPECT_EQ(t.FrameRefAnalysis(Frame(900180), r), -1);
  EXPECT_EQ(seams.Count(TRANS_LOG_ERROR, "refpoc not found."), 1);
  // A parser failure logs the code and the first 16 bytes, and records nothing.
  Bytes head = {0, 0, 0, 1, 0x41, 0x9A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  RefFrameInfo f = Frame(900270);
  f.data = head.data();
  f.length = 16;
  // The code is kept as a signed 32-bit number, so 0xF020400F shows in the log as -266321905.
  t.script.push_back({static_cast<int32_t>(0xF020400F), 0, 0});
  EXPECT_EQ(t.FrameRefAnalysis(f, r), -1);
  EXPECT_EQ(seams.Count(TRANS_LOG_ERROR, "analysis poc failed. ret:-266321905 buf 0-15: 00 00 00 01 41 9a 01 02"), 1);
  // Still 1001: neither this frame nor the one with the trimmed reference was added.
  EXPECT_EQ(t.FrameListCount(), 1001u);
}

TEST(Tracker, EncryptedStreamsAndCodecLog) {
  Seams seams;
  auto enc = FrameRefBase::Create(true, FRAME_ANALYSIS_CODEC_H264);
  // A readable IDR slice, for which the H.264 rules would give layer 3. The tracker for encrypted
  // streams has to answer 0 and find no reference, since it does not go by the bytes.
  Bytes b = {0, 0, 1, 0x65, 0x88, 0x80};
  RefFrameInfo f = Frame(10, true);
  f.data = b.data();
  f.length = static_cast<uint32_t>(b.size());
  EXPECT_FALSE(enc->RefedFrameExist(f));
  EXPECT_EQ(enc->AnalysisLayerId(b.data(), 6), 0);
  FrameAnalysisResult r;
  EXPECT_EQ(enc->FrameRefAnalysis(f, r), -1);
  EXPECT_EQ(seams.Count(TRANS_LOG_ERROR, "refpoc not found."), 1);
  // Without a known codec there is no tracker, and Create returns null instead of a default one.
  EXPECT_EQ(FrameRefBase::Create(false, FRAME_ANALYSIS_CODEC_UNSET), nullptr);
  EXPECT_EQ(FrameRefBase::Create(false, static_cast<FrameAnalysisCodecType>(3)), nullptr);

  // Drops the lines logged above, so that the total at the end counts what CodecLog delivers.
  seams.Clear();
  uint64_t ch64 = 1;
  uint32_t ch32 = 1;
  // The channel is passed once as 64-bit and once as 32-bit to cover both forms. Levels 1 and 2
  // arrive as error and warning; 3 and 4 must not reach the sink.
  CodecLog(ch64, 1, "f.c", "Parse", 12, "bad %d", 7);
  CodecLog(ch32, 2, "f.c", nullptr, 13, "odd %s", "sps");
  CodecLog(ch64, 3, "f.c", "Parse", 14, "info");
  CodecLog(ch32, 4, "f.c", "Parse", 15, "debug");
  EXPECT_EQ(seams.Count(TRANS_LOG_ERROR, "[12:Parse]bad 7"), 1);
  EXPECT_EQ(seams.Count(TRANS_LOG_WARN, "[13:nullptr]odd sps"), 1);
  // Taken after the last Count call, because Count locks the same mutex and would block forever.
  std::lock_guard<std::mutex> lock(g_logMu);
  EXPECT_EQ(g_lines.size(), 2u);
}

// ------------------------------------------------------------ analyser

FrameAnalysisInfo Info(Bytes& b, uint32_t ts, bool key, uint8_t codec) {
  // Points into the caller's buffer without copying it, so b has to stay alive and must not be
  // resized until the frame has been analysed.
  FrameAnalysisInfo i;
  i.data = b.data();
  i.dataSize = i.length = static_cast<uint32_t>(b.size());
  i.timeStamp = ts;
  i.frameType = key ? 1 : 0;
  i.codec = codec;
  return i;
}

TEST(Analyser, ArgumentCodes) {
  Seams seams;
  const Bytes& s = Encode("libx264", "bframes=0:weightp=0:keyint=30", 3, {"-profile:v", "main"});
  auto frames = SplitFrames(s, true);
  ASSERT_GE(frames.size(), 2u);
  auto a = FrameAnalysis::Create(FRAME_ANALYSIS_CODEC_H264);
  // The cast reaches SendLen, which the public interface does not offer. The pointer is borrowed
  // and is not valid after a.reset().
  auto* impl = static_cast<TarnFrameAnalysisImpl*>(a.get());
  EXPECT_EQ(seams.Count(TRANS_LOG_INFO, "FrameAnalysis::Create codecType:1"), 1);
  EXPECT_EQ(seams.Count(TRANS_LOG_INFO, "FrameAnalysis::TarnFrameAnalysisImpl codecType:1"), 1);
  FrameAnalysisResult r;
  // A value that no layer has, to show later whether a refused call wrote to the result.
  r.layerId = 9;
  Bytes key = frames[0];
  FrameAnalysisInfo i = Info(key, 90, true, 1);
  i.data = nullptr;
  EXPECT_EQ(a->Analysis(i, r), -1);
  EXPECT_EQ(seams.Count(TRANS_LOG_ERROR, "frameInfo.data is null or length is 0"), 1);
  i = Info(key, 90, true, 2);
  EXPECT_EQ(a->Analysis(i, r), -4);
  EXPECT_EQ(seams.Count(TRANS_LOG_ERROR, "codec type error, input:h265 config:h264"), 1);
  EXPECT_EQ(r.layerId, 9);  // a refused frame leaves the result alone
  // Exactly 3133440 bytes are analysed (over the head), one byte more is refused.
  Bytes huge = frames[0];
  // Zero padding behind the real frame brings it to the limit without adding another unit.
  huge.resize(3133440, 0);
  i = Info(huge, 90, true, 1);
  EXPECT_EQ(a->Analysis(i, r), 0);
  EXPECT_EQ(r.layerId, 3);
  EXPECT_EQ(r.poc, 0);
  EXPECT_EQ(r.refFrameTs, 90u);
  huge.push_back(0);
  i = Info(huge, 180, true, 1);
  EXPECT_EQ(a->Analysis(i, r), -5);
  EXPECT_EQ(seams.Count(TRANS_LOG_ERROR, "frameInfo.length more than buffer size, in_length:3133441 max_length: 3133440"), 1);
  Bytes p = frames[1];
  i = Info(p, 3090, false, 1);
  EXPECT_EQ(a->Analysis(i, r), 0);
  // The oversized key frame at 180 was refused before tracking, so this frame still finds its
  // reference at timestamp 90.
  EXPECT_EQ(r.poc, 2);
  EXPECT_EQ(r.refPoc, 0);
  EXPECT_EQ(r.refFrameTs, 90u);
  // The byte count includes refused frames: frames[0] twice (null data, wrong codec), the frame at
  // the limit, the one a byte above it, and the P frame.
  EXPECT_EQ(impl->SendLen(), 2 * frames[0].size() + 3133440u + 3133441u + frames[1].size());
  EXPECT_EQ(seams.Count(TRANS_LOG_DEBUG, "TarnFrameAnalysisImpl::Analysis timeStamp:3090, length:" +
                                              std::to_string(frames[1].size()) + ", codec:h264"),
            1);

  for (int codec : {0, 3}) {
    // Create returns an object even for an unusable codec; the failure shows in the first Analysis
    // call as -2.
    auto none = FrameAnalysis::Create(static_cast<FrameAnalysisCodecType>(codec));
    i = Info(key, 90, true, 1);
    EXPECT_EQ(none->Analysis(i, r), -2);
  }
  EXPECT_EQ(seams.Count(TRANS_LOG_ERROR, "frameRef is not created"), 2);
  a.reset();
  EXPECT_EQ(seams.Count(TRANS_LOG_INFO, "FrameAnalysis::~TarnFrameAnalysisImpl codecType:1"), 1);
}

// Runs a whole stream through one analyser; the results per frame.
struct StreamRun {
  std::vector<int32_t> codes, pocs, refPocs;
  std::vector<uint32_t> refTs;
};

// Feeds the frames in decode order with timestamps 3000 apart. The outcome is only recorded, so
// each test decides which codes it expects.
StreamRun Analyse(const std::vector<Bytes>& frames, bool h264, FakeClock* clock, uint32_t ts0 = 0) {
  auto a = FrameAnalysis::Create(h264 ? FRAME_ANALYSIS_CODEC_H264 : FRAME_ANALYSIS_CODEC_H265);
  StreamRun run;
  for (size_t k = 0; k < frames.size(); ++k) {
    Bytes f = frames[k];
    FrameAnalysisInfo i = Info(f, ts0 + static_cast<uint32_t>(k) * 3000, IsKeyFrame(f, h264), h264 ? 1 : 2);
    FrameAnalysisResult r;
    // No stream here has POC -7, so the value still standing afterwards means the analyser did not
    // write one.
    r.poc = r.refPoc = -7;
    run.codes.push_back(a->Analysis(i, r));
    run.pocs.push_back(r.poc);
    run.refPocs.push_back(r.refPoc);
    run.refTs.push_back(r.refFrameTs);
    // 34 ms a frame passes one second after 30 frames (1020 ms), so longer streams also go through
    // the timed trim of the history.
    if (clock) clock->ms += 34;
  }
  return run;
}

// POCs in decode order from FFmpeg's HEVC decoder.
std::vector<int> HevcPocs(const Bytes& stream) {
  std::string in = WriteTemp(stream);
  int st = 0;
  // A single thread keeps the debug lines in decode order, the order in which the analyser gets
  // the frames.
  std::string text = RunTool({"ffmpeg", "-threads", "1", "-loglevel", "debug", "-f", "hevc", "-i", in, "-f", "null", "-"}, &st);
  unlink(in.c_str());
  std::map<std::string, std::vector<int>> byInstance;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t k = line.find("Decoded frame with POC ");
    // The text before the first bracket names the decoder instance, and 23 is the length of the
    // phrase searched for, so atoi starts at the number.
    if (k != std::string::npos) byInstance[line.substr(0, line.find(']'))].push_back(std::atoi(line.c_str() + k + 23));
  }
  // More than one decoder instance may log POCs, for example one that just probes the input. The
  // longest list is taken as the full pass.
  std::vector<int> best;
  for (auto& kv : byInstance)
    if (kv.second.size() > best.size()) best = kv.second;
  return best;
}

struct StreamCase {
  const char* name;
  const char* codec;
  const char* params;
  std::vector<std::string> extra;
  int frames;
};

class AnalyserStream : public ::testing::TestWithParam<StreamCase> {};

// Every frame is placed; POCs are FFmpeg's and each reference timestamp is that
// of the frame holding the reference POC (its own for a picture without one).
TEST_P(AnalyserStream, WholeStream) {
  const StreamCase& c = GetParam();
  bool h264 = std::string(c.codec) == "libx264";
  Seams seams;
  const Bytes& s = Encode(c.codec, c.params, c.frames, c.extra, "192x128");
  auto frames = SplitFrames(s, h264);
  // The later checks go by index, so the split must give exactly one entry per encoded frame.
  ASSERT_EQ(frames.size(), static_cast<size_t>(c.frames));
  StreamRun run = Analyse(frames, h264, &seams.clock);
  std::vector<int> want;
  if (h264) {
    for (auto& p : FfmpegPict(s)) want.push_back(p.poc);
  } else {
    want = HevcPocs(s);
  }
  ASSERT_EQ(want.size(), frames.size());
  std::map<int32_t, uint32_t> tsOfPoc;
  for (size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    ASSERT_EQ(run.codes[k], 0);
    EXPECT_EQ(run.pocs[k], want[k]);
    uint32_t ts = static_cast<uint32_t>(k) * 3000;
    // A frame reporting its own timestamp has no reference to look up. Any other must name a POC
    // already seen, because the map gets the current frame only after this check.
    if (run.refTs[k] != ts) {
      ASSERT_TRUE(tsOfPoc.count(run.refPocs[k]));
      EXPECT_EQ(run.refTs[k], tsOfPoc[run.refPocs[k]]);
    }
    // POCs start again at a new sequence, so the newest frame with a given POC replaces the older
    // one.
    tsOfPoc[run.pocs[k]] = ts;
  }
  // With an empty text this counts every error line, so one logged error fails the stream.
  EXPECT_EQ(seams.Count(TRANS_LOG_ERROR, ""), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AnalyserStream,
    ::testing::Values(
        StreamCase{"h264_main", "libx264", "bframes=0:weightp=0:ref=2:keyint=30", {"-profile:v", "main"}, 90},
        StreamCase{"h264_sei_first", "libx264", "bframes=0:weightp=0:keyint=30:nal-hrd=cbr",
                   {"-profile:v", "main", "-b:v", "300k", "-bufsize", "300k", "-maxrate", "300k"}, 60},
        StreamCase{"h264_aud_first", "libx264", "bframes=0:weightp=0:keyint=30",
                   {"-profile:v", "high", "-bsf:v", "h264_metadata=aud=insert"}, 60},
        StreamCase{"h264_slices4", "libx264", "bframes=0:weightp=0:ref=3:keyint=30:slices=4", {"-profile:v", "high"}, 60},
        // Open GOP with CRA key frames over more than the 1000-frame history.
        StreamCase{"h265_open_gop_long", "libx265", "keyint=30:bframes=0", {"-preset", "ultrafast"}, 1100},
        StreamCase{"h265_default_bframes", "libx265", "keyint=30", {}, 90},
        // One GOP past POC 256: the 8-bit POC lsb wraps (254 then 258 in decode order with B-frames).
        StreamCase{"h265_poc_lsb_wrap", "libx265", "keyint=300:min-keyint=300:scenecut=0:open-gop=0:bframes=3",
                   {"-preset", "ultrafast"}, 270},
        StreamCase{"h265_hrd_sei_first", "libx265", "keyint=30:hrd=1:vbv-bufsize=300:vbv-maxrate=300:bframes=0",
                   {"-b:v", "300k"}, 60}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyserStreams, RemovedFrameAndRecovery) {
  for (bool h264 : {true, false}) {
    SCOPED_TRACE(h264 ? "h264" : "h265");
    Seams seams;
    const Bytes& s = h264 ? Encode("libx264", "ref=1:keyint=10", 25, {"-profile:v", "baseline"}, "192x128")
                          : Encode("libx265", "keyint=10:min-keyint=10:open-gop=0:bframes=0:ref=1", 25, {}, "192x128");
    auto frames = SplitFrames(s, h264);
    ASSERT_EQ(frames.size(), 25u);
    // With a single reference frame each P frame depends on the one just before it, so one missing
    // frame breaks the rest of its group.
    frames.erase(frames.begin() + 4);
    StreamRun run = Analyse(frames, h264, &seams.clock);
    for (size_t k = 0; k < frames.size(); ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      // Frames 4..8 (originally 5..9) lost their chain; the key frame at 9 (originally 10) recovers it.
      EXPECT_EQ(run.codes[k], k >= 4 && k < 9 ? -1 : 0);
    }
    // At least one failure has to come from the POC parser itself and not just from a reference
    // that is not held.
    EXPECT_GE(seams.Count(TRANS_LOG_ERROR, "analysis poc failed. ret:"), 1);
  }
}

TEST(AnalyserStreams, LargeSettingsSeiBeforeTheFirstSlice) {
  Seams seams;
  // libx265 writes its settings (about 2.3 KB) as a SEI into the first access unit.
  const Bytes& s = Encode("libx265", "keyint=30:bframes=0:info=1", 40, {}, "192x128");
  auto frames = SplitFrames(s, false);
  ASSERT_EQ(frames.size(), 40u);
  auto nals = SplitNals(frames[0], false);
  size_t firstSlice = 0;
  // H.265 types below 32 are slices; parameter sets, delimiters and SEI come after that.
  for (auto& n : nals)
    if (n.type < 32) {
      firstSlice = n.offset;
      break;
    }
  // Makes sure the case is real: the first slice must lie far into the access unit, or the run
  // below would prove little.
  ASSERT_GT(firstSlice, 1500u);
  StreamRun run = Analyse(frames, false, &seams.clock);
  for (size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(run.codes[k], 0) << k;
}

TEST(AnalyserStreams, HevcAccessUnitDelimiterIsRefused) {
  Seams seams;
  const Bytes& s = Encode("libx265", "keyint=30:bframes=0", 3, {"-bsf:v", "hevc_metadata=aud=insert"}, "192x128");
  auto frames = SplitFrames(s, false);
  ASSERT_GE(frames.size(), 1u);
  // One frame is enough, as the delimiter stands before anything the parser could use.
  StreamRun run = Analyse({frames[0]}, false, &seams.clock);
  EXPECT_EQ(run.codes[0], -1);
  EXPECT_EQ(seams.Count(TRANS_LOG_ERROR, "analysis poc failed. ret:" + std::to_string(static_cast<int32_t>(0xF0404001))),
            1);
}

// Truncations, bit flips and splices of real frames through the analyser:
// a result and nothing else, and every parser block released at the end.
TEST(AnalyserMutation, BoundedRandomRun) {
  Seams seams;
  // A fixed seed gives the same sequence on each run, so a failing iteration can be repeated.
  std::mt19937 rng(20261215);
  for (bool h264 : {true, false}) {
    const Bytes& s = h264 ? Encode("libx264", "bframes=0:weightp=0:keyint=15:slices=2", 30, {"-profile:v", "high"}, "192x128")
                          : Encode("libx265", "keyint=15", 30, {}, "192x128");
    auto frames = SplitFrames(s, h264);
    ASSERT_GE(frames.size(), 20u);
    {
      // The inner block ends the analyser's life before the live blocks are counted below;
      // otherwise its own memory would be included.
      auto a = FrameAnalysis::Create(h264 ? FRAME_ANALYSIS_CODEC_H264 : FRAME_ANALYSIS_CODEC_H265);
      for (int iter = 0; iter < 1500; ++iter) {
        const Bytes& src = frames[rng() % frames.size()];
        Bytes f = src;
        switch (rng() % 4) {
          case 0:
            // Keeps between one byte and the whole frame.
            f.resize(1 + rng() % f.size());
            break;
          case 1:
            for (int k = 0, n = 1 + static_cast<int>(rng() % 8); k < n; ++k) f[rng() % f.size()] ^= 1u << (rng() % 8);
            break;
          case 2: {
            const Bytes& other = frames[rng() % frames.size()];
            // The cut may be 0, which leaves just the tail of the other frame. That tail has at
            // least one byte, because from is below its size.
            size_t cut = rng() % f.size(), from = rng() % other.size();
            f.resize(cut);
            f.insert(f.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
            break;
          }
          // About one frame in four goes through unchanged, so the tracker also holds good entries
          // for the damaged ones to refer to.
          default:
            break;
        }
        if (f.empty()) continue;
        // Exactly sized heap copy, so a read past `length` shows under the sanitizer.
        std::unique_ptr<uint8_t[]> heap(new uint8_t[f.size()]);
        std::memcpy(heap.get(), f.data(), f.size());
        FrameAnalysisInfo i;
        i.data = heap.get();
        i.dataSize = i.length = static_cast<uint32_t>(f.size());
        i.timeStamp = static_cast<uint32_t>(iter) * 3000;
        // The key flag is drawn without regard to the content, so it often contradicts the slice
        // type.
        i.frameType = (rng() % 3 == 0) ? 1 : 0;
        i.codec = h264 ? 1 : 2;
        FrameAnalysisResult r;
        int32_t code = a->Analysis(i, r);
        // Data, codec and tracker are all in order here, so a damaged frame may end in -1 but not
        // in one of the argument codes.
        EXPECT_TRUE(code == 0 || code == -1) << code;
        // 1500 frames at 40 ms make a minute, so the timed trim gets its turn during the run.
        seams.clock.ms += 40;
      }
    }
    EXPECT_EQ(CodecLiveBlocks(), 0);
  }
}

}  // namespace
