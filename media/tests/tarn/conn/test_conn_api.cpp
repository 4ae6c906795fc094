// The connection functions of the interface over the test adapter: the
// parameter keys, creation and deletion, and the settings that reach the
// adapter and the streams.
#include <gtest/gtest.h>

#include <cstring>

#include "conn_fixture.h"
#include "stream/stream_map.h"

using conntest::ConnTest;
using conntest::Sink;

namespace {

// Error-level lines since the last clear (the threshold is set to 1 around
// the call, so only errors reach the sink).
std::vector<std::string> ErrorsOf(const std::function<int32_t()>& call, int32_t& result)
{
    // The threshold is global, so the old value is put back before returning; otherwise later
    // checks on logged lines would miss everything below error level.
    const int32_t level = tarn::LogTrace::GetLogLevel();
    tarn::LogTrace::SetLogLevel(1);
    Sink::Clear();
    result = call();
    tarn::LogTrace::SetLogLevel(level);
    return Sink::All();
}

void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want, const std::string& row)
{
    // A wrong count ends this helper before the loop could index past the shorter list. It leaves
    // only the helper, so the calling test goes on with its next row.
    ASSERT_EQ(want.size(), got.size()) << row;
    for (size_t i = 0; i < want.size(); ++i) {
        // Each wanted text has to be part of the line at the same position, so order matters but
        // prefixes and suffixes do not.
        EXPECT_NE(std::string::npos, got[i].find(want[i])) << row << ": " << got[i];
    }
}

}  // namespace

// Runs a table of calls that must each answer -1 and log exactly the listed errors. The first row
// passes both a null value and a null handle and expects only the value line, which pins the value
// check as the earlier one.
TEST_F(ConnTest, TARN_SUITE(ConnKeyRefusals))
{
    // Shared by the rows through capture by reference. The key 2 rows set it inside the lambda, so
    // each value is in place just before its call and not when the table is built.
    uint32_t u = 0;
    struct Row {
        const char* name;
        std::function<int32_t()> call;
        std::vector<std::string> lines;
    };
    // With a header of 21 bytes, 399 and 1451 are both well above it, so only the size range can
    // refuse them. ConnKeyTable takes 400 and 1450, which fixes the range as 400 to 1450
    // inclusive.
    adapter->SetHeadLen(21);
    const std::vector<Row> rows = {
        {"set null value, null handle", [] { return QueltoConnSetParams(nullptr, 0, nullptr); },
         {"invalid params: value is null"}},
        {"get null value", [this] { return QueltoConnGetParams(handle, 2, nullptr); },
         {"invalid params: value is null"}},
        {"set null handle", [&] { return QueltoConnSetParams(nullptr, 2, &u); },
         {"invalid params: connHandle is null", "invalid params or connec is null"}},
        {"get null handle", [&] { return QueltoConnGetParams(nullptr, 2, &u); },
         {"invalid params: connHandle is null", "invalid params or connec is null"}},
        {"set key 11", [&] { return QueltoConnSetParams(handle, 11, &u); },
         {"invalid params: key 11", "invalid params or connec is null"}},
        {"get key 11", [&] { return QueltoConnGetParams(handle, 11, &u); },
         {"invalid params: key 11", "invalid params or connec is null"}},
        {"key 2 = 0", [&] { u = 0; return QueltoConnSetParams(handle, 2, &u); }, {"maxSize:0"}},
        {"key 2 = 399", [&] { u = 399; return QueltoConnSetParams(handle, 2, &u); }, {"maxSize:399"}},
        {"key 2 = 1451", [&] { u = 1451; return QueltoConnSetParams(handle, 2, &u); }, {"maxSize:1451"}},
        {"key 2 = max", [&] { u = 0xFFFFFFFFu; return QueltoConnSetParams(handle, 2, &u); }, {"maxSize:4294967295"}},
        {"key 5 = 2", [&] { uint8_t b = 2; return QueltoConnSetParams(handle, 5, &b); }, {"Set m_enableTS4OWD 2"}},
        {"key 4 = 7", [&] { int32_t m = 7; return QueltoConnSetParams(handle, 4, &m); },
         {"create PQ failed, cannot support prioMode:7"}},
        {"set key 10", [&] { u = 1; return QueltoConnSetParams(handle, 10, &u); },
         {"The current version don't support this feature. Please wait for the next version."}},
        {"get key 10", [&] { return QueltoConnGetParams(handle, 10, &u); },
         {"The current version don't support this feature. Please wait for the next version."}},
    };
    for (const auto& row : rows) {
        int32_t r = 0;
        const auto lines = ErrorsOf(row.call, r);
        EXPECT_EQ(-1, r) << row.name;
        ExpectLines(lines, row.lines, row.name);
    }
    // None of them changed anything.
    uint32_t size = 0;
    // The receiving variables start at values other than the expected ones (0, -1 and 9), so a get
    // that answers 0 without writing would be caught.
    EXPECT_EQ(0, QueltoConnGetParams(handle, 2, &size));
    EXPECT_EQ(1350u, size);
    int32_t mode = -1;
    EXPECT_EQ(0, QueltoConnGetParams(handle, 4, &mode));
    EXPECT_EQ(1, mode);
    uint8_t owd = 9;
    EXPECT_EQ(0, QueltoConnGetParams(handle, 5, &owd));
    EXPECT_EQ(0, owd);
    // The four refused sizes must stop in the connection; had one been passed on, this count would
    // be above 1.
    EXPECT_EQ(1u, adapter->Count("SetMaxPacketSize"));  // the one of construction
}

