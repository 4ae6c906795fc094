// The send queue under its real threading: one enqueue thread per stream,
// the processing thread dequeuing and reading the statistics, and clears,
// stream removals and size changes in between; frames go in on their own
// thread and are written out by the processing thread. Also built with
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "pacing_fixture.h"

using namespace tarn;
using tarntest::PktSpec;
using tarntest::QueueHarness;

namespace {

constexpr uint32_t kStreams = 4;
constexpr uint32_t kPacketsPerStream = 3000;
// Kept apart from the packet streams, which use 0x100 to 0x103.
constexpr uint32_t kReliable = 0x5000;

uint32_t StreamSsrc(uint32_t i)
{
    return 0x100 + i;
}

}  // namespace

TEST(TARN_SUITE(PriorityQueueThreads), EnqueueDequeueClearAndEraseTogether)
{
    for (QueltoSendScheduling mode : {0, 1}) {
        SCOPED_TRACE(mode);
        QueueHarness h(mode);
        for (uint32_t i = 0; i < kStreams; ++i) {
            h.pq->AddStream(StreamSsrc(i), static_cast<QueltoStreamType>(i % 3), static_cast<uint8_t>(i % 2));
        }
        h.pq->AddStream(kReliable, 3, 0);
        // Counts the four packet threads and the frame thread. It is set before the first of them
        // starts, so it cannot reach 0 while one is still to come.
        std::atomic<uint32_t> producersLeft{kStreams + 1};
        std::atomic<uint64_t> refused{0};
        std::atomic<uint64_t> framesQueued{0};

        std::vector<std::thread> producers;
        for (uint32_t i = 0; i < kStreams; ++i) {
            producers.emplace_back([&, i] {
                uint32_t ssrc = StreamSsrc(i);
                for (uint32_t n = 0; n < kPacketsPerStream; ++n) {
                    PktSpec s;
                    s.ssrc = ssrc;
                    s.seq = n;
                    // Lengths run from 100 to 1399, under the smallest size given to SetRRSize
                    // below (1450). A packet that never fitted would stay queued and keep the
                    // processing thread from finishing.
                    s.len = 100 + (n * 37) % 1300;
                    // Three packets in a row share a timestamp and the third carries the marker: n
                    // = 6, 7 and 8 all get 6000.
                    s.ts = n / 3 * 3000;
                    s.marker = n % 3 == 2;
                    s.arq = n % 11 == 0;
                    s.nack = n % 29 == 0;
                    s.inputMs = 1000;
                    if (h.Put(s, n % 17 == 0) != 0) {
                        refused.fetch_add(1);
                    }
                    if (n % 250 == 0) {
                        h.pq->ClearQueue(ssrc, true, true, s.ts);
                    }
                    if (n % 500 == 0) {
                        (void)h.pq->GetStreamByteSize(ssrc);
                        (void)h.pq->GetStreamMaxSendSn(ssrc);
                        (void)h.pq->GetRtcpBr(ssrc, n % 1000 == 0);
                    }
                    // The stream vanishes and returns while the processing thread may be working
                    // on it. It comes back with the type and priority it started with, both 0 for
                    // i == 0.
                    if (i == 0 && n % 700 == 0) {
                        h.pq->EraseStream(ssrc);
                        h.pq->AddStream(ssrc, 0, 0);
                    }
                    if (i == 1 && n % 900 == 0) {
                        h.pq->ClearQueue(ssrc, true, false, 0);
                        // Sizes rise with n, from 1450 to 1477, because a lower size would not be
                        // taken.
                        h.pq->SetRRSize(1450 + n / 100);
                    }
#if !defined(TARN_BUILD_CARRIER)
                    if (i == 2 && n % 300 == 0) {
                        if (n % 600 == 0) {
                            h.pq->EnableOverSendingStream(ssrc);
                        } else {
                            h.pq->DisableOverSendingStream(ssrc);
                        }
                    }
#endif
                }
                producersLeft.fetch_sub(1);
            });
        }
        producers.emplace_back([&] {
            for (uint32_t n = 0; n < 500; ++n) {
                StreamFrame* f = new StreamFrame();
                f->totalLength = 100 + n % 900;
                f->data = new uint8_t[f->totalLength]();
                // On 0 the queue keeps the frame; on any other result it is still ours to delete.
                if (h.pq->EnqueueFrame(kReliable, *f) == 0) {
                    framesQueued.fetch_add(1);
                } else {
                    delete f;
                }
            }
            producersLeft.fetch_sub(1);
        });

        // The processing thread.
        uint64_t dequeued = 0;
        // A made-up clock that moves one step per pass. Only the processing thread touches it and
        // the two maps while it runs, so they need no lock.
        uint64_t now = 10000;
        std::map<uint32_t, uint64_t> buffered;
        std::map<uint32_t, uint64_t> sizes;
        std::thread processing([&] {
            for (;;) {
                // Once this is true nothing more can be queued, so the empty checks at the end of
                // the pass are final. Read later, it could miss a packet added after the dequeue
                // came back empty.
                bool done = producersLeft.load() == 0;
                bool isRtcp = false;
                BufferWrapper<RtpPacket>* w = h.pq->DequeuePacket(isRtcp);
                if (w != nullptr) {
                    ++dequeued;
                    // The caller holds a reference to each packet it takes; without this release
                    // the buffer would not come back.
                    w->DecReference();
                }
                // Frames are written and cleared on this thread only: the
                // writer holds the head frame between the two calls.
                if (now % 500 == 0) {
                    h.pq->ClearQueue(kReliable, false, false, 0);
                }
                for (uint32_t ssrc : h.pq->HaveStreamDataList()) {
                    StreamFrame* f = h.pq->GetFrameAddrToSend(ssrc);
                    if (f != nullptr) {
                        h.pq->DequeueFrame(ssrc, 400);
                    }
                }
                now += 1;
                h.pq->GetBufferedTime(now, buffered);
                h.pq->UpdateStatistics(now, sizes);
                if (done && w == nullptr && !h.pq->HaveDataGram() && h.pq->HaveStreamDataList().empty()) {
                    break;
                }
            }
        });
        for (std::thread& t : producers) {
            t.join();
        }
        processing.join();
        // No exact count is possible, since clears and stream removals drop packets at moments
        // that differ from run to run.
        EXPECT_GT(dequeued, 0u);
        EXPECT_FALSE(h.pq->HaveDataGram());
        // Every buffer is back once the queue is gone (checked by the harness).
    }
}
