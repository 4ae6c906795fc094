// Stream building blocks: reassembly under reordering, overlap and repeats;
// final-size and flow-control violations; the send buffer's retransmission
// and acknowledgement bookkeeping with tracked blocks; the write scheduler.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "quic/core/quic_flow_controller.h"
#include "quic/core/quic_stream_send_buffer.h"
#include "quic/core/quic_stream_sequencer.h"
#include "quic/core/quic_write_scheduler.h"

namespace quic {
namespace {

// The bytes depend only on n and the seed, because the output sequence of mt19937 is fixed by the
// C++ standard. A failing run can therefore be repeated exactly. Each draw of 32 bits is cut down
// to one char.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(StreamSequencer, ReassemblesShuffledOverlappingAndRepeatedFrames) {
  const std::string payload = RandomBytes(200000, 7);
  std::mt19937 rng(11);
  struct Frame { size_t off, len; };
  std::vector<Frame> frames;
  for (size_t off = 0; off < payload.size();) {
    // Lengths run from 1 to 1400 and are cut at the payload's end, so the frames tile [0, 200000)
    // with no gap and no empty frame. The last one ends exactly at payload.size(), which is what
    // later gives it the fin.
    const size_t len = std::min<size_t>(1 + rng() % 1400, payload.size() - off);
    frames.push_back({off, len});
    off += len;
  }
  // Every fifth frame again, some stretched over their neighbours.
  const size_t originals = frames.size();
  // The count was taken before this loop because push_back grows the vector; testing frames.size()
  // here would also repeat the repeats.
  for (size_t i = 0; i < originals; i += 5) {
    // The copy starts 300 bytes early and is 600 longer, so it reaches 300 bytes into each
    // neighbour: {1000, 500} becomes {700, 1100}, covering [700, 1800). Near the start the offset
    // is held at 0, and near the end the length is cut to the payload.
    const size_t off = frames[i].off > 300 ? frames[i].off - 300 : 0;
    frames.push_back({off, std::min<size_t>(frames[i].len + 600, payload.size() - off)});
  }
  std::shuffle(frames.begin(), frames.end(), rng);

  QuicStreamSequencer seq;
  std::string out, detail;
  int fins = 0;
  for (const Frame& f : frames) {
    // More than one frame can end at the payload's end, since stretched copies near the tail do
    // too. Repeated fins that agree on the final size must then be accepted.
    const bool fin = f.off + f.len == payload.size();
    ASSERT_EQ(seq.OnStreamFrame(f.off, std::string_view(payload).substr(f.off, f.len), fin, &detail), QUIC_NO_ERROR)
        << detail;
    // Read a part of what is readable, as an application would.
    std::string_view region;
    // Draining by halves makes the reader stop inside buffered data and carry on from there. The
    // minimum of 1 matters: a region of one byte would otherwise give a take of 0 and the loop
    // would not end.
    while (seq.GetReadableRegion(&region)) {
      const size_t take = std::max<size_t>(1, region.size() / 2);
      out.append(region.substr(0, take));
      ASSERT_EQ(seq.MarkConsumed(take), take);
      // The stream closes when its last byte is consumed. Later repeats make nothing readable, so
      // this body does not run again and the count stays at 1.
      if (seq.IsClosed()) ++fins;
    }
  }
  EXPECT_EQ(out, payload);
  EXPECT_TRUE(seq.IsClosed());
  EXPECT_EQ(fins, 1);
  EXPECT_EQ(seq.NumBytesBuffered(), 0u);
  // Repeats count as received frames too, so the total is the length of the shuffled list and not
  // the number of original frames.
  EXPECT_EQ(seq.num_frames_received(), frames.size());
  EXPECT_GT(seq.num_duplicate_frames_received(), 0u);
  // A repeat after the end adds nothing and reads nothing.
  EXPECT_EQ(seq.OnStreamFrame(0, std::string_view(payload).substr(0, 10), false, &detail), QUIC_NO_ERROR);
  std::string_view region;
  EXPECT_FALSE(seq.GetReadableRegion(&region));
}

TEST(StreamSequencer, RefusesFinalSizeViolationsAndStoresNothing) {
  struct Row {
    const char* name;
    QuicStreamOffset offset;
    size_t len;
    bool fin;
    QuicErrorCode error;
    QuicIetfTransportErrorCodes wire;
  };
  // The sequencer first holds bytes [0, 100) with fin at 100.
  const Row rows[] = {
      {"final size grows", 100, 10, true, QUIC_STREAM_SEQUENCER_INVALID_STATE, FINAL_SIZE_ERROR},
      {"final size shrinks", 0, 50, true, QUIC_STREAM_SEQUENCER_INVALID_STATE, FINAL_SIZE_ERROR},
      {"data past the final size", 95, 10, false, QUIC_STREAM_DATA_BEYOND_CLOSE_OFFSET, FINAL_SIZE_ERROR},
      {"offset beyond 2^62", QuicStreamSequencer::kMaxStreamOffset - 4, 10, false, QUIC_STREAM_LENGTH_OVERFLOW,
       FINAL_SIZE_ERROR},
  };
  // A fresh sequencer for each row keeps one refusal from influencing the next. With the final
  // size at 100, the first three rows end at 110, 50 and 105: two fins that disagree and one plain
  // frame that runs over. The fourth ends 6 bytes past the largest allowed offset.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    QuicStreamSequencer seq;
    std::string detail;
    const std::string data(100, 'a');
    ASSERT_EQ(seq.OnStreamFrame(0, data, true, &detail), QUIC_NO_ERROR);
    const QuicByteCount buffered = seq.NumBytesBuffered();
    EXPECT_EQ(seq.OnStreamFrame(r.offset, std::string(r.len, 'b'), r.fin, &detail), r.error);
    // This checks the mapping from internal code to wire code on its own; the sequencer takes no
    // part in it. Three different internal errors share one wire code.
    EXPECT_EQ(QuicErrorCodeToTransportErrorCode(r.error), r.wire);
    EXPECT_FALSE(detail.empty());
    EXPECT_EQ(seq.NumBytesBuffered(), buffered);
    EXPECT_EQ(seq.final_size(), 100u);
  }
  // Fin below bytes already received.
  QuicStreamSequencer seq;
  std::string detail;
  // Bytes [50, 100) are held behind a gap, so the stream is known to reach at least 100. A fin at
  // 20 contradicts that, and the refused frame must not leave a final size behind.
  ASSERT_EQ(seq.OnStreamFrame(50, std::string(50, 'x'), false, &detail), QUIC_NO_ERROR);
  EXPECT_EQ(seq.OnStreamFrame(0, std::string(20, 'y'), true, &detail), QUIC_STREAM_SEQUENCER_INVALID_STATE);
  EXPECT_FALSE(seq.final_size_known());
}

