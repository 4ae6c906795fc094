// Process-wide registry of the numbers the engine knows the carrier's objects
// by (connection ids and stream ids 1..99), and the plain callbacks that the
// carrier registers with the engine.
#ifndef QUELTO_CONTEXT_H
#define QUELTO_CONTEXT_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <mutex>

#include "quelto_api.h"

namespace streamCarrier {

class QueltoStreamBase;
class IStreamCarrierConnectionCallback;

// The frame connection's sink of the engine's log lines.
class IQueltoLogCallback {
public:
    virtual void OnTransportLog(const char* text, uint32_t length) = 0;

protected:
    ~IQueltoLogCallback() = default;
};

// Replaced by every connection set-up (the last wins); read and replaced only
// with std::atomic_load / std::atomic_store.
extern std::shared_ptr<IQueltoLogCallback> g_logCallback;

class QueltoContext {
public:
    static constexpr int32_t kMaxId = 99;

    static QueltoContext& Instance();

    // The lowest free id, or -1 when all 99 are given out.
    int32_t CreateConn();
    void DeleteConn(int32_t id);
    int32_t CreateStream(uint32_t ssrc, const std::shared_ptr<QueltoStreamBase>& stream);
    void DeleteStream(int32_t id);
    // The slot's stream while it lives, whether or not the id is given out.
    std::shared_ptr<QueltoStreamBase> GetStream(int32_t id);
    void AddConnCallback(uint32_t id, const std::shared_ptr<IStreamCarrierConnectionCallback>& callback);
    std::shared_ptr<IStreamCarrierConnectionCallback> GetConnCallback(int32_t id);
    // What the engine's connection callbacks reach: the callback of a given-out
    // id, or empty (out of range, free, or gone).
    std::shared_ptr<IStreamCarrierConnectionCallback> GetLiveConnCallback(int32_t id);
    // The name part of the captures of a given-out connection id (cleared
    // with the id); empty when none was set.
    void SetCaptureLabel(int32_t id, const std::string& label);
    std::string CaptureLabel(int32_t id);

    QueltoContext(const QueltoContext&) = delete;
    QueltoContext& operator=(const QueltoContext&) = delete;

private:
    QueltoContext();
    ~QueltoContext() = default;

    static constexpr size_t kSlots = 100;
    std::mutex m_connMutex;
    std::array<bool, kSlots> m_connIdInUse{};
    std::array<std::weak_ptr<IStreamCarrierConnectionCallback>, kSlots> m_connCallbacks;
    std::array<std::string, kSlots> m_captureLabels;
    std::mutex m_streamMutex;
    std::array<bool, kSlots> m_streamIdInUse{};
    std::array<std::weak_ptr<QueltoStreamBase>, kSlots> m_streams;
};

// Registered with the engine.
uint8_t* MallocCallback(uint32_t size);
void FreeCallback(void* memory);
void OnQueltoLogCallback(const char* text, uint32_t length);
int32_t OnQueltoPacketOutCallback(uint32_t connectionId, QueltoPacketInfo* packet);
int32_t OnQueltoConnBitrateCallback(uint32_t connectionId, QueltoBitrateInfo* info);

}  // namespace streamCarrier

#endif
