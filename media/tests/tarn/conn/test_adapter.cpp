/*
 * Drives a connection from the QUIC side without a network. Operations write their name and a
 * value through Record, which also decides whether the call answers as refused. Process pulls
 * datagrams from the connection's source and passes them to the joined peer's Deliver, which feeds
 * the peer's receiver; RecvPkt enters its own receiver the same way. The adapter lock taken by
 * GUARD is the outer one and m_mu the inner one. TestAdapterScope installs Make as the factory, so
 * a scope must exist before the connection is created.
 */
#include "test_adapter.h"

#include <algorithm>

namespace conntest {

namespace {
// Guards the list and the two settings below. They sit at file level because Make is static and
// has no scope object to read them from.
std::mutex g_scopeMu;
std::vector<TestAdapter*> g_made;
uint32_t g_headLen = 21;
bool g_connect = true;
}  // namespace

// Expands to two declarations, so it needs a block of its own and fits once per scope. The rank
// object is made before the lock and therefore outlives it on the way out.
#define GUARD                                  \
    tarn::LockRankScoped rank__(tarn::kRankAdapter); \
    tarn::CriticalSectionScoped guard__(m_section)

TestAdapter::~TestAdapter()
{
    // Names are copied out first so that m_mu is released before g_scopeMu is taken; the two are
    // never held together.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> g(m_mu);
        for (const auto& c : m_calls) {
            names.push_back(c.name);
        }
    }
    std::lock_guard<std::mutex> g(g_scopeMu);
    TestAdapterScope::Destroyed().push_back(this);
    TestAdapterScope::LastCalls() = names;
}

// A refused call is still written down, so Count includes it: after Refuse("SetCcParams") the call
// answers -1 and its count still rises by one. The connection lock is checked on the calling
// thread at this moment.
int32_t TestAdapter::Record(const std::string& op, uint64_t value)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_calls.push_back(Call{op, value, tarn::lockorder::Held(tarn::kRankConnection)});
    return m_refused.count(op) != 0 ? -1 : 0;
}

int32_t TestAdapter::Deliver(const uint8_t* data, uint32_t length)
{
    GUARD;
    // Counted before the receiver check, so Delivered includes datagrams that found no receiver.
    m_delivered.fetch_add(1);
    if (m_receiver == nullptr) {
        return -1;
    }
    return m_receiver->RecvDataGram(const_cast<uint8_t*>(data), length, 0, 0);
}

void TestAdapter::RegDataReceiver(tarn::DataReciver* receiver)
{
    GUARD;
    Record("RegDataReceiver", 0);
    m_receiver = receiver;
    // Registering the receiver is what brings the connection up. An adapter built with connect
    // false stays down, and its Process and RecvPkt answer -1.
    m_connected.store(m_connect);
}

void TestAdapter::RegDataSource(tarn::DataSource* source)
{
    Record("RegDataSource", 0);
    m_source = source;
}

void TestAdapter::RegBWListener(tarn::BWListener* listener)
{
    Record("RegBWListener", 0);
    m_bw = listener;
}

void TestAdapter::RegQosListener(tarn::QosListener* listener)
{
    Record("RegQosListener", 0);
    m_qos = listener;
}

int32_t TestAdapter::DestroyConnection()
{
    GUARD;
    // The result is kept aside because the connection goes down even when the call is refused.
    const int32_t r = Record("DestroyConnection", 0);
    m_connected.store(false);
    return r;
}

int32_t TestAdapter::CreateStream(uint32_t ssrc, uint8_t)
{
    GUARD;
    return Record("CreateStream", ssrc);
}

int32_t TestAdapter::DestroyStream(uint32_t ssrc)
{
    GUARD;
    return Record("DestroyStream", ssrc);
}

#if defined(TARN_BUILD_CARRIER)
int32_t TestAdapter::RecvPkt(const uint8_t* data, uint32_t length, uint8_t*, uint32_t)
#else
int32_t TestAdapter::RecvPkt(const uint8_t* data, uint32_t length)
#endif
{
    GUARD;
    if (!m_connected.load()) {
        return -1;
    }
    // The payload is one datagram here (no QUIC framing).
    if (m_receiver != nullptr) {
        (void)m_receiver->RecvDataGram(const_cast<uint8_t*>(data), length, 0, 0);
    }
    return 0;
}

int32_t TestAdapter::Process(uint32_t& idle)
{
    std::vector<std::vector<uint8_t>> out;
    {
        GUARD;
        // Written before the first return so that the caller gets a value on each path.
        idle = 1;
        m_processed.fetch_add(1);
        if (!m_connected.load()) {
            return -1;
        }
        if (m_source == nullptr || m_hold.load()) {
            return 0;
        }
        uint8_t buf[1500];
        // One turn moves at most 64 datagrams; with 100 queued, 36 wait for the next turn.
        for (int i = 0; i < 64; ++i) {
            uint32_t written = 0;
            uint32_t more = 0;
            tarn::ExtInfo ext;
            if (m_source->GetDataGram(buf, sizeof(buf), written, more, ext) != 0 || written == 0) {
                break;
            }
            // The sender's side sees the datagram as sent before the drop filter runs, so a
            // dropped one looks like loss on the way and not like a failed send.
            if (m_receiver != nullptr) {
                (void)m_receiver->SendPkt(buf, written, ext);
            }
            if (!m_drop || !m_drop(buf, written)) {
                out.emplace_back(buf, buf + written);
            }
            if (more == 0) {
                break;
            }
        }
    }
    // Handed over outside this side's lock, so two joined sides never wait
    // on each other.
    TestAdapter* peer = m_peer.load();
    // Without a peer the collected datagrams end here, although the source has already given them
    // up.
    if (peer != nullptr) {
        for (auto& d : out) {
            (void)peer->Deliver(d.data(), static_cast<uint32_t>(d.size()));
        }
    }
    return 0;
}