TEST(FlowController, ReceiveWindowViolationAndWindowUpdates) {
  QuicFlowController fc(/*send*/ 1000, /*receive*/ 1000);
  // The return value says whether the highest offset moved. Reaching the limit exactly is allowed:
  // 1000 bytes against a window of 1000.
  EXPECT_TRUE(fc.UpdateHighestReceivedOffset(1000));
  EXPECT_FALSE(fc.FlowControlViolation());
  EXPECT_FALSE(fc.UpdateHighestReceivedOffset(400));  // reordered, not new
  // Nothing due until half the window is consumed.
  fc.AddBytesConsumed(499);
  EXPECT_EQ(fc.MaybeSendWindowUpdate(), 0u);
  fc.AddBytesConsumed(2);
  // 499 + 2 = 501 bytes consumed, which passes half of the 1000-byte window. The new limit is
  // consumed plus window, 501 + 1000 = 1501, and asking again without more consumption yields 0.
  EXPECT_EQ(fc.MaybeSendWindowUpdate(), 1501u);
  EXPECT_EQ(fc.MaybeSendWindowUpdate(), 0u);
  EXPECT_TRUE(fc.UpdateHighestReceivedOffset(1501));
  EXPECT_FALSE(fc.FlowControlViolation());
  // One byte past the announced limit of 1501 is enough for a violation.
  EXPECT_TRUE(fc.UpdateHighestReceivedOffset(1502));
  EXPECT_TRUE(fc.FlowControlViolation());
}

TEST(FlowController, SendSideBlocksOncePerLimitAndNeverShrinks) {
  QuicFlowController fc(/*send*/ 100, /*receive*/ 1000);
  QuicStreamOffset limit = 0;
  // With the window still open there is nothing to report.
  EXPECT_FALSE(fc.ShouldSendBlocked(&limit));
  fc.AddBytesSent(100);
  EXPECT_TRUE(fc.IsBlocked());
  EXPECT_TRUE(fc.ShouldSendBlocked(&limit));
  EXPECT_EQ(limit, 100u);
  EXPECT_FALSE(fc.ShouldSendBlocked(&limit));  // one BLOCKED per limit
  EXPECT_FALSE(fc.UpdateSendWindowOffset(50));  // a lower limit is ignored
  EXPECT_EQ(fc.send_window_offset(), 100u);
  EXPECT_TRUE(fc.UpdateSendWindowOffset(300));
  // The raised limit of 300 less the 100 bytes already sent leaves 200.
  EXPECT_EQ(fc.SendWindowSize(), 200u);
  fc.AddBytesSent(200);
  // Raising the limit to 300 and using it up permits one more report, now with the new offset.
  EXPECT_TRUE(fc.ShouldSendBlocked(&limit));
  EXPECT_EQ(limit, 300u);
}

