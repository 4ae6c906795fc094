/*
 * Hands out numbers for connections and streams, and turns a number coming from the engine back
 * into the object behind it. CreateConn and CreateStream mark a slot as used; AddConnCallback
 * fills a connection's slot, and the engine's packet and bitrate callbacks look there through
 * GetLiveConnCallback before they forward. Objects are held by weak_ptr, so the registry keeps
 * none of them alive, while a lookup returns a shared_ptr that does so during the call. The
 * connection tables and the stream tables have a mutex each, and no method takes both.
 */
#include "queltoAdapter/QueltoContext.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "RtpDump.h"
#include "common/TransportLog.h"
#include "connection/tarn_connection.h"
#include "queltoAdapter/IStreamCarrierConnectionCallback.h"
#include "queltoAdapter/QueltoStreamBase.h"

namespace streamCarrier {

std::shared_ptr<IQueltoLogCallback> g_logCallback;

namespace {

// Id 0 passes although the create methods start at 1: its slot exists but is never marked as used,
// so a live lookup of 0 gives empty.
bool InRange(int32_t id) { return id >= 0 && id <= QueltoContext::kMaxId; }

const char* StreamKindName(QueltoStreamType type)
{
    switch (type) {
        case 0:
            return "video";
        case 1:
            return "audio";
        case 2:
            return "cmd";
        default:
            return "unknown";
    }
}

// The engine starts, writes and stops the carrier's send and receive captures
// (the engine serialises the calls); the files are written only with
// STREAMCARRIER_RTPDUMP=1 and a capture folder.
// Capture names started in this process: a connection made again (a
// re-initialisation) continues its files instead of truncating them.
std::mutex g_startedCapturesMutex;
std::set<std::string> g_startedCaptures;

// Returns the handle that the write and stop hooks work on, or nullptr when no capture was
// started. The handle owns the RtpDump, so each successful start needs one StopEngineDump to
// delete it.
void* StartEngineDump(const char* name, uint32_t connectionId)
{
    RtpDump* dump = new RtpDump();
    if (!dump->RtpDumpisActive() || name == nullptr) {
        delete dump;
        return nullptr;
    }
    const std::string label = QueltoContext::Instance().CaptureLabel(static_cast<int32_t>(connectionId));
    // Label "a" and name "send" give "a_send"; without a label the bare name is used.
    const std::string full = label.empty() ? std::string(name) : label + "_" + name;
    bool append;
    {
        std::lock_guard<std::mutex> lk(g_startedCapturesMutex);
        // insert reports in second whether the name was new: the first start of a name gives
        // append false, a later one append true. Lookup and insertion happen in one locked step,
        // so two starts cannot both count as the first.
        append = !g_startedCaptures.insert(full).second;
    }
    if (dump->RtpDumpStart(full.c_str(), append) != 0) {
        delete dump;
        return nullptr;
    }
    return dump;
}

void WriteEngineDump(void* handle, const uint8_t* packet, uint32_t length, bool isRtcp)
{
    RtpDump* dump = static_cast<RtpDump*>(handle);
    // The dump call takes a 16-bit length. A length of 65536 would be cut to 0 by the cast, so
    // longer packets are left out of the capture.
    if (dump != nullptr && length <= 0xFFFF) {
        (void)dump->RtpDumpDumpPacket(packet, static_cast<unsigned short>(length), isRtcp, 0);
    }
}

void StopEngineDump(void* handle)
{
    RtpDump* dump = static_cast<RtpDump*>(handle);
    if (dump != nullptr) {
        (void)dump->RtpDumpStop();
        delete dump;
    }
}

}  // namespace

// Runs once, at the first call of Instance; the capture hooks are handed to the engine side only
// from then on.
QueltoContext::QueltoContext()
{
    tarn::CarrierRtpDumpHooks hooks;
    hooks.start = &StartEngineDump;
    hooks.stop = &StopEngineDump;
    hooks.write = &WriteEngineDump;
    tarn::SetCarrierRtpDumpHooks(hooks);
}

QueltoContext& QueltoContext::Instance()
{
    static QueltoContext context;
    return context;
}

// Scans upwards from 1 under the lock, so a freed low number is reused first: with 1 and 3 in use
// the next id is 2.
int32_t QueltoContext::CreateConn()
{
    int32_t id = -1;
    {
        std::lock_guard<std::mutex> lk(m_connMutex);
        for (int32_t i = 1; i <= kMaxId; ++i) {
            if (!m_connIdInUse[static_cast<size_t>(i)]) {
                m_connIdInUse[static_cast<size_t>(i)] = true;
                id = i;
                break;
            }
        }
    }
    TRANS_LOGI(ExtLogInfo()) << "#context: CreateConn, connId:" << id;
    return id;
}

// Frees the number but leaves the callback slot as it is: GetConnCallback can still find the
// object while it lives, whereas GetLiveConnCallback sees the cleared flag and returns empty. The
// label is cleared so that the next owner of the id does not inherit it.
void QueltoContext::DeleteConn(int32_t id)
{
    if (!InRange(id)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lk(m_connMutex);
        m_connIdInUse[static_cast<size_t>(id)] = false;
        m_captureLabels[static_cast<size_t>(id)].clear();
    }
    TRANS_LOGI(ExtLogInfo()) << "#context: DeleteConn, connId:" << id;
}

void QueltoContext::SetCaptureLabel(int32_t id, const std::string& label)
{
    if (!InRange(id)) {
        return;
    }
    std::lock_guard<std::mutex> lk(m_connMutex);
    m_captureLabels[static_cast<size_t>(id)] = label;
}

std::string QueltoContext::CaptureLabel(int32_t id)
{
    if (!InRange(id)) {
        return std::string();
    }
    std::lock_guard<std::mutex> lk(m_connMutex);
    return m_captureLabels[static_cast<size_t>(id)];
}

// Marks the slot and stores the stream in one locked step. When no id is free nothing is stored
// and the result is -1. A null stream still takes an id and is logged as unknown and down.
int32_t QueltoContext::CreateStream(uint32_t ssrc, const std::shared_ptr<QueltoStreamBase>& stream)
{
    int32_t id = -1;
    {
        std::lock_guard<std::mutex> lk(m_streamMutex);
        for (int32_t i = 1; i <= kMaxId; ++i) {
            if (!m_streamIdInUse[static_cast<size_t>(i)]) {
                m_streamIdInUse[static_cast<size_t>(i)] = true;
                m_streams[static_cast<size_t>(i)] = stream;
                id = i;
                break;
            }
        }
    }
    const QueltoStreamType type = stream != nullptr ? stream->GetStreamType() : -1;
    const bool up = stream != nullptr && stream->GetStreamDirection() == QUELTO_STREAM_DIRECTION_UP;
    TRANS_LOGI(ExtLogInfo()) << "#context: CreateStream: " << StreamKindName(type) << (up ? ":up" : ":down")
                             << " ssrc:" << ssrc << " streamId:" << id;
    return id;
}

void QueltoContext::DeleteStream(int32_t id)
{
    if (!InRange(id)) {
        return;
    }
    std::shared_ptr<QueltoStreamBase> stream;
    {
        std::lock_guard<std::mutex> lk(m_streamMutex);
        m_streamIdInUse[static_cast<size_t>(id)] = false;
        stream = m_streams[static_cast<size_t>(id)].lock();
    }
    // The last reference may go here, outside the lock.
    if (stream != nullptr) {
        TRANS_LOGI(ExtLogInfo()) << "#context: DeleteStream: " << StreamKindName(stream->GetStreamType())
                                 << (stream->GetStreamDirection() == QUELTO_STREAM_DIRECTION_UP ? ":up" : ":down")
                                 << " ssrc:" << stream->GetSSRC() << " streamId:" << id;
    } else {
        TRANS_LOGI(ExtLogInfo()) << "#context: DeleteStream, " << " streamId:" << id;
    }
}

std::shared_ptr<QueltoStreamBase> QueltoContext::GetStream(int32_t id)
{
    if (!InRange(id)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(m_streamMutex);
    return m_streams[static_cast<size_t>(id)].lock();
}

void QueltoContext::AddConnCallback(uint32_t id, const std::shared_ptr<IStreamCarrierConnectionCallback>& callback)
{
    // The id is unsigned here, so the upper bound alone admits the same 0 to 99 as InRange.
    if (id >= kSlots) {
        return;
    }
    {
        std::lock_guard<std::mutex> lk(m_connMutex);
        m_connCallbacks[id] = callback;
    }
    TRANS_LOGI(ExtLogInfo()) << "addConnCallback connId:" << id << " callback:" << static_cast<const void*>(callback.get());
}

std::shared_ptr<IStreamCarrierConnectionCallback> QueltoContext::GetConnCallback(int32_t id)
{
    if (!InRange(id)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(m_connMutex);
    return m_connCallbacks[static_cast<size_t>(id)].lock();
}

std::shared_ptr<IStreamCarrierConnectionCallback> QueltoContext::GetLiveConnCallback(int32_t id)
{
    if (!InRange(id)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(m_connMutex);
    // The flag and the callback are read under one lock, so a DeleteConn on another thread falls
    // either wholly before or wholly after this lookup.
    if (!m_connIdInUse[static_cast<size_t>(id)]) {
        return nullptr;
    }
    return m_connCallbacks[static_cast<size_t>(id)].lock();
}

// Paired with FreeCallback: memory from malloc has to go back through free, so change both
// together. Gives nullptr when malloc fails.
uint8_t* MallocCallback(uint32_t size) { return static_cast<uint8_t*>(std::malloc(size)); }

void FreeCallback(void* memory) { std::free(memory); }

void OnQueltoLogCallback(const char* text, uint32_t length)
{
    // The local reference keeps the sink alive until the call returns, even if another thread
    // replaces g_logCallback meanwhile.
    std::shared_ptr<IQueltoLogCallback> sink = std::atomic_load(&g_logCallback);
    if (sink != nullptr) {
        sink->OnTransportLog(text, length);
    }
}

int32_t OnQueltoPacketOutCallback(uint32_t connectionId, QueltoPacketInfo* packet)
{
    // The bound is checked before the cast to a signed id. The returned shared_ptr keeps the
    // object alive during OnPacketOut, which runs after the registry's lock is released and so may
    // call back into QueltoContext.
    std::shared_ptr<IStreamCarrierConnectionCallback> cb =
        connectionId <= static_cast<uint32_t>(QueltoContext::kMaxId)
            ? QueltoContext::Instance().GetLiveConnCallback(static_cast<int32_t>(connectionId))
            : nullptr;
    if (cb == nullptr) {
        TRANS_LOGW(ExtLogInfo()) << "#context: packet out for no connection, connId:" << connectionId;
        return -1;
    }
    return cb->OnPacketOut(connectionId, packet);
}

// Takes the same route as the packet callback: once an id is deleted, its bitrate info is no
// longer forwarded and the result is -1.
int32_t OnQueltoConnBitrateCallback(uint32_t connectionId, QueltoBitrateInfo* info)
{
    std::shared_ptr<IStreamCarrierConnectionCallback> cb =
        connectionId <= static_cast<uint32_t>(QueltoContext::kMaxId)
            ? QueltoContext::Instance().GetLiveConnCallback(static_cast<int32_t>(connectionId))
            : nullptr;
    if (cb == nullptr) {
        TRANS_LOGW(ExtLogInfo()) << "#context: bitrate for no connection, connId:" << connectionId;
        return -1;
    }
    return cb->OnBandwidthCallback(connectionId, info);
}

}  // namespace streamCarrier
