// What the connection tests read at the adapter's table: the engine calls of
// the connection (parameters, ticks, received packets, real-time inputs),
// each passed on to the real engine, and single calls a test makes fail.
#ifndef SC_CONN_TEST_SUPPORT_H
#define SC_CONN_TEST_SUPPORT_H

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/StreamCarrierCommon.h"
#include "frame_test_support.h"
#include "queltoAdapter/QueltoAdapter.h"

namespace sctest {

// A recorded parameter call. The bytes are copied during the call, so they outlive the caller's
// buffer; they stay empty for a null value or a key of 11 and above.
struct ConnCall {
    uint32_t key = 0;
    std::vector<uint8_t> value;
};

// Ticks are stored when they finish, so the list is in order of completion. `begin` and `end` stay
// 0 for a connection tick, which has no stream.
struct Tick {
    int64_t ms = 0;
    const QueltoStreamHandle* stream = nullptr;
    uint32_t mask = 0;
    uint64_t begin = 0, end = 0;  // in the order of Mark()
};

// Holds its own copies of the key and suite, because the init parameters only point at the
// caller's memory.
struct CreateCall {
    uint32_t quicMode = 0;
    uint32_t disableProtection = 0;
    uint32_t localKeyLen = 0;
    std::vector<uint8_t> localKey;
    std::string suite;
};

// One recorder at a time; installed by its constructor, removed by its destructor.
class ConnRecorder {
public:
    ConnRecorder()
    {
        // Set before the table is installed, so that the first call coming through the new entries
        // already finds its recorder.
        Self() = this;
        m_table.table.ConnSetParams = &SetParams;
        m_table.table.ConnProcess = &Process;
        m_table.table.ConnRecvPacket = &RecvPacket;
        m_table.table.ConnCreate = &Create;
        m_table.table.StreamCreate = &StreamCreate;
        m_table.table.StreamInputRealTimeData = &RealTime;
        m_table.Install();
    }
    ~ConnRecorder()
    {
        // A tick may still be parked in Process; without this its thread would go on waiting for a
        // release.
        Release();
        QueltoAdapterSetTableForTest(nullptr);
        Self() = nullptr;
    }

    std::vector<ConnCall> Params()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_params;
    }
    std::vector<Tick> Ticks()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_ticks;
    }
    std::vector<uint8_t> FirstBytes()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_recvFirst;
    }
    std::vector<CreateCall> Creates()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_creates;
    }
    std::vector<std::pair<const QueltoStreamHandle*, std::vector<uint8_t>>> RealTimeInputs()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_realTime;
    }
    // The SSRC the engine stream of a handle was made for (0 when unknown).
    uint32_t SsrcOf(const QueltoStreamHandle* h)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        // Searched from the newest entry back, since the engine may reuse a handle's address: with
        // (h, 10) and later (h, 20) stored, h gives 20.
        for (auto it = m_streamSsrc.rbegin(); it != m_streamSsrc.rend(); ++it) {
            if (it->first == h) {
                return it->second;
            }
        }
        return 0;
    }
    // Empties the recorded calls only. The stream-to-SSRC list stays, so streams made earlier
    // still resolve, and the event counter runs on, so marks from before and after can be
    // compared.
    void Clear()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_params.clear();
        m_ticks.clear();
        m_recvFirst.clear();
        m_creates.clear();
        m_realTime.clear();
    }

    // While set, StreamCreate returns null without reaching the engine or recording anything.
    std::atomic<bool> refuseStreams{false};
    std::atomic<bool> busy{false};          // the connection tick reports work due
    std::atomic<int> slowStreamTickMs{0};  // mask-6 stream ticks take this long

    // The next number of the one order of events that ticks' begin and end take theirs from.
    uint64_t Mark() { return ++m_seq; }
    // The next tick of a stream other than `notSsrc` waits, once its engine
    // call is done, until Release().
    void HoldNextStreamTick(uint32_t notSsrc)
    {
        std::lock_guard<std::mutex> lk(m_gateMu);
        m_hold = true;
        m_held = false;
        m_holdNot = notSsrc;
    }
    // Returns false when the limit passes first. `m_held` survives Release(), so only a new
    // HoldNextStreamTick() makes this wait again.
    bool WaitStreamTickHeld(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lk(m_gateMu);
        return m_gateCv.wait_for(lk, limit, [&] { return m_held; });
    }
    // Also cancels a hold that no tick has run into yet.
    void Release()
    {
        std::lock_guard<std::mutex> lk(m_gateMu);
        m_hold = false;
        m_gateCv.notify_all();
    }