TEST(StreamSendBuffer, RetransmitsOnlyUnackedLostBytesAndFreesAckedPrefix) {
  QuicStreamSendBuffer buf;
  const std::string data = RandomBytes(5000, 3);
  buf.SaveStreamData(data);
  buf.OnStreamDataSent(0, 5000);
  // Buffered bytes are those saved but not yet sent. Sending empties that count, although the data
  // must stay available for retransmission until acknowledged.
  EXPECT_EQ(buf.BufferedBytes(), 0u);
  QuicByteCount newly = 0;
  ASSERT_TRUE(buf.OnStreamDataAcked(1000, 1000, &newly));
  EXPECT_EQ(newly, 1000u);
  // This acks [1500, 2500), and [1500, 2000) was covered by the ack before it, so only 500 bytes
  // are new.
  ASSERT_TRUE(buf.OnStreamDataAcked(1500, 1000, &newly));
  EXPECT_EQ(newly, 500u);  // half repeated
  // Memory is released only as a contiguous prefix from offset 0. Bytes [0, 1000) are still
  // unacked, so nothing can go yet.
  EXPECT_EQ(buf.freed_offset(), 0u);
  // Removing the acked middle from the lost range leaves two pieces to resend, [0, 1000) and
  // [2500, 3000), handed out lowest offset first.
  buf.OnStreamDataLost(0, 3000);  // [1000, 2500) was acked
  QuicStreamOffset off;
  QuicByteCount len;
  ASSERT_TRUE(buf.HasPendingRetransmission());
  buf.NextPendingRetransmission(&off, &len);
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(len, 1000u);
  std::string out;
  ASSERT_TRUE(buf.WriteStreamData(off, len, &out));
  EXPECT_EQ(out, data.substr(0, 1000));
  // Reporting the piece as sent again takes it off the pending list; only then does the next query
  // move on to 2500.
  buf.OnStreamDataSent(off, len);
  buf.NextPendingRetransmission(&off, &len);
  EXPECT_EQ(off, 2500u);
  EXPECT_EQ(len, 500u);
  // The lost bytes arrive after all: acked, no longer pending, prefix freed.
  ASSERT_TRUE(buf.OnStreamDataAcked(0, 3000, &newly));
  // Of the 3000 bytes acked here, 1500 were acked before, which leaves [0, 1000) and [2500, 3000).
  EXPECT_EQ(newly, 1500u);
  EXPECT_FALSE(buf.HasPendingRetransmission());
  EXPECT_EQ(buf.freed_offset(), 3000u);
  // Offset 2000 lies in the freed prefix, so its bytes can no longer be produced.
  EXPECT_FALSE(buf.WriteStreamData(2000, 10, &out));
  ASSERT_TRUE(buf.WriteStreamData(3000, 2000, &out));
  // The string held the first 1000 bytes from the earlier write, so this equality also requires
  // that a write replaces the contents and does not append.
  EXPECT_EQ(out, data.substr(3000));
  EXPECT_EQ(buf.stream_bytes_outstanding(), 2000u);
  // An ack of bytes never written is refused and changes nothing.
  EXPECT_FALSE(buf.OnStreamDataAcked(4000, 2000, &newly));
  EXPECT_EQ(buf.stream_bytes_outstanding(), 2000u);
}

