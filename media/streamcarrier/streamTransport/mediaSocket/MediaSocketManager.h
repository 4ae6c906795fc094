// The network end of one stream carrier component: its media sockets, the
// receive thread, the TCP send queue and the remote-address race.
#ifndef MEDIA_SOCKET_MANAGER_H
#define MEDIA_SOCKET_MANAGER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IStreamCarrierCallback.h"
#include "StreamCarrierDefine.h"
#include "common/RefusalCounter.h"
#include "common/TransportLog.h"
#include "mediaSocket/MediaSocket.h"

// One queued TCP packet.
struct TcpSendDataInfo {
    uint8_t data[MEDIA_TCP_FRAME_MAX];
    int32_t len = 0;
    MediaDataType kind = 2;
};

// One racing candidate.
struct RemoteAddressItem {
    sockaddr_storage addr{};
    std::string host;
    uint16_t port = 0;
    bool enable = true;
    int64_t firstRecvTime = 0;
};

using MediaPacketSink = std::function<void(uint8_t* packet, int32_t length)>;
using RemoteAddrChangeCallback = std::function<void(std::string& ipv4, std::string& ipv6, uint16_t port)>;

constexpr size_t MEDIA_TCP_QUEUE_MAX = 50;
constexpr int MEDIA_SOCKET_SLOTS = 4;

class MediaSocketManager : public TransportExtLog {
public:
    explicit MediaSocketManager(const ExtLogInfo& info = ExtLogInfo());
    virtual ~MediaSocketManager();
    MediaSocketManager(const MediaSocketManager&) = delete;
    MediaSocketManager& operator=(const MediaSocketManager&) = delete;

    // Set-up.
    int Create(const StreamCarrierItem& item, MediaPacketSink sink, std::shared_ptr<IStreamCarrierSocketCb> socketCb);
    int InnerCreate();
    void Close();
    int Restart();
    int SetNetworkInterface(const MediaNicParam* nics, int32_t count);
    void EnableIPv6(bool enable);
    void SetConnectType(int32_t type);
    void SetTCPConnectPort(uint16_t port);
    void SetVideoSocketOpt();
    void SetHeartbeatDataCallback(const std::weak_ptr<CloudGameServerCallback>& callback);
    int CreateMPNewConn() { return 0; }
    // Whether peer heartbeats are authenticated (SRTP with authentication); only
    // then may one move the remote address. Off by default.
    void SetHeartbeatAuthenticated(bool authenticated);

    // Receive thread.
    void StartRecv();
    void StopRecv();
    void Wait();
    void NotifyIfNeed();
    bool RecvThreadRunning() const;
    // On the receive thread, inside the sink: whether the datagram handed
    // over is a peer heartbeat this manager already had authenticated.
    bool DeliveringAuthenticated() const { return m_deliveringAuthenticated; }
    // On the receive thread, while a datagram is handled (its peer heartbeat
    // check included): whether it came from a remote address of the session.
    bool ReceivingFromPeer() const { return m_receivingFromPeer; }
    uint64_t RefusedHeartbeats() const { return m_refusedHeartbeats.Total(0); }
    // Virtual so that a test can run many empty waits without their real length.
    virtual int OSPoll(struct pollfd* fds, uint32_t count, int timeoutMs);

    // Sending.
    int SendRtp(const uint8_t* packet, int32_t length, MediaDataType kind = 2);
    void StartTCPSend();
    void StopTCPSend();
    int StoreSendData(const uint8_t* packet, int32_t length, MediaDataType kind);
    TcpSendDataInfo GetTCPSendData(size_t& available);

    // Statistics.
    uint64_t GetSendPacketCount() const { return m_sendPackets; }
    uint64_t GetRecvPacketCount() const { return m_recvPackets; }
    uint64_t GetSendBytes() const { return m_sendBytes; }
    uint64_t GetRecvBytes() const { return m_recvBytes; }
    void ClearPacketCount();
    void GetRecvPktProcessTimeoutStatistics(uint32_t& count, uint32_t& longest);
    int GetSocketUnsendDataLength() const { return 0; }
    uint64_t GetTcpDroppedCount() const { return m_tcpDropped; }