// Goes through the keys on one connection, so later steps see what earlier ones left behind.
// Changed settings such as the log level and header length are put back where the following steps
// depend on them.
TEST_F(ConnTest, TARN_SUITE(ConnKeyTable))
{
    // key 0: threshold and the QUIC side.
    uint32_t level = 4;
    EXPECT_EQ(0, QueltoConnSetParams(handle, 0, &level));
    level = 0;
    EXPECT_EQ(0, QueltoConnGetParams(handle, 0, &level));
    EXPECT_EQ(4u, level);
    EXPECT_EQ(4, tarn::LogTrace::GetLogLevel());
    EXPECT_EQ(1u, adapter->Count("UpdateLogLevel"));
    EXPECT_EQ(1u, Sink::Count("set logLevel 3 -> 4"));
    // Back to 3, the level the logged change started from, since the threshold outlives this
    // connection.
    level = 3;
    EXPECT_EQ(0, QueltoConnSetParams(handle, 0, &level));

    // key 1: stored and passed on; the adapter's result comes back.
    QueltoCcParams cc{500, 100, 200, 4, 0};  // minimum above maximum
    // The refusal makes the adapter's answer distinguishable from a plain success. The get below
    // must still return the new values, so a refused set does not roll back what was stored.
    adapter->Refuse("SetCcParams");
    EXPECT_EQ(-1, QueltoConnSetParams(handle, 1, &cc));
    QueltoCcParams got{};
    EXPECT_EQ(0, QueltoConnGetParams(handle, 1, &got));
    EXPECT_EQ(0, std::memcmp(&cc, &got, sizeof(cc)));

    // key 2: 400 and 1450 taken.
    for (uint32_t size : {400u, 1450u}) {
        uint32_t v = size;
        EXPECT_EQ(0, QueltoConnSetParams(handle, 2, &v)) << size;
        v = 0;
        EXPECT_EQ(0, QueltoConnGetParams(handle, 2, &v));
        EXPECT_EQ(size, v);
    }
    // ... and refused when not above the header length.
    adapter->SetHeadLen(500);
    uint32_t small = 450;
    Sink::Clear();
    EXPECT_EQ(-1, QueltoConnSetParams(handle, 2, &small));
    EXPECT_EQ(1u, Sink::Count("maxSize:450 < fdaHeadLen:500"));
    // Equal is refused as well: 500 less a header of 500 would leave no room for payload.
    small = 500;
    EXPECT_EQ(-1, QueltoConnSetParams(handle, 2, &small));
    adapter->SetHeadLen(21);

    // key 3: no bounds.
    for (uint32_t n : {0u, 1000u}) {
        uint32_t v = n;
        EXPECT_EQ(0, QueltoConnSetParams(handle, 3, &v));
        // 7 is neither of the tested values, so an untouched variable cannot pass as 0 or 1000.
        v = 7;
        EXPECT_EQ(0, QueltoConnGetParams(handle, 3, &v));
        EXPECT_EQ(n, v);
    }

    // keys 6, 7: nothing; key 9: stored for the turn, its get writes nothing.
    for (uint32_t key : {6u, 7u}) {
        uint32_t v = 1234;
        EXPECT_EQ(0, QueltoConnSetParams(handle, key, &v));
        EXPECT_EQ(0, QueltoConnGetParams(handle, key, &v));
        EXPECT_EQ(1234u, v);
    }
    uint32_t rate = 5000;
    EXPECT_EQ(0, QueltoConnSetParams(handle, 9, &rate));
    // Overwritten with 77 so that the unchanged value proves the get left the variable alone, and
    // did not return the stored 5000.
    rate = 77;
    EXPECT_EQ(0, QueltoConnGetParams(handle, 9, &rate));
    EXPECT_EQ(77u, rate);
#if !defined(TARN_BUILD_CARRIER)
    // The set only parks the rate. The next processing turn hands it to the adapter once and
    // resets the pending value to 0.
    EXPECT_EQ(5000u, Conn()->GetPendingPerceptRate());
    EXPECT_EQ(0u, adapter->Count("PerceptToTargetrate"));
    uint32_t idle = 9;
    EXPECT_EQ(0, QueltoConnProcess(handle, nullptr, 1, &idle));
    EXPECT_EQ(1u, adapter->Count("PerceptToTargetrate"));
    EXPECT_EQ(0u, Conn()->GetPendingPerceptRate());
#endif

    // key 8: any value passes through.
    uint32_t scene = 0x7FFFFFFF;
    EXPECT_EQ(0, QueltoConnSetParams(handle, 8, &scene));
    scene = 0;
    EXPECT_EQ(0, QueltoConnGetParams(handle, 8, &scene));
    EXPECT_EQ(0x7FFFFFFFu, scene);
    // An assertion that stops the test, because back() on an empty record would be undefined. The
    // UpdateScene call has to be the last one recorded for the value check to hold.
    ASSERT_GE(adapter->Count("UpdateScene"), 1u);
    EXPECT_EQ(0x7FFFFFFFu, adapter->Calls().back().value);

    // key 4: round robin, then the current mode again.
    int32_t mode = 0;
    EXPECT_EQ(0, QueltoConnSetParams(handle, 4, &mode));
    // Set to 1, the mode before the change, so that reading 0 shows the switch took effect.
    mode = 1;
    EXPECT_EQ(0, QueltoConnGetParams(handle, 4, &mode));
    EXPECT_EQ(0, mode);
    // The queue in place after the switch starts out empty.
    EXPECT_FALSE(Conn()->GetPriorityQueue()->HaveDataGram());
    EXPECT_EQ(0, QueltoConnSetParams(handle, 4, &mode));
}