TEST(StreamSendBuffer, TracksBlockProgressAndReportsFullAck) {
  QuicStreamSendBuffer buf;
  buf.SaveStreamData(std::string(100, 'u'));  // untracked
  buf.SaveStreamData(std::string(1000, 'a'), /*track=*/true);
  buf.SaveStreamData(std::string(500, 'b'), /*track=*/true, /*fin=*/true);
  QuicStreamBlockState st;
  // The layout is [0, 100) untracked, [100, 1100) the first tracked block and [1100, 1600) the fin
  // block. The state counts only bytes inside the oldest tracked block: third is its size, second
  // what was sent, fourth what was acked and first what is outstanding.
  ASSERT_TRUE(buf.OldestBlockState(&st));
  EXPECT_EQ(st.third, 1000u);
  EXPECT_EQ(st.second, 0u);

  buf.OnStreamDataSent(0, 600);
  ASSERT_TRUE(buf.OldestBlockState(&st));
  EXPECT_EQ(st.first, 500u);   // outstanding
  EXPECT_EQ(st.second, 500u);  // sent
  QuicByteCount newly;
  // The ack of [0, 400) covers the 100 untracked bytes and 300 of the block. Outstanding falls
  // from 500 to 200.
  ASSERT_TRUE(buf.OnStreamDataAcked(0, 400, &newly));
  ASSERT_TRUE(buf.OldestBlockState(&st));
  EXPECT_EQ(st.fourth, 300u);
  EXPECT_EQ(st.first, 200u);
  EXPECT_FALSE(buf.block_fully_acked());

  buf.OnStreamDataSent(600, 1000);
  ASSERT_TRUE(buf.OldestBlockState(&st));
  EXPECT_EQ(st.second, st.third);  // fully sent
  ASSERT_TRUE(buf.OnStreamDataAcked(400, 700, &newly));
  EXPECT_TRUE(buf.block_fully_acked());
  // The flag has to be cleared here, or the later check for the fin block would pass on the first
  // block's result.
  buf.ResetBlockFullyAcked();
  ASSERT_TRUE(buf.OldestBlockState(&st));  // now the fin block
  EXPECT_TRUE(st.fin);
  EXPECT_EQ(st.third, 500u);
  EXPECT_EQ(st.first, 500u);
  ASSERT_TRUE(buf.OnStreamDataAcked(1100, 500, &newly));
  EXPECT_TRUE(buf.block_fully_acked());
  // With both tracked blocks acked there is no oldest block left, and the call reports that by
  // returning false.
  EXPECT_FALSE(buf.OldestBlockState(&st));
}

TEST(WriteScheduler, UrgencyFirstThenTurnsWithinUrgency) {
  QuicWriteScheduler ws;
  // id → urgency; 9 and -1 are clamped to 7 and 0.
  const std::pair<QuicStreamId, int> streams[] = {{0, 3}, {4, 7}, {8, 1}, {12, 3}, {16, 9}, {20, -1}};
  for (auto [id, u] : streams) ASSERT_TRUE(ws.RegisterStream(id, u));
  // A second registration is refused and must leave the urgency at 3. Had it become 1, stream 0
  // would come out right after stream 8 in the order below.
  EXPECT_FALSE(ws.RegisterStream(0, 1));
  EXPECT_EQ(ws.GetUrgency(16), 7);
  for (auto [id, u] : streams) ws.MarkStreamReady(id);
  ws.MarkStreamReady(0);  // already queued
  EXPECT_EQ(ws.NumReadyStreams(), 6u);
  ws.UpdateUrgency(12, 2);  // moves ahead of 0 while queued

  // By urgency the expected order is 20 at 0, 8 at 1, 12 at 2, 0 at 3, then 4 and 16 at 7 in the
  // order they became ready. Streams 12 and 0 queue again after their first 100 bytes and appear
  // twice in a row, since neither has a rival at its own urgency.
  std::vector<QuicStreamId> order;
  QuicStreamId id;
  while (ws.PopNextReadyStream(&id)) {
    order.push_back(id);
    ws.RecordBytesWritten(id, 100);
    // Streams 0 and 12 still have data after their first turn.
    if ((id == 0 || id == 12) && ws.BytesWritten(id) < 200) ws.MarkStreamReady(id);
  }
  EXPECT_EQ(order, (std::vector<QuicStreamId>{20, 8, 12, 12, 0, 0, 4, 16}));
  EXPECT_EQ(ws.BytesWritten(12), 200u);
  EXPECT_EQ(ws.BytesWritten(8), 100u);

  // Equal urgency takes turns; an unregistered stream leaves the queue.
  ws.RegisterStream(24, 5);
  ws.RegisterStream(28, 5);
  ws.MarkStreamReady(24);
  ws.MarkStreamReady(28);
  // Stream 24 is ahead in the queue at this point, so a stale entry would show up as the next pop.
  ws.UnregisterStream(24);
  ASSERT_TRUE(ws.PopNextReadyStream(&id));
  EXPECT_EQ(id, 28u);
  EXPECT_FALSE(ws.HasReadyStreams());
}

}  // namespace
}  // namespace quic