private:
    static ConnRecorder*& Self()
    {
        static ConnRecorder* self = nullptr;
        return self;
    }
    static int32_t SetParams(QueltoConnHandle* c, uint32_t key, void* value)
    {
        if (ConnRecorder* r = Self()) {
            // Bytes to copy for each key: key 1 takes a whole QueltoCcParams, the others 4 bytes.
            // The test against 11 below keeps the index inside this array, so a new key needs both
            // changed.
            static const size_t kSize[] = {4, sizeof(QueltoCcParams), 4, 4, 4, 4, 4, 4, 4, 4, 4};
            ConnCall call;
            call.key = key;
            if (value != nullptr && key < 11) {
                const auto* p = static_cast<const uint8_t*>(value);
                call.value.assign(p, p + kSize[key]);
            }
            std::lock_guard<std::mutex> lk(r->m_mu);
            r->m_params.push_back(std::move(call));
        }
        return QueltoEngineApiTable().ConnSetParams(c, key, value);
    }
    static int32_t Process(QueltoConnHandle* c, const QueltoStreamHandle* s, uint32_t mask, uint32_t* out)
    {
        ConnRecorder* const r0 = Self();
        // Taken before the engine call, while `end` comes after any hold or delay. Two ticks with
        // begin 1, end 3 and begin 2, end 4 therefore overlapped.
        const uint64_t begin = r0 != nullptr && s != nullptr ? r0->Mark() : 0;
        const int32_t ret = QueltoEngineApiTable().ConnProcess(c, s, mask, out);
        if (ConnRecorder* r = Self()) {
            // Overrides what the engine wrote, so this must come after the engine call.
            if (s == nullptr && r->busy.load() && out != nullptr) {
                *out = 0;
            }
            if (s != nullptr) {
                // Looked up before the gate is locked: SsrcOf() takes `m_mu`, and the two mutexes
                // are never held together. A parked tick thus leaves the getters usable. An
                // unknown handle gives 0 and counts as another stream unless `m_holdNot` is 0.
                const uint32_t ssrc = r->SsrcOf(s);
                std::unique_lock<std::mutex> gate(r->m_gateMu);
                // `m_held` lets just one tick park for each arming; later ones pass even while
                // `m_hold` is still true.
                if (r->m_hold && !r->m_held && ssrc != r->m_holdNot) {
                    r->m_held = true;
                    r->m_gateCv.notify_all();
                    r->m_gateCv.wait(gate, [&] { return !r->m_hold; });
                }
            }
            if (s != nullptr && r->slowStreamTickMs.load() > 0) {
                // Sleeps before `end` is taken, so the recorded span includes the delay: 5 ms
                // becomes 5000 microseconds.
                usleep(static_cast<useconds_t>(r->slowStreamTickMs.load()) * 1000);
            }
            const uint64_t end = s != nullptr ? r->Mark() : 0;
            std::lock_guard<std::mutex> lk(r->m_mu);
            r->m_ticks.push_back({StreamCarrierCommon::GetSysMSTime(), s, mask, begin, end});
        }
        return ret;
    }
    static int32_t RecvPacket(QueltoConnHandle* c, QueltoPacketInfo* p)
    {
        if (ConnRecorder* r = Self()) {
            std::lock_guard<std::mutex> lk(r->m_mu);
            // A packet without data is recorded as 0, which keeps one entry for each call.
            r->m_recvFirst.push_back(p != nullptr && p->data != nullptr ? p->data[0] : 0);
        }
        return QueltoEngineApiTable().ConnRecvPacket(c, p);
    }
    static QueltoConnHandle* Create(uint32_t id, QueltoInitParams* p)
    {
        if (ConnRecorder* r = Self()) {
            // Needs non-null parameters and `localKeyLen` readable bytes at `localKey`. Recorded
            // before the engine is asked, so a creation that the engine refuses is listed too.
            CreateCall call;
            call.quicMode = p->quicMode;
            call.disableProtection = p->disableProtection;
            call.localKeyLen = p->localKeyLen;
            call.localKey.assign(p->localKey, p->localKey + p->localKeyLen);
            call.suite = p->cipherSuite != nullptr ? p->cipherSuite : "";
            std::lock_guard<std::mutex> lk(r->m_mu);
            r->m_creates.push_back(std::move(call));
        }
        return QueltoEngineApiTable().ConnCreate(id, p);
    }
    static QueltoStreamHandle* StreamCreate(QueltoConnHandle* c, int32_t user, QueltoStreamAttrParams* a)
    {
        if (ConnRecorder* r = Self()) {
            if (r->refuseStreams.load()) {
                return nullptr;
            }
        }
        // The engine goes first here because the record needs the handle it returns.
        QueltoStreamHandle* h = QueltoEngineApiTable().StreamCreate(c, user, a);
        if (ConnRecorder* r = Self()) {
            std::lock_guard<std::mutex> lk(r->m_mu);
            r->m_streamSsrc.emplace_back(h, a != nullptr ? a->localSsrc : 0);
        }
        return h;
    }
    static int32_t RealTime(const QueltoStreamHandle* s, uint8_t* data, uint32_t len, const QueltoRealTimeDataInfo* i)
    {
        if (ConnRecorder* r = Self()) {
            std::lock_guard<std::mutex> lk(r->m_mu);
            // The payload is copied before the engine receives it through a non-const pointer.
            r->m_realTime.emplace_back(s, std::vector<uint8_t>(data, data + len));
        }
        return QueltoEngineApiTable().StreamInputRealTimeData(s, data, len, i);
    }

    ScopedApiTable m_table;
    // Guards the recorded lists below; `m_gateMu` guards the three hold fields.
    std::mutex m_mu;
    std::vector<ConnCall> m_params;
    std::vector<Tick> m_ticks;
    std::vector<uint8_t> m_recvFirst;
    std::vector<CreateCall> m_creates;
    std::vector<std::pair<const QueltoStreamHandle*, std::vector<uint8_t>>> m_realTime;
    std::vector<std::pair<const QueltoStreamHandle*, uint32_t>> m_streamSsrc;
    std::atomic<uint64_t> m_seq{0};
    std::mutex m_gateMu;
    // Shared by the test waiting for a tick to be held and the tick waiting for release, each with
    // its own condition.
    std::condition_variable m_gateCv;
    bool m_hold = false;
    bool m_held = false;
    uint32_t m_holdNot = 0;
};

// Reads four bytes in the machine's own order, at any alignment; `at + 4` must not exceed the
// size. On a little-endian machine 01 00 00 00 gives 1.
inline uint32_t U32(const std::vector<uint8_t>& v, size_t at = 0)
{
    uint32_t x = 0;
    std::memcpy(&x, v.data() + at, 4);
    return x;
}

// Threads of this process.
inline int ThreadCount()
{
    int n = 0;
    // Linux lists one entry here for each thread. The dot test skips "." and "..", and the result
    // is 0 if the directory can't be opened.
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}

}  // namespace sctest

#endif