TEST_F(ConnTest, TARN_SUITE(ConnOneWayDelaySwitch))
{
    uint8_t v = 0;
    // The switch starts at 0, so this set succeeds without reaching the adapter. Of the three sets
    // here only the change from 0 to 1 does, which gives the count of 1.
    EXPECT_EQ(0, QueltoConnSetParams(handle, 5, &v));  // current value
    EXPECT_EQ(0u, adapter->Count("SetEnableTS4OWD"));
    v = 1;
    EXPECT_EQ(0, QueltoConnSetParams(handle, 5, &v));
    EXPECT_EQ(0, QueltoConnSetParams(handle, 5, &v));
    EXPECT_EQ(1u, adapter->Count("SetEnableTS4OWD"));
    // Looks at the whole record, the calls made during construction included, as nothing has
    // cleared it.
    EXPECT_FALSE(adapter->AnyUnderConnLock());

    // Once a stream exists neither the switch nor the queue kind changes.
    ASSERT_NE(nullptr, AddStream(1, 0, 1, 0x100, 0x200));
    // Has to differ from the current 1: setting the value already in force is accepted, as the
    // mode check below shows for key 4.
    v = 0;
    int32_t r = 0;
    const auto lines = ErrorsOf([&] { return QueltoConnSetParams(handle, 5, &v); }, r);
    EXPECT_EQ(-1, r);
    ExpectLines(lines, {"Set m_enableTS4OWD 0"}, "after a stream");
    int32_t mode = 0;
    EXPECT_EQ(-1, QueltoConnSetParams(handle, 4, &mode));
    mode = 1;
    EXPECT_EQ(0, QueltoConnSetParams(handle, 4, &mode));  // the current mode still gives 0
    // Reads 1 again, so the refused set after the stream was added left the switch as it was.
    v = 9;
    EXPECT_EQ(0, QueltoConnGetParams(handle, 5, &v));
    EXPECT_EQ(1, v);
}

TEST_F(ConnTest, TARN_SUITE(ConnSettingsReachStreams))
{
    tarn::TarnStreamImpl* send = AddStream(1, 0, 1, 0x100, 0x200);
    tarn::TarnStreamImpl* recv = AddStream(2, 0, 2, 0x300, 0x400);
    ASSERT_NE(nullptr, send);
    ASSERT_NE(nullptr, recv);
    // Drops the calls made by construction and by adding the streams, so the counts at the end
    // belong to these settings alone.
    adapter->ClearCalls();

    uint32_t size = 1450;
    EXPECT_EQ(0, QueltoConnSetParams(handle, 2, &size));
    // Streams get the size less the header: 1450 - 21 = 1429 bytes, the same for both directions.
    EXPECT_EQ(1450u - 21u, send->GetMaxPacketSize());
    EXPECT_EQ(1450u - 21u, recv->GetMaxPacketSize());
    // The queue only ever raises its round-robin room.
    EXPECT_GE(Conn()->GetPriorityQueue()->GetRRSize(), 1450u - 21u);

    uint32_t scene = 1;
    EXPECT_EQ(0, QueltoConnSetParams(handle, 8, &scene));
    // Scene 1 leaves delay smoothing off in the receiving stream and scene 2 turns it on; testing
    // both shows that a scene change reaches a stream that already exists.
    EXPECT_FALSE(conntest::DelaySmooth(recv));
    scene = 2;
    EXPECT_EQ(0, QueltoConnSetParams(handle, 8, &scene));
    EXPECT_TRUE(conntest::DelaySmooth(recv));
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(1u, Sink::Count("SetScene scene old:1, new:2"));
#else
    EXPECT_EQ(1u, Sink::Count("Change the scene from 1 to 2."));
#endif

    // Every adapter call of these settings was made outside the connection lock.
    EXPECT_EQ(1u, adapter->Count("SetMaxPacketSize"));
    EXPECT_EQ(2u, adapter->Count("UpdateScene"));
    EXPECT_FALSE(adapter->AnyUnderConnLock());
    // Complements the check above: that one looks at the connection lock during adapter calls,
    // this one at the count of lock order violations.
    EXPECT_EQ(0u, tarn::lockorder::Violations());
}