int32_t TestAdapter::SetCcParams(const QueltoCcParams& p)
{
    GUARD;
    // Only the current bandwidth goes into the record; a test that needs the other fields has to
    // read them elsewhere.
    return Record("SetCcParams", p.curBandwidth);
}

int32_t TestAdapter::SetAckSendMode(QueltoAckSendMode mode)
{
    GUARD;
    return Record("SetAckSendMode", mode);
}

int32_t TestAdapter::SetEnableTS4OWD(uint8_t enable)
{
    GUARD;
    return Record("SetEnableTS4OWD", enable);
}

int32_t TestAdapter::SetMaxPacketSize(uint32_t size)
{
    GUARD;
    return Record("SetMaxPacketSize", size);
}

int32_t TestAdapter::SetMaxStreamsNum(uint32_t num)
{
    GUARD;
    return Record("SetMaxStreamsNum", num);
}

int32_t TestAdapter::WriteData(uint32_t ssrc, const uint8_t*, uint32_t length)
{
    GUARD;
    (void)Record("WriteData", ssrc);
    // The full length is reported as written even if WriteData is refused.
    return static_cast<int32_t>(length);
}

int32_t TestAdapter::ReadReliableData(uint32_t ssrc, uint8_t* buffer, uint32_t length)
{
    GUARD;
    (void)Record("ReadReliableData", ssrc);
    // Taken only after Record has returned, because Record locks the same non-recursive mutex.
    std::lock_guard<std::mutex> g(m_mu);
    std::string& waiting = m_reliable[ssrc];
    // Hands out what fits and keeps the rest: with 10 bytes waiting and room for 4, it returns 4
    // and leaves 6. An unknown ssrc gets an empty entry and returns 0.
    const size_t n = std::min<size_t>(length, waiting.size());
    std::copy(waiting.begin(), waiting.begin() + static_cast<long>(n), buffer);
    waiting.erase(0, n);
    return static_cast<int32_t>(n);
}

int32_t TestAdapter::StreamFlush(uint32_t ssrc)
{
    GUARD;
    return Record("StreamFlush", ssrc);
}

void TestAdapter::SetDgFlag(int flag)
{
    GUARD;
    (void)Record("SetDgFlag", static_cast<uint64_t>(flag));
}

void TestAdapter::SetStreamFlag(uint32_t ssrc, int)
{
    GUARD;
    (void)Record("SetStreamFlag", ssrc);
}

int32_t TestAdapter::UpdateLogLevel(uint32_t level)
{
    GUARD;
    return Record("UpdateLogLevel", level);
}

int32_t TestAdapter::UpdateScene(uint32_t scene)
{
    GUARD;
    return Record("UpdateScene", scene);
}

int32_t TestAdapter::PerceptToTargetrate(uint32_t kbps)
{
    GUARD;
    return Record("PerceptToTargetrate", kbps);
}

void TestAdapter::ReportBandwidth(uint32_t bwe, uint32_t ccBwe)
{
    GUARD;
    if (m_bw != nullptr) {
        m_bw->OnBWChange(bwe, ccBwe);
    }
}

void TestAdapter::ReportQos(float loss, uint32_t rtt)
{
    GUARD;
    if (m_qos != nullptr) {
        // The third argument only tells whether there was loss: 0.0 gives 0, 0.02 gives 1.
        m_qos->OnQosChange(loss, rtt, loss > 0.0f ? 1 : 0, 1.0f);
    }
}

TestAdapterScope::TestAdapterScope(uint32_t headLen, bool connect)
{
    {
        std::lock_guard<std::mutex> g(g_scopeMu);
        // Emptied before the factory is set, so indexes start at 0 for the connections of this
        // scope. The lists and settings are shared, so scopes must not overlap.
        g_made.clear();
        Destroyed().clear();
        g_headLen = headLen;
        g_connect = connect;
    }
    tarn::SetFoundationAdapterFactory(&TestAdapterScope::Make);
}

TestAdapterScope::~TestAdapterScope()
{
    tarn::SetFoundationAdapterFactory(nullptr);
}

tarn::FoundationAdapter* TestAdapterScope::Make(uint32_t, const QueltoInitParams&, uint32_t)
{
    std::lock_guard<std::mutex> g(g_scopeMu);
    // The scope keeps the pointer for lookups but does not delete the adapter.
    TestAdapter* a = new TestAdapter(g_headLen, g_connect);
    g_made.push_back(a);
    return a;
}

TestAdapter* TestAdapterScope::Last()
{
    std::lock_guard<std::mutex> g(g_scopeMu);
    return g_made.empty() ? nullptr : g_made.back();
}

TestAdapter* TestAdapterScope::At(size_t i)
{
    std::lock_guard<std::mutex> g(g_scopeMu);
    return i < g_made.size() ? g_made[i] : nullptr;
}

size_t TestAdapterScope::Made()
{
    std::lock_guard<std::mutex> g(g_scopeMu);
    return g_made.size();
}

std::vector<std::string>& TestAdapterScope::LastCalls()
{
    // Static storage, so an adapter destroyed after its scope can still write here.
    static std::vector<std::string> c;
    return c;
}

std::vector<TestAdapter*>& TestAdapterScope::Destroyed()
{
    static std::vector<TestAdapter*> d;
    return d;
}

}  // namespace conntest

#undef GUARD
