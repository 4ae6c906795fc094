// The measurement module as the stream carrier core sees it.
#ifndef RTC_MEASUREMENT_H
#define RTC_MEASUREMENT_H

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/TransportLog.h"
#include "common/measurement/RtcMeasurement/MeasurementDefine.h"
#include "common/measurement/RtcMeasurement/MeasurementSampling.h"
#include "common/measurement/RtcMeasurement/MeasurementTimeSync.h"
#include "utils/RtcTimer.h"

// No virtual destructor: the module is owned through the shared pointer that
// CreateMediaMeasurementModule returns, which deletes the right type.
class IMediaMeasurement {
public:
    virtual void Init(TransportMediaRelayMode mode, MeasurementInitParam param, MeasurementSendFunc send) = 0;
    virtual void SetConfig(const MeasurementConfigs& configs) = 0;
    virtual uint32_t MeasurementSendPkt(const unsigned char* data, const unsigned int& length, SmpHeader& header) = 0;
    virtual void MeasurementRecvPkt(const unsigned char* data, const unsigned int& length,
                                    unsigned int& headerLength) = 0;
    virtual void AddLocalStream(TransportStreamType type, const unsigned int& ssrc, const long long& streamUid) = 0;
    virtual void DeleteLocalStream(const unsigned int& ssrc) = 0;
    virtual void AddRemoteStream(TransportStreamType type, const unsigned int& ssrc) = 0;
    virtual void DeleteRemoteStream(const unsigned int& ssrc) = 0;
    virtual void ParseMeasurementSmpInfo(unsigned int ssrc) = 0;
    virtual void ParseMeasurementSmpInfo(unsigned int ssrc, const unsigned char* data, unsigned int length) = 0;
    virtual void SetEventData(const std::vector<ETPMeanDelay>& encoderSide,
                              const std::vector<ETPMeanDelay>& decoderSide) = 0;
    virtual void PrintNetQosInfo(unsigned int ssrc) = 0;
    virtual uint64_t GetSendEtpCount() const = 0;
    virtual uint64_t GetRecvEtpCount() const = 0;
    virtual std::pair<const unsigned char*, unsigned int> GetSmpHeaderInfo() = 0;

protected:
    // Protected as well as non-virtual, so deleting through an IMediaMeasurement pointer from
    // outside does not compile. A default unique_ptr to the interface fails for the same reason,
    // while a shared_ptr works because it keeps the deleter of the concrete type it was built
    // from.
    ~IMediaMeasurement() = default;
};

// Being final, the class cannot gain a subclass that would be destroyed wrongly through a
// Measurement pointer, which matters because the interface has no virtual destructor.
class Measurement final : public IMediaMeasurement, public TransportExtLog {
public:
    explicit Measurement(const ExtLogInfo& info);
    ~Measurement();
    // Copying is ruled out explicitly; the mutexes and atomics below could not be copied anyway.
    Measurement(const Measurement&) = delete;
    Measurement& operator=(const Measurement&) = delete;

    void Init(TransportMediaRelayMode mode, MeasurementInitParam param, MeasurementSendFunc send) override;
    void SetConfig(const MeasurementConfigs& configs) override;
    uint32_t MeasurementSendPkt(const unsigned char* data, const unsigned int& length, SmpHeader& header) override;
    void MeasurementRecvPkt(const unsigned char* data, const unsigned int& length,
                            unsigned int& headerLength) override;
    void AddLocalStream(TransportStreamType type, const unsigned int& ssrc, const long long& streamUid) override;
    void DeleteLocalStream(const unsigned int& ssrc) override;
    // Takes no streamUid, unlike AddLocalStream: on the receiving side MeasurementRecvManage reads
    // the uid out of each SMP header.
    void AddRemoteStream(TransportStreamType type, const unsigned int& ssrc) override;
    void DeleteRemoteStream(const unsigned int& ssrc) override;
    void ParseMeasurementSmpInfo(unsigned int ssrc) override;
    void ParseMeasurementSmpInfo(unsigned int ssrc, const unsigned char* data, unsigned int length) override;
    void SetEventData(const std::vector<ETPMeanDelay>& encoderSide,
                      const std::vector<ETPMeanDelay>& decoderSide) override;
    void PrintNetQosInfo(unsigned int ssrc) override;
    // The two counters are separate atomic loads, so reading them needs no mutex, but a pair read
    // one after the other is not a consistent snapshot.
    uint64_t GetSendEtpCount() const override { return m_sendEtpCount.load(); }
    uint64_t GetRecvEtpCount() const override { return m_recvCount.load(); }
    std::pair<const unsigned char*, unsigned int> GetSmpHeaderInfo() override;

