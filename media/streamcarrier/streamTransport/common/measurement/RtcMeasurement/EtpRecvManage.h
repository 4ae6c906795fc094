// Reads the ETP reports of one remote stream, as extended by the relays, and
// turns each into one end-to-end delay report for the event sink.
#ifndef ETP_RECV_MANAGE_H
#define ETP_RECV_MANAGE_H

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "common/TransportLog.h"
#include "common/measurement/RtcMeasurement/MeasurementDefine.h"

// Network quality of one report: the joiner's and each relay's figures.
struct MeasurementNetQosManage {
    struct Node {
        uint32_t rtt = 0;  // ms
        uint32_t lostRate = 0;
        uint32_t connEstimateBW = 0;
        uint32_t streamExpBW = 0;
        uint32_t realSendBW = 0;
    };
    uint32_t ssrc = 0;
    std::vector<Node> sfu;
    // Held apart from the relay list, so a report that passed no relay still has a joiner entry,
    // with zeros where nothing was filled in.
    Node joiner;
};

// 16 bytes as 8-4-4-4-12 lower-case hexadecimal.
void FormatNodeId(char* out, const char* bytes16, unsigned int outSize);
// True (a duplicate, or unusable) when the packet repeats the stored copy's
// nonzero group number; otherwise the packet becomes the stored copy.
bool IsSameBuf(unsigned char* stored, unsigned int storedSize, const unsigned char* packet, unsigned int length);

// Holds two mutexes, which can be neither copied nor moved, so an object stays where it was built
// and is shared by pointer or reference.
class EtpRecvManage : public TransportExtLog {
public:
    EtpRecvManage(TransportStreamType type, const MeasurementInitParam& param, const MeasurementConfigs& configs,
                  SendCostFunc costFunc, const ExtLogInfo& info);
    ~EtpRecvManage() = default;
    EtpRecvManage(const EtpRecvManage&) = delete;
    EtpRecvManage& operator=(const EtpRecvManage&) = delete;

    void ParseEtpData(const unsigned char* data, unsigned int length);
    void SetEtpDecData(const ETPMeanDelay& sample);
    void PrintNetQosInfo();
    static void PrintQlnChunkNums(unsigned int chunkType);

    void AddTimeOffset(ETPCommonBlock& block, unsigned int index);
    int GetTimeOffset(int index);
    bool IsOffsetTrusted(int index) const;

    // Returns by value, so the caller's entries do not change when later reports alter m_netQos.
    std::vector<MeasurementNetQosManage> NetQosForTest();

private:
    // Decoded form of the 24-byte head that EtpSendManage::SetEtpHead writes, with the fields in
    // wire order. The bytes must be decoded one field at a time: the wire is big-endian, and uid
    // sits at wire offset 4, where a compiler may insert padding before a 64-bit member.
    struct Head {
        uint8_t magic = 0, kind = 0, length = 0, flags = 0;
        uint64_t uid = 0;
        uint32_t ssrc = 0;
        // The sender's group number is a single byte, so 255 is followed by 0 and a smaller number
        // does not mean an older report.
        uint8_t groupNum = 0, period = 0, reserved = 0, status = 0;
        uint16_t chunkCount = 0;
        // Covers wire bytes 22 and 23. The sender leaves the first at zero and puts its checksum
        // in the second.
        uint16_t check = 0;
    };

    void InitPkgData();
    bool ParseEtpHead(const uint8_t* p, uint32_t len);
    bool IsEtpValid() const;
    bool ParseEtpJoinerBody(const uint8_t* p, uint32_t len, uint32_t& used);
    void ParseChunkJoinerHead(const uint8_t* p);
    void ParseChunkJoinerBody(const uint8_t* p, uint32_t len);
    void ParseEtpSfuData(const uint8_t* p, uint32_t len);
    static void ParseSfuChunkHead(const uint8_t* p, ETPChunkHead& head);
    bool ParseSfuChunkBody(const uint8_t* p, uint32_t len, ETPSfuChunk& chunk);
    // Static, as are the QoS and relay chunk parsers, so the result can go only into the block
    // passed in and no stream state changes.
    static void ParseCommonBlock(const uint8_t* p, uint32_t len, ETPCommonBlock& block);
    static void ParseQosBlock(const uint8_t* p, uint32_t len, ETPQosBlock& block);
    // Has no output parameter, unlike ParseSfuSegProcessDlyBlock, which fills the relay chunk it
    // is given.
    void ParseSegProcessDlyBlock(const uint8_t* p, uint32_t len);
    void ParseAudioMosBlock(const uint8_t* p, uint32_t len);
    static void ParseSfuSegProcessDlyBlock(const uint8_t* p, uint32_t len, ETPSfuChunk& chunk);

    void ReportData();
    bool GetReportData(EventEntrunkData& data);
    void FillJoinerMetaData(std::vector<EntrunkData>& entries);
    void FillSfuMetaData(std::vector<EntrunkData>& entries);
    void FillPlayerMetaData(std::vector<EntrunkData>& entries);
    void SetNetQosInfo();
    static int GetDelayOffset(const std::vector<EntrunkData>& entries);
    ETPMeanDelay GetAvgDotData();

    TransportStreamType m_type;
    MeasurementConfigs m_configs;
    std::string m_reportStreamTag;
    std::string m_localNodeId;
    // Shared ownership keeps the sink alive for as long as this object exists.
    std::shared_ptr<IMeasurementEventSink> m_sink;
    SendCostFunc m_costFunc;

    MeasurementSendCost m_cost;
    Head m_head;
    ETPChunkHead m_joinerHead;
    ETPCommonBlock m_joinerCommon;
    ETPQosBlock m_joinerQos;
    ETPSegDelayBlock m_joinerSeg;
    ETPAudioBlock m_joinerAudio;
    std::vector<ETPSfuChunk> m_sfuChunks;
    // Starts zeroed, which means group number 0. IsSameBuf counts only a nonzero number as a
    // repeat, so a first report is not mistaken for a duplicate.
    unsigned char m_lastPacket[measurement::kEtpStoreLen] = {};
    int32_t m_softCost = 0;

    std::mutex m_decMutex;
    std::vector<ETPMeanDelay> m_decSamples;
    ETPMeanDelay m_decAvg;

    std::vector<std::list<TimeSyncInfo>> m_nodeSamples;
    std::vector<double> m_maxDiff;

    std::mutex m_qosMutex;
    std::list<MeasurementNetQosManage> m_netQos;
};

#endif
