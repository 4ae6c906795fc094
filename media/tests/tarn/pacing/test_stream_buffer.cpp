/*
 * Checks how StreamBuffer cuts a byte stream back into frames. Bytes go in through GetWriteSpace
 * and UpdateWriteSpace, as Feed does, and payloads come out through GetFrame, which TakeAll
 * repeats until it gives null. The capacity is fixed, so GetWriteSpace moves unread bytes to the
 * front to make room, and a caller must take frames between writes to keep going. A read lock
 * holds that move off while a payload is in use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pacing/stream_buffer.h"
#include "tarn_test_util.h"

using namespace tarn;
using tarntest::LogCapture;

namespace {

// Builds the wire form of a frame: two fixed bytes, one spare byte, a 24-bit payload length with
// the high byte first, then the payload. "ABC" becomes 6 + 3 = 9 bytes with the length bytes 0, 0,
// 3.
std::vector<uint8_t> Frame(const std::string& payload, uint8_t spare = 0)
{
    std::vector<uint8_t> f(6 + payload.size());
    f[0] = 0xCD;
    f[1] = 0xAB;
    f[2] = spare;
    AssignUWord24ToBuffer(f.data() + 3, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) {
        std::memcpy(f.data() + 6, payload.data(), payload.size());
    }
    return f;
}

// Offers bytes the way the QUIC read path does; returns how many were taken.
uint32_t Feed(StreamBuffer& b, const uint8_t* data, uint32_t len)
{
    uint8_t* p = nullptr;
    uint32_t room = 0;
    b.GetWriteSpace(p, room);
    // Takes only what fits. A short count means the caller must read frames out and offer the rest
    // again.
    uint32_t n = len < room ? len : room;
    std::memcpy(p, data, n);
    b.UpdateWriteSpace(n);
    return n;
}

std::vector<std::string> TakeAll(StreamBuffer& b)
{
    std::vector<std::string> out;
    for (;;) {
        uint8_t* p = nullptr;
        uint32_t len = 0;
        b.GetFrame(false, p, len);
        if (p == nullptr) {
            return out;
        }
        out.emplace_back(reinterpret_cast<char*>(p), len);
    }
}

// Sets write and read positions through the public path.
void Fill(StreamBuffer& b, uint32_t writePos, uint32_t readPos, uint32_t restLen = 200)
{
    // Frames of 50 bytes (44 payload) up to readPos, then one open frame header.
    std::vector<uint8_t> bytes;
    // readPos must be a multiple of 50, or the size check after the loop fails: 900 gives 18
    // frames.
    while (bytes.size() < readPos) {
        std::vector<uint8_t> f = Frame(std::string(44, 'x'));
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    ASSERT_EQ(bytes.size(), readPos);
    // The header promises restLen bytes more than are written. For 950, 900 and 200 the open frame
    // has 6 + 44 bytes in the buffer and a stated payload of 244.
    std::vector<uint8_t> open = Frame(std::string(writePos - readPos - 6 + restLen, 'y'));
    bytes.insert(bytes.end(), open.begin(), open.begin() + (writePos - readPos));
    uint8_t* p = nullptr;
    uint32_t room = 0;
    b.GetWriteSpace(p, room);
    ASSERT_GE(room, writePos);
    std::memcpy(p, bytes.data(), writePos);
    b.UpdateWriteSpace(writePos);
    EXPECT_EQ(TakeAll(b).size(), readPos / 50);
    ASSERT_EQ(b.GetReadPos(), readPos);
    ASSERT_EQ(b.GetWritePos(), writePos);
}

}  // namespace

TEST(TARN_SUITE(StreamBuffer), OneFrameWholeAndSplit)
{
    std::vector<uint8_t> f = {0xCD, 0xAB, 0x00, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43};
    {
        StreamBuffer b(1000, TarnPacketId());
        Feed(b, f.data(), 9);
        EXPECT_EQ(TakeAll(b), std::vector<std::string>{"ABC"});
        EXPECT_EQ(b.GetReadPos(), b.GetWritePos());
    }
    {
        StreamBuffer b(1000, TarnPacketId());
        Feed(b, f.data(), 4);
        EXPECT_TRUE(TakeAll(b).empty());
        Feed(b, f.data() + 4, 5);
        EXPECT_EQ(TakeAll(b), std::vector<std::string>{"ABC"});
    }
}

// A frame that cannot be read leaves the read position at 0. An empty frame does this too: the
// valid frame behind it is not delivered, and no log line is checked for it.
TEST(TARN_SUITE(StreamBuffer), HeaderFaultsLeaveTheBuffer)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"empty frame", {0xCD, 0xAB, 0, 0, 0, 0, 0xCD, 0xAB, 0, 0, 0, 1, 0x41}, nullptr},
        {"wrong first byte", {0xCC, 0xAB, 0, 0, 0, 1, 0x41}, "the start pos is not head magic num, start:0"},
        {"wrong second byte", {0xCD, 0xAA, 0, 0, 0, 1, 0x41}, "the start pos is not head magic num, start:0"},
        {"incomplete", {0xCD, 0xAB, 0, 0, 0, 5, 0x41}, "#read no a frame: start :0, frameLen:5, end:7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        StreamBuffer b(1000, TarnPacketId());
        Feed(b, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        EXPECT_TRUE(TakeAll(b).empty());
        EXPECT_EQ(b.GetReadPos(), 0u);
        if (c.line != nullptr) {
            EXPECT_EQ(log.Count(c.line), 1u);
        }
    }
}

// The unread part moves to position 0 and the rest of the 1000 bytes is offered: with 950 written
// and 300 read, 650 stay and 350 are free. Those 650 bytes overlap their new place, so the copy
// must allow for overlap. In the last case nothing can move, and the frame fills the buffer
// exactly with 950 + 50.
TEST(TARN_SUITE(StreamBuffer), CompactionKeepsUnreadBytes)
{
    struct Case {
        const char* name;
        uint32_t writePos;
        uint32_t readPos;
        uint32_t offered;
        uint32_t rest;  // bytes still missing of the open frame
    };
    const std::vector<Case> cases = {
        {"unread bytes fit before the read position", 950, 900, 950, 200},
        {"unread bytes overlap their new place", 950, 300, 350, 200},
        {"nothing read yet: a frame filling the buffer", 950, 0, 50, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        StreamBuffer b(1000, TarnPacketId());
        Fill(b, c.writePos, c.readPos, c.rest);
        uint8_t* p = nullptr;
        uint32_t room = 0;
        b.GetWriteSpace(p, room);
        EXPECT_EQ(room, c.offered);
        EXPECT_EQ(b.GetReadPos(), 0u);
        EXPECT_EQ(b.GetWritePos(), c.writePos - c.readPos);
        EXPECT_EQ(log.Count("clearBuf"), 0u);
        // The open frame is still there and completes with its remaining bytes.
        std::vector<uint8_t> rest(c.rest, 'y');
        uint32_t fed = 0;
        while (fed < rest.size()) {
            fed += Feed(b, rest.data() + fed, static_cast<uint32_t>(rest.size() - fed));
            std::vector<std::string> got = TakeAll(b);
            if (!got.empty()) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0], std::string(c.writePos - c.readPos - 6 + c.rest, 'y'));
                EXPECT_EQ(fed, rest.size());
            }
        }
    }
}

TEST(TARN_SUITE(StreamBuffer), ReadLockBlocksCompaction)
{
    StreamBuffer b(1000, TarnPacketId());
    Fill(b, 950, 900);
    std::vector<uint8_t> f = Frame("Z");
    // Take a frame with the lock: the buffer must not move under the caller.
    StreamBuffer c(100, TarnPacketId());
    Feed(c, f.data(), static_cast<uint32_t>(f.size()));
    uint8_t* held = nullptr;
    uint32_t len = 0;
    c.GetFrame(true, held, len);
    ASSERT_NE(held, nullptr);
    uint8_t* p = nullptr;
    uint32_t room = 0;
    c.GetWriteSpace(p, room);
    // With the lock on, no room is offered at all, although 93 bytes are unused.
    EXPECT_EQ(room, 0u);
    EXPECT_EQ(held[0], 'Z');
    c.UnLockReadPos();
    c.GetWriteSpace(p, room);
    EXPECT_EQ(room, 100u);
    // The same with a plain GetFrame clearing the flag again.
    uint8_t* none = nullptr;
    // Asking for the lock sets it even when no complete frame is there and the result is null.
    b.GetFrame(true, none, len);
    EXPECT_EQ(none, nullptr);
    b.GetWriteSpace(p, room);
    EXPECT_EQ(room, 0u);
    b.GetFrame(false, none, len);
    b.GetWriteSpace(p, room);
    EXPECT_EQ(room, 950u);
}

TEST(TARN_SUITE(StreamBuffer), FrameStreamSplitAtEveryByte)
{
    std::mt19937 rng(9);
    std::vector<std::string> sent;
    std::vector<uint8_t> wire;
    for (int i = 0; i < 40; ++i) {
        std::string payload(1 + rng() % 300, static_cast<char>('a' + i % 26));
        // The fill letters repeat after 26 frames; the index in the first byte keeps all 40
        // payloads distinct.
        payload[0] = static_cast<char>(i);
        sent.push_back(payload);
        std::vector<uint8_t> f = Frame(payload, static_cast<uint8_t>(rng()));
        wire.insert(wire.end(), f.begin(), f.end());
    }
    for (uint32_t split = 1; split < wire.size(); ++split) {
        // A frame takes at most 306 bytes, so an unfinished one leaves room in 700 for more input
        // and the loop keeps moving.
        StreamBuffer b(700, TarnPacketId());
        std::vector<std::string> got;
        uint32_t pos = 0;
        // First read ends at the split point, later reads in random sizes.
        uint32_t step = split;
        while (pos < wire.size()) {
            uint32_t want = std::min<uint32_t>(step, static_cast<uint32_t>(wire.size()) - pos);
            // Feed may take less than wanted, for example when a step of 900 meets a buffer of
            // 700, so pos moves on by what was really taken.
            pos += Feed(b, wire.data() + pos, want);
            for (const std::string& s : TakeAll(b)) {
                got.push_back(s);
            }
            step = 1 + rng() % 900;
        }
        ASSERT_EQ(got, sent) << "split " << split;
    }
}

// The large frame needs 1806 bytes and can never fit in 500. Its bytes have to be dropped as they
// arrive, or the buffer would fill up and pos would stop moving. The two frames behind it show
// that the skip ends exactly at its last byte.
TEST(TARN_SUITE(StreamBuffer), OversizedFrameSkippedNextDelivered)
{
    LogCapture log;
    StreamBuffer b(500, TarnPacketId());
    std::vector<uint8_t> wire = Frame("first");
    std::vector<uint8_t> big = Frame(std::string(1800, 'B'));
    std::vector<uint8_t> next = Frame("after");
    wire.insert(wire.end(), big.begin(), big.end());
    wire.insert(wire.end(), next.begin(), next.end());
    wire.insert(wire.end(), next.begin(), next.end());
    std::vector<std::string> got;
    uint32_t pos = 0;
    while (pos < wire.size()) {
        pos += Feed(b, wire.data() + pos, std::min<uint32_t>(333, static_cast<uint32_t>(wire.size()) - pos));
        for (const std::string& s : TakeAll(b)) {
            got.push_back(s);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "after", "after"}));
    EXPECT_EQ(log.Count("exceeds the buffer"), 1u);
}

TEST(TARN_SUITE(StreamBuffer), WriteBeyondTheFreeSpaceStopsAtCapacity)
{
    LogCapture log;
    StreamBuffer b(200, TarnPacketId());
    EXPECT_EQ(b.UpdateWriteSpace(150), 0);
    // Only 50 bytes are left, so the write position stops at 200 and the call still returns 0.
    EXPECT_EQ(b.UpdateWriteSpace(80), 0);
    EXPECT_EQ(log.Count("impossiable, writeSize:80 > leftSize:50"), 1u);
    EXPECT_EQ(b.GetWritePos(), 200u);
    EXPECT_EQ(b.GetFrameLen(0, 5), 0u);
}