    // Remote addresses and racing.
    void SetRemoteAddr(const StreamCarrierAddress& address);
    int SendMediaData(const uint8_t* packet, int32_t length);
    void ProcessRacingRemoteAddr(const sockaddr_storage& source);
    void ResetRacingState();
    int CheckwhetherTheRemoteIPaddressIsChanged(const sockaddr_storage& source);
    void SetRemoteAddrChangeCallback(RemoteAddrChangeCallback callback);
    static bool AddrCompare(const sockaddr_storage& a, const sockaddr_storage& b);
    std::string GetRemoteAddrInfo();
    bool IsRaceSettled() const { return m_raceSettled; }
    bool IsIPv6Chosen();
    std::vector<RemoteAddressItem> GetRemoteAddrList();

    MediaSocket* GetSocket(int slot) { return m_sockets[slot].get(); }  // slot 0..3

    // Written by the component before Create.
    int32_t m_scene = 4;
    bool m_enableService = false;
    uint16_t m_localPort = 0;

private:
    void RecvProcess();
    int PollSocket();
    void RecvDataProc(int slot);
    void UDPRecvDataProc(int slot);
    void TCPRecvDataProc(int slot);
    int ProcessingCloudGameHeartbeats(uint8_t* packet, int32_t& length);
    bool IsHeartbate(const uint8_t* packet, int32_t length) const;
    bool IsCloudGameHeartbeat(const MediaSocket& sock, const uint8_t* packet, int32_t length, int32_t maxLen) const;
    void Deliver(uint8_t* packet, int32_t length, bool authenticated = false);
    void TCPSendProcess();
    bool IsRemoteAddr(const sockaddr_storage& source);
    bool m_deliveringAuthenticated = false;  // receive thread only
    bool m_receivingFromPeer = true;         // receive thread only
    RefusalCounter<1> m_refusedHeartbeats;

    bool m_qlnFlag = false;
    bool m_multipathFlag = false;
    MediaPacketSink m_sink;
    std::weak_ptr<CloudGameServerCallback> m_heartbeatCb;
    std::mutex m_heartbeatCbMutex;
    std::unique_ptr<MediaSocket> m_sockets[MEDIA_SOCKET_SLOTS];

    std::recursive_mutex m_addrLock;
    std::vector<RemoteAddressItem> m_remoteAddrs;
    std::atomic<bool> m_raceSettled{false};
    bool m_ipv6Chosen = false;
    std::atomic<int64_t> m_failureStart{0};
    sockaddr_storage m_tcpServerAddr{};
    uint16_t m_tcpServerPort = 0;
    RemoteAddrChangeCallback m_addrChangeCb;
    std::atomic<bool> m_heartbeatAuthenticated{false};
    std::atomic<int64_t> m_lastRefusedFollowLine{0};

    std::thread m_recvThread;
    std::atomic<bool> m_stopRecv{true};
    MediaNicParam m_mainNic{};
    StreamCarrierItem m_item{};
    bool m_ipv6Enabled = true;
    uint8_t m_recvBuffer[MEDIA_TCP_FRAME_MAX] = {};
    std::vector<TCPStreamPacket> m_tcpPackets;

    std::mutex m_waitMutex;
    std::condition_variable m_waitCv;
    std::atomic<int32_t> m_waiters{0};
    std::atomic<bool> m_signalled{false};

    uint64_t m_emptyPolls = 0;
    int32_t m_connectType = 0;

    std::atomic<uint64_t> m_sendPackets{0};
    std::atomic<uint64_t> m_recvPackets{0};
    std::atomic<uint64_t> m_sendBytes{0};
    std::atomic<uint64_t> m_recvBytes{0};
    std::atomic<uint32_t> m_slowPasses{0};
    std::atomic<uint32_t> m_slowPassMax{0};
    int64_t m_slowPassLoggedMs = 0;  // the receive thread's own: one warning a second
    std::shared_ptr<IStreamCarrierSocketCb> m_socketCb;

    std::thread m_tcpSendThread;
    std::atomic<bool> m_stopTcpSend{true};
    std::mutex m_tcpQueueMutex;
    std::deque<TcpSendDataInfo> m_tcpQueue;
    std::atomic<uint64_t> m_tcpDropped{0};
    std::atomic<int64_t> m_lastDropLine{0};
};

#endif