    void Start();
    void Stop();
    bool SendData(const unsigned char* data, uint32_t length);
    void PushSendQueue(const ETPDataInfo& info);
    void SendQueueProcess();
    void ClearSendQueue();
    TimeSyncInfo GetLastTimeInfo();
    void UpdateTimeStream(unsigned int ssrc, long long uid);
    bool NeedUpdateTimeData();
    // The shared pointer handed back keeps the block alive for its holder even if the map entry is
    // erased meanwhile, so a block can outlive its stream for the length of a call.
    std::shared_ptr<MeasurementSendManage> GetSendBlock(unsigned int ssrc);
    std::shared_ptr<MeasurementRecvManage> GetRecvBlock(unsigned int ssrc);
    bool IsEnable() const;
    static unsigned int GetSsrc(const unsigned char* data, unsigned int length);
    static unsigned int CheckSmpHeader(const unsigned char* data, unsigned int length);
    static unsigned int CheckEtpHeader(const unsigned char* data, unsigned int length);

    size_t QueueSizeForTest();
    bool QueueTimerForTest();
    // Borrowed pointer, valid only while m_timeSync still owns the object, and null as long as
    // m_timeSync is empty.
    MeasurementTimeSync* TimeSyncForTest() { return m_timeSync.get(); }

private:
    void ParseSmpHeader(const unsigned char* data, unsigned int length);

    std::atomic<uint32_t> m_relayMode{TRANSPORT_RELAY_MODE_FRAME};
    MeasurementInitParam m_initParam;
    std::mutex m_configMutex;  // configuration copy and its enable flag
    // MeasurementSendManage copies the configuration in its constructor and has no setter for it,
    // so changing this copy does not alter the sampling of a send block that already exists.
    MeasurementConfigs m_configs;
    // Atomic, so code that needs only the flag can read it without taking m_configMutex. It starts
    // out false.
    std::atomic<bool> m_enabled{false};
    std::shared_ptr<MeasurementTimeSync> m_timeSync;

    std::mutex m_queueMutex;
    // Entries are held by value: 128 packet bytes plus an 8-byte due time, 136 in all. A queued
    // report therefore does not depend on the buffer it was built in. There is no length field, so
    // an entry cannot say that fewer than 128 bytes are meant.
    std::deque<ETPDataInfo> m_queue;
    std::mutex m_queueTimerMutex;
    // Null until a timer is created, so check it before use.
    std::unique_ptr<RtcTimer> m_queueTimer;

    std::mutex m_streamMutex;
    // Keyed by SSRC, not by streamUid, as is m_remoteStreams.
    std::map<unsigned int, std::shared_ptr<MeasurementSendManage>> m_localStreams;
    std::map<unsigned int, std::shared_ptr<MeasurementRecvManage>> m_remoteStreams;

    std::mutex m_sendMutex;
    // Empty until a callback is assigned; calling an empty std::function throws
    // std::bad_function_call.
    MeasurementSendFunc m_send;

    // Frame mode: a copy of the last SMP-headed datagram until its stream is
    // known (the caller's buffer is gone by then).
    std::vector<unsigned char> m_smpStash;
    bool m_smpStashed = false;
    std::atomic<uint64_t> m_sendEtpCount{0};
    std::atomic<uint64_t> m_recvCount{0};
};

std::shared_ptr<IMediaMeasurement> CreateMediaMeasurementModule(const ExtLogInfo& info);

#endif
