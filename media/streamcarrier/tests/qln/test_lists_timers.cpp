/*
 * Tests the intrusive list, the TLV helpers, the UUID and byte-order functions, and the timer
 * service. Timer calls such as start, stop and destroy only queue a command; util_timer_cycle
 * applies the queue and fires what is due, so the tests alternate calls, cycles and steps of a
 * clock moved by Harness::Advance. Callbacks append their id to a shared Fired log, and the order
 * in that log is what gets checked. The last test runs the same service on the real clock with a
 * second thread doing the cycles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qln_list.h"
#include "qln_test_util.h"
#include "qln_util.h"

using qlntest::Harness;

namespace {

// The node must stay the first member, because the tests cast a node pointer straight back to
// Item.
struct Item {
    hlist_node node;
    int id;
};

// Returns the ids from front to back and checks the links on the way: each prev must name the node
// before it, with the head itself, seen as a node, before the first. In an empty list, last must
// therefore point at the head.
std::vector<int> Ids(const hlist_head& l) {
    std::vector<int> out;
    const hlist_node* prev = hlist_as_node(const_cast<hlist_head*>(&l));
    for (hlist_node* n = l.first; n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        prev = n;
        out.push_back(reinterpret_cast<Item*>(n)->id);
    }
    EXPECT_EQ(l.last, prev);
    EXPECT_EQ(l.count, out.size());
    return out;
}

}  // namespace

TEST(QlnList, OperationsKeepLinksAndCounts) {
    hlist_head a, b;
    hlist_init(&a);
    hlist_init(&b);
    Item it[6];
    for (int i = 0; i < 6; ++i) it[i] = {{}, i};

    hlist_add_tail(&a, &it[1].node);
    hlist_add_head(&a, &it[0].node);
    hlist_add_after(&a, &it[1].node, &it[2].node);
    EXPECT_EQ(Ids(a), (std::vector<int>{0, 1, 2}));
    // Removing the last node moves the tail link back, so a later append lands at the end.
    hlist_del(&a, &it[2].node);
    // The owner is cleared on removal. hlist_del_node is given no list and depends on this to do
    // nothing for a node that is in none.
    EXPECT_EQ(it[2].node.owner, nullptr);
    hlist_add_tail(&a, &it[3].node);
    EXPECT_EQ(Ids(a), (std::vector<int>{0, 1, 3}));
    hlist_del_node(&it[2].node);  // in no list: nothing
    EXPECT_EQ(Ids(a), (std::vector<int>{0, 1, 3}));

    EXPECT_EQ(reinterpret_cast<Item*>(hlist_pop_head(&a))->id, 0);
    hlist_del_node(&it[1].node);
    hlist_del_node(&it[3].node);
    EXPECT_EQ(Ids(a), std::vector<int>{});
    EXPECT_EQ(hlist_pop_head(&a), nullptr);
    hlist_add_tail(&a, &it[4].node);
    EXPECT_EQ(Ids(a), std::vector<int>{4});

    // Join: empty source changes nothing; into an empty list gives exactly the source.
    hlist_join(&a, &b);
    EXPECT_EQ(Ids(a), std::vector<int>{4});
    // Joining moves the nodes, so the source must be empty afterwards and usable again, as the
    // next appends show.
    hlist_join(&b, &a);
    EXPECT_EQ(Ids(b), std::vector<int>{4});
    EXPECT_EQ(Ids(a), std::vector<int>{});
    hlist_add_tail(&a, &it[0].node);
    hlist_add_tail(&a, &it[5].node);
    hlist_join(&b, &a);
    EXPECT_EQ(Ids(b), (std::vector<int>{4, 0, 5}));
    // Works only if the join also changed the owner of the moved nodes from a to b; otherwise the
    // count and tail of the wrong list would be updated.
    hlist_del_node(&it[5].node);
    EXPECT_EQ(Ids(b), (std::vector<int>{4, 0}));
    hlist_add_tail(&a, &it[5].node);
    EXPECT_EQ(Ids(a), std::vector<int>{5});
}

// An element is a type byte, a length byte and its data, and the length includes those two bytes.
// In {1, 2, 2, 4, 0, 0} the lengths 2 + 4 cover all 6 bytes, so it is valid.
TEST(QlnTlv, ValidityAndLookup) {
    const struct {
        std::vector<uint8_t> bytes;
        bool invalid;
    } cases[] = {
        {{1, 8, 0, 0, 0, 0, 0, 0}, false},
        {{1, 7, 0, 0, 0, 0, 0, 0}, true},        // odd length
        {{1, 6, 0, 0, 0, 0, 9}, true},           // trailing single byte
        {{1, 2, 2, 4, 0, 0}, false},
        {{1, 2, 2, 0}, true},                    // element shorter than 2
        {{1, 10, 0, 0}, true},                   // runs past the end
        {{}, true},                              // empty
    };
    for (const auto& c : cases)
        EXPECT_EQ(qln_tlv_invalid(c.bytes.data(), static_cast<uint16_t>(c.bytes.size())) != 0, c.invalid);
    EXPECT_NE(qln_tlv_invalid(nullptr, 4), 0);

    // Found even though a later element is malformed.
    uint8_t list[] = {1, 2, 5, 4, 0xAA, 0xBB, 7, 1, 0, 0};
    // The walk steps over the first element, whose length is 2, and finds type 5 at offset 2. It
    // never reaches the bad length of type 7.
    EXPECT_EQ(qln_tlv_get(list, sizeof list, 5), list + 2);
    // Type 9 is absent, so this walk does run into the malformed element and must end there with
    // null.
    EXPECT_EQ(qln_tlv_get(list, sizeof list, 9), nullptr);
    EXPECT_EQ(qln_tlv_get(list, 1, 1), nullptr);
    uint8_t good[] = {1, 2, 5, 4, 0xAA, 0xBB, 7, 2};
    // The lengths 2 + 4 add up to 6, the offset of the last element. Unlike the lookup, finding
    // the tail needs the whole list to be well formed, hence the null for list below.
    EXPECT_EQ(qln_tlv_get_tail(good, sizeof good), good + 6);
    EXPECT_EQ(qln_tlv_get_tail(list, sizeof list), nullptr);
    EXPECT_EQ(qln_tlv_get_tail(good, 0), nullptr);

    uint8_t buf[8] = {0};
    // An odd length is refused and the buffer stays untouched.
    EXPECT_EQ(qln_tlv_append(buf, 2, 9, 3), nullptr);
    EXPECT_EQ(buf[2], 0);
    // The new element starts at the used length, 2, and its 6 bytes end exactly at the end of the
    // 8-byte buffer.
    EXPECT_EQ(qln_tlv_append(buf, 2, 9, 6), buf + 2);
    EXPECT_EQ(buf[2], 9);
    EXPECT_EQ(buf[3], 6);
}

// Formats 16 bytes with Python's uuid module, as a reference independent of the code under test.
// It needs python3 on the PATH; if the command cannot run or prints nothing, the result is empty
// and the comparison in the test fails.
static std::string PythonUuid(const uint8_t* b) {
    std::string hex;
    char tmp[3];
    for (int i = 0; i < 16; ++i) {
        snprintf(tmp, sizeof tmp, "%02x", b[i]);
        hex += tmp;
    }
    std::string cmd = "python3 -c \"import uuid; print(str(uuid.UUID(bytes=bytes.fromhex('" + hex + "'))))\"";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char out[64] = {0};
    if (fgets(out, sizeof out, p) == nullptr) out[0] = 0;
    pclose(p);
    std::string s(out);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

TEST(QlnIds, UuidTextAndByteOrder) {
    uint8_t seq[16];
    for (int i = 0; i < 16; ++i) seq[i] = static_cast<uint8_t>(i);
    char text[40];
    // The filler shows where writing stopped: the text gets no terminating null, so the byte after
    // the requested length must still be '#'.
    memset(text, '#', sizeof text);
    qln_uuid_to_str(seq, 16, text, 36);
    EXPECT_EQ(std::string(text, 37), "00010203-0405-0607-0809-0a0b0c0d0e0f#");
    // A short text is filled and not overrun.
    memset(text, '#', sizeof text);
    qln_uuid_to_str(seq, 16, text, 9);
    EXPECT_EQ(std::string(text, 10), "00010203-#");

    // A fixed seed keeps the bytes the same in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    uint8_t rnd[16];
    for (auto& b : rnd) b = static_cast<uint8_t>(rng());
    qln_uuid_to_str(rnd, 16, text, 36);
    EXPECT_EQ(std::string(text, 36), PythonUuid(rnd));

    // The expected value is the byte-swapped one, which holds on a little-endian host.
    EXPECT_EQ(qln_htonll(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(qln_ntohll(qln_htonll(0xDEADBEEFCAFEF00Dull)), 0xDEADBEEFCAFEF00Dull);

    Harness h;
    Harness::SetNow(0x1122334455667788ll / 1000 * 1000 / 1000);
    memset(text, '#', sizeof text);
    // One byte less than the 36 of a full UUID text, so nothing may be written at all.
    qln_generate_uuid(text, 35);
    EXPECT_EQ(text[0], '#');
    qln_generate_uuid(text, 36);
    std::string s(text, 36);
    EXPECT_EQ(s[8], '-');
    EXPECT_EQ(s[23], '-');
    // Second half is the monotonic time in microseconds, big-endian.
    char mono[17];
    snprintf(mono, sizeof mono, "%016llx", static_cast<unsigned long long>(util_get_cur_time_us(1)));
    // Characters 19 to 22 and 24 to 35 are 4 + 12 = 16 hex digits, the whole 64-bit time once the
    // dash at 23 is skipped.
    EXPECT_EQ(s.substr(19, 4) + s.substr(24), mono);
}

namespace {

struct Fired {
    std::vector<int> order;
};
// The argument of a timer callback. It carries the service and the timer's own pointer so that the
// callback can start its timer again; a restart of 0 means it does not. It has to outlive the
// timer, which keeps its address.
struct Probe {
    Fired* log;
    int id;
    util_timer_service* svc = nullptr;
    int64_t restart = 0;
    util_timer* self = nullptr;
};

void OnFire(void* arg) {
    Probe* p = static_cast<Probe*>(arg);
    p->log->order.push_back(p->id);
    // Runs inside a cycle, so the start is only queued and takes effect in a later cycle.
    if (p->restart > 0) util_timer_start(p->svc, p->self, p->restart);
}

void OnSlowFire(void* arg) {
    OnFire(arg);
    // Makes the callback seem to last 30 ms by moving the test clock, which lets the time budget
    // of a cycle be tested without waiting.
    Harness::Advance(30000);
}

}  // namespace

// Runs each TEST_P once per service type. Timers from Make are remembered and destroyed in
// TearDown, since the service does not free idle ones by itself. The harness is declared before
// the service, so it is set up earlier and goes away later.
class QlnTimer : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_EQ(util_timer_init(&svc, GetParam()), 0); }
    void TearDown() override {
        // Idle timers belong to their creator: destroy whatever the test left.
        if (!made.empty()) {
            for (util_timer* t : made) util_timer_destroy(&svc, t);
            // The destroys above are only queued; this cycle carries them out before the service
            // goes away.
            util_timer_cycle(&svc);
        }
        util_timer_deinit(&svc);
    }
    util_timer* Make(Probe& p, util_timer_cb cb = OnFire) {
        p.svc = &svc;
        p.self = util_timer_create(cb, &p);
        made.push_back(p.self);
        return p.self;
    }
    void Destroy(util_timer* t) {
        // Forgetting the timer first keeps TearDown from destroying it a second time. The timer
        // must come from Make.
        made.erase(std::find(made.begin(), made.end(), t));
        util_timer_destroy(&svc, t);
    }
    std::vector<util_timer*> made;
    Harness h;
    util_timer_service svc{};
    Fired fired;
};

TEST_P(QlnTimer, StopRulesAndOrder) {
    Probe a{&fired, 1}, b{&fired, 2}, c{&fired, 3};
    util_timer* ta = Make(a);
    util_timer* tb = Make(b);
    util_timer* tc = Make(c);
    // A stop of a never-started timer queues nothing.
    util_timer_stop(&svc, ta);
    // The count is read before any cycle, so it shows that the stop was dropped at once rather
    // than queued and ignored later.
    EXPECT_EQ(svc.commands.count, 0u);
    // Start then stop before the cycle: the stop wins.
    util_timer_start(&svc, tc, 1000);
    util_timer_stop(&svc, tc);
    // Equal periods fire in start order.
    util_timer_start(&svc, tb, 1000);
    util_timer_start(&svc, ta, 1000);
    util_timer_cycle(&svc);
    // Steps to one microsecond before the period of 1000 is over; nothing may fire until the next
    // step of 1.
    Harness::Advance(999);
    util_timer_cycle(&svc);
    EXPECT_TRUE(fired.order.empty());
    Harness::Advance(1);
    util_timer_cycle(&svc);
    // Timer 2 was started before timer 1, although it was created after it. Timer 3 is missing
    // because its stop came before the cycle.
    EXPECT_EQ(fired.order, (std::vector<int>{2, 1}));
    EXPECT_EQ(ta->state, UTIL_TIMER_IDLE);
    Harness::Advance(10000);
    util_timer_cycle(&svc);
    EXPECT_EQ(fired.order, (std::vector<int>{2, 1}));  // single-shot

    // A stop of an active timer takes it out.
    util_timer_start(&svc, ta, 500);
    util_timer_cycle(&svc);
    util_timer_stop(&svc, ta);
    Harness::Advance(1000);
    util_timer_cycle(&svc);
    EXPECT_EQ(fired.order.size(), 2u);
    Destroy(tc);
    // The destroy takes effect, and logs its line, only in this cycle.
    util_timer_cycle(&svc);
    EXPECT_TRUE(Harness::Has("destroy the timer success"));
}

// A sorted service keeps its timers in expiry order, equal expiries in start
// order, whatever order the periods come in, whatever is already waiting and
// whichever of equal timers was stopped or started again.
TEST(QlnTimerSorted, ExpiryOrderWithEqualTimesInStartOrder) {
    Harness h;
    util_timer_service svc{};
    ASSERT_EQ(util_timer_init(&svc, UTIL_TIMER_SORTED), 0);
    Fired fired;
    // Sized once and never grown, because the timers hold pointers to the elements. The test uses
    // ids 0 to 17.
    std::vector<Probe> probes(20);
    std::vector<std::pair<int64_t, int>> due;  // (expiry, id) of the live timers, in start order
    // The test's own copy of the time, counted from 0. It moves only in turn(), together with the
    // harness clock, so that at + period is the expiry the service computes.
    int64_t at = 0;
    auto start = [&](int id, int64_t period) {
        Probe& p = probes[id];
        if (p.self == nullptr) {
            p.log = &fired;
            p.id = id;
            p.self = util_timer_create(OnFire, &p);
        }
        util_timer_start(&svc, p.self, period);
        // A restarted timer loses its old place and goes behind those already started, which puts
        // it last among equal expiries.
        due.erase(std::remove_if(due.begin(), due.end(), [&](const auto& d) { return d.second == id; }), due.end());
        due.emplace_back(at + period, id);
    };
    auto stop = [&](int id) {
        util_timer_stop(&svc, probes[id].self);
        due.erase(std::remove_if(due.begin(), due.end(), [&](const auto& d) { return d.second == id; }), due.end());
    };
    auto turn = [&] {
        // The cycle has to come before the clock step, so that new starts are counted from the
        // time recorded in due.
        util_timer_cycle(&svc);
        Harness::Advance(1000);
        at += 1000;
    };
    int id = 0;
    // Ids 0 to 8, with shared expiries at 10000 (1 and 3), 20000 (6 and 8), 30000 (2 and 5) and
    // 90000 (4 and 7).
    for (int64_t period : {50000, 10000, 30000, 10000, 90000, 30000, 20000, 90000, 20000}) start(id++, period);
    turn();
    // Ids 9 to 14, started at 1000. Id 14 expires at 1000 + 89000 = 90000 and so joins 4 and 7.
    for (int64_t period : {40000, 5000, 80000, 40000, 200000, 89000}) start(id++, period);  // among those waiting
    turn();
    // Timers leave from the middle, the front and the end of equal ones, and a
    // time's only timer; new ones take those times.
    stop(7);
    stop(2);
    stop(14);
    stop(0);
    // The time is now 2000, so 8000 leads to 10000 again. In the same way 28000 gives 30000, 88000
    // gives 90000 and 48000 gives 50000.
    start(3, 8000);       // again, due with 1
    start(id++, 28000);   // due with 5
    start(id++, 88000);   // due with 4
    start(id++, 48000);   // 0's time
    turn();
    // Only the expiry is compared and the sort is stable, so equal times keep their start order.
    // The result is 10, 1, 3, 6, 8, 5, 15, 9, 12, 17, 11, 4, 16, 13.
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int> want;
    for (const auto& d : due) want.push_back(d.second);
    Harness::Advance(300000);
    // All 14 timers are overdue and must fire in this one cycle. The callbacks do not move the
    // clock, so the time budget is not used up.
    util_timer_cycle(&svc);
    EXPECT_EQ(fired.order, want);
    for (Probe& p : probes)
        if (p.self != nullptr) util_timer_destroy(&svc, p.self);
    util_timer_cycle(&svc);
    util_timer_deinit(&svc);
}

TEST_P(QlnTimer, RestartFromCallbackAndShortenedPeriod) {
    Probe a{&fired, 1}, b{&fired, 2}, c{&fired, 3};
    a.restart = 2000;
    util_timer* ta = Make(a);
    util_timer* tb = Make(b);
    util_timer* tc = Make(c);
    util_timer_start(&svc, ta, 1000);
    util_timer_cycle(&svc);
    Harness::Advance(1000);
    util_timer_cycle(&svc);  // fires, queues its restart
    EXPECT_EQ(fired.order, std::vector<int>{1});
    // Cleared so that the second firing does not start the timer once more.
    a.restart = 0;
    Harness::Advance(500);
    util_timer_cycle(&svc);  // restart applied here: due 2000 us later
    // The period counts from the cycle that applied the restart at 1500, not from the callback at
    // 1000, so the timer is due at 3500. This step reaches 3499.
    Harness::Advance(1999);
    util_timer_cycle(&svc);
    EXPECT_EQ(fired.order.size(), 1u);
    Harness::Advance(1);
    util_timer_cycle(&svc);
    EXPECT_EQ(fired.order, (std::vector<int>{1, 1}));

    // A timer shortened behind later ones is re-sorted and fires first.
    fired.order.clear();
    util_timer_start(&svc, tb, 5000);
    util_timer_start(&svc, tc, 10000);
    util_timer_cycle(&svc);
    // Timer 3 waits behind timer 2, with 10000 against 5000. The new period of 100 must move it to
    // the front.
    util_timer_update_period(&svc, tc, 100);
    util_timer_cycle(&svc);
    Harness::Advance(100);
    util_timer_cycle(&svc);
    EXPECT_EQ(fired.order, std::vector<int>{3});
    Harness::Advance(5000);
    util_timer_cycle(&svc);
    EXPECT_EQ(fired.order, (std::vector<int>{3, 2}));
}

TEST_P(QlnTimer, BudgetCutLeavesTheRestForNextCycle) {
    Probe p[4] = {{&fired, 0}, {&fired, 1}, {&fired, 2}, {&fired, 3}};
    for (auto& x : p) util_timer_start(&svc, Make(x, OnSlowFire), 100);
    util_timer_cycle(&svc);
    Harness::Advance(100);
    // After the first callback 30000 us are spent, after the second 60000, which is over the
    // budget of 50000. The budget is looked at between callbacks, so the second one still runs to
    // its end.
    util_timer_cycle(&svc);  // 30 ms each: two fit into 50 ms
    EXPECT_EQ(fired.order, (std::vector<int>{0, 1}));
    EXPECT_TRUE(Harness::Has("[util_process_timeout_timer_list:"));
    EXPECT_TRUE(Harness::Has("spend more than 50000 us to process timeout timers, try next time"));
    // The clock is not moved here: timers 2 and 3 are already due and get a fresh budget.
    util_timer_cycle(&svc);
    EXPECT_EQ(fired.order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_P(QlnTimer, BadMarkersAndTeardownFreeEverything) {
    // A zeroed struct lacks the marker that util_timer_create sets, so start, update and release
    // must each refuse it and queue nothing.
    util_timer fake{};
    util_timer_start(&svc, &fake, 10);
    util_timer_update_period(&svc, &fake, 10);
    util_timer_release(&fake);
    EXPECT_TRUE(Harness::Has("start failed: timer has been freed or not inited"));
    EXPECT_TRUE(Harness::Has("update failed: timer has been freed or not inited"));
    EXPECT_TRUE(Harness::Has("release failed: timer has been freed or not inited"));
    EXPECT_EQ(svc.commands.count, 0u);
    EXPECT_EQ(util_timer_create(nullptr, nullptr), nullptr);
    EXPECT_TRUE(Harness::Has("invalid arg"));

    // Timers in every list and in queued commands: teardown frees them (checked by ASan).
    Probe p[3] = {{&fired, 0}, {&fired, 1}, {&fired, 2}};
    util_timer* t0 = Make(p[0]);
    util_timer* t1 = Make(p[1]);
    util_timer* t2 = Make(p[2]);
    util_timer_start(&svc, t0, 10);
    util_timer_start(&svc, t1, 100000);
    util_timer_cycle(&svc);
    Destroy(t2);  // new: freed with its command
    Destroy(t1);  // active: freed with the active list
    // With made empty, TearDown skips its destroys and its cycle, so util_timer_deinit meets a
    // filled active list and two destroy commands still in the queue.
    made.clear();  // t0 is active: freed with the active list
}

INSTANTIATE_TEST_SUITE_P(Types, QlnTimer, ::testing::Values(UTIL_TIMER_SORTED, UTIL_TIMER_UNSORTED));

TEST(QlnTimerService, InitRefusesTypesAndGlobalService) {
    Harness h;
    util_timer_service svc{};
    EXPECT_EQ(util_timer_init(&svc, 2), -1);
    EXPECT_TRUE(Harness::Has("invalid timer type 2"));

    ASSERT_EQ(qln_timer_init(), 0);
    util_timer_service* first = g_qln_timers;
    // A second init succeeds but must keep the existing service, since timers may already depend
    // on it.
    ASSERT_EQ(qln_timer_init(), 0);
    EXPECT_EQ(g_qln_timers, first);
    Fired fired;
    Probe p{&fired, 5};
    util_timer* t = qln_timer_create(OnFire, &p);
    qln_timer_start(t, 10);
    qln_timer_cycle();
    Harness::Advance(10);
    qln_timer_cycle();
    EXPECT_EQ(fired.order, std::vector<int>{5});
    qln_timer_reset(t, 10);
    // The stop follows the reset within the same cycle and wins, so the timer is idle when it is
    // destroyed.
    qln_timer_stop(t);
    qln_timer_cycle();
    qln_timer_destroy(t);
    // No cycle runs after the destroy, so the shutdown itself has to deal with the queued command.
    qln_timer_uinit();
    EXPECT_EQ(g_qln_timers, nullptr);
}

// The timer is started on this thread while another one runs the cycles, so the command queue is
// used from two threads here.
TEST(QlnTimerService, RealClockFiresOnRealThread) {
    Harness h(false);
    util_timer_service svc{};
    ASSERT_EQ(util_timer_init(&svc, UTIL_TIMER_SORTED), 0);
    std::atomic<int> hits{0};
    util_timer* t = util_timer_create([](void* a) { ++*static_cast<std::atomic<int>*>(a); }, &hits);
    std::atomic<bool> stop{false};
    std::thread cycler([&] {
        while (!stop) {
            util_timer_cycle(&svc);
            util_sleep_ms(1);
        }
    });
    util_timer_start(&svc, t, 2000);
    // Gives the timer about two seconds to fire, far more than its 2 ms, but leaves as soon as it
    // has.
    for (int i = 0; i < 2000 && hits == 0; ++i) util_sleep_ms(1);
    stop = true;
    // The thread must have ended before the service is torn down, or a cycle could still be using
    // it.
    cycler.join();
    EXPECT_EQ(hits.load(), 1);
    util_timer_deinit(&svc);
    // Having fired, the timer is idle and in none of the service's lists, so the teardown leaves
    // it to its creator to free.
    util_timer_release(t);
}
