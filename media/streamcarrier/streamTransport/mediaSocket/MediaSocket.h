// One media socket: a non-blocking UDP socket or a TCP connection carrying
// length-prefixed frames.
#ifndef MEDIA_SOCKET_H
#define MEDIA_SOCKET_H

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/TransportLog.h"

constexpr int32_t MEDIA_TCP_FRAME_MAX = 1500;   // largest frame accepted
// A frame on the wire is a two-byte length followed by the packet, so 1498 + 2 = 1500 fills the
// largest accepted frame exactly.
constexpr int32_t MEDIA_TCP_SEND_MAX = 1498;    // largest packet sent (frame built in 1500 bytes)
constexpr int32_t MEDIA_SOCKET_BIND_TRIES = 500;

// One received TCP frame.
struct TCPStreamPacket {
    // Left uninitialized: only the first packetLen bytes hold data, and a packetLen of 0 means
    // there are none.
    uint8_t packet[MEDIA_TCP_FRAME_MAX];
    uint32_t packetLen = 0;
};

// The platform send-to call, replaceable by tests (errors loopback cannot give).
using MediaSendToFunc = ssize_t (*)(int fd, const void* data, size_t len, int flags, const sockaddr* addr,
                                    socklen_t addrLen);

// The receive loop and the senders use one instance from different threads, so the flags,
// descriptor and send counters they share are atomic, while m_fdLock keeps the descriptor in place
// during a call.
class MediaSocket : public TransportExtLog {
public:
    MediaSocket(bool qlnFlag, bool multipathFlag, const ExtLogInfo& info = ExtLogInfo());
    ~MediaSocket();
    // The object holds a raw descriptor, and a copy would leave two objects using and closing the
    // same one.
    MediaSocket(const MediaSocket&) = delete;
    MediaSocket& operator=(const MediaSocket&) = delete;

    int CreateUDP(const std::string& interfaceName, bool isIPv6);
    int CreateTCP(const std::string& interfaceName, bool isIPv6, const sockaddr_storage& remote);
    int Create(const std::string& interfaceName, bool isIPv6, const sockaddr_storage& remote, bool isTcp);
    int CreateSocket(const std::string& interfaceName, bool isIPv6, const sockaddr_storage& remote);
    int BindSocket(const std::string& bindAddr, uint16_t& port, const std::string& unused,
                   const sockaddr_storage& remote);
    int TCPConnect(const sockaddr_storage& remote);

    // The manager counts a positive result as sent and reads errno straight after the call, so a
    // failing path must leave errno as the send set it.
    int SendRtp(const uint8_t* data, int32_t len, const sockaddr_storage& remote);
    // The manager takes the datagram length from the return value and overwrites its own length
    // with it; a result below 1 means nothing to handle.
    int RecvRtp(uint8_t* buffer, int32_t size, int32_t& recvLen, sockaddr_storage& source);
    // One call can yield several frames, because a TCP read returns whatever bytes have arrived.
    // The manager does not use the reported source and substitutes its configured server address.
    int RecvRtpByTCP(std::vector<TCPStreamPacket>& packets, sockaddr_storage& source);

    void SetVideoSocketOpt();
    // The manager calls this before creating the IPv4 socket, so that the port is known when the
    // socket is set up.
    void SetLocalPort(uint16_t port);
    uint16_t GetLocalPort() const { return m_localPort; }
    void Close();
    int Restart();
    int Restart(const std::string& interfaceName);

    // Raised by the manager's poll step when the descriptor has an event; the receive loop then
    // reads only from sockets that have it set.
    void SetReceivedData(bool readable) { m_readable = readable; }
    bool IsReceivedData() const { return m_readable; }
    void EnableSocket(bool enable) { m_enabled = enable; }
    bool IsEnabled() const { return m_enabled; }
    // errno belongs to the calling thread and any later call may change it, so read it on the same
    // thread right after the failure.
    int GetLastErr() const { return errno; }
    int GetSocket() const { return m_fd.load(); }
    bool IsIPv6() const { return m_isIPv6; }
    bool IsTcp() const { return m_isTcp; }
    void SetServiceFlag(bool enable) { m_enableService = enable; }
    int32_t GetRestartCount() const { return m_restartCount; }
    int64_t GetSendCount() const { return m_sendCount.load(); }
    int64_t GetLostCount() const { return m_lostCount.load(); }
    uint32_t GetStatLineCount() const { return m_statLines; }
    int64_t GetStatPeriod() const { return m_statPeriod; }
    // Zero-length frames met by the reader (skipped).
    uint64_t GetEmptyFrameCount() const { return m_emptyFrames; }
    // Datagrams longer than the receive buffer (dropped, never delivered cut).
    uint64_t GetTruncatedCount() const { return m_truncated.load(); }

    int GetLocalIPType() const { return 3; }
    bool GetLocalAddrByNetworkInterface(const std::string& interfaceName, std::string& addr) const;
    int GetSocketUnsendDataLength() const { return 0; }

    static void SetSendToFuncForTest(MediaSendToFunc func);

    // Platform calls.
    int OSSocket(int family, int type, int protocol);
    int OSBind(int fd, const sockaddr* addr, socklen_t len);
    int OSSetSockOpt(int fd, int level, int name, const void* value, socklen_t len);
    int OSGetSockName(int fd, sockaddr* addr, socklen_t* len);
    void OSCloseSock(int fd);
    int OSSendTo(int fd, const uint8_t* data, int32_t len, int flags, const sockaddr* addr, socklen_t addrLen,
                 int pktType);
    int OSRecvfrom(int fd, uint8_t* buffer, int32_t size, int flags, sockaddr* source, socklen_t* len);
    int OSTCPSendTo(int fd, const uint8_t* data, int32_t len, int flags);
    int OSTCPRecvfrom(int fd, std::vector<TCPStreamPacket>& packets, int flags);
    int OSGetTCPRecvMsg(int fd, uint8_t* buffer, int flags, int32_t& len);
    int ParseTCPMsgHeadLen(int32_t& bytesLeft, const uint8_t* data, int32_t& offset);

private:
    // A recreate runs under the exclusive m_fdLock. std::shared_mutex is not recursive, so nothing
    // called while it is held may lock it again.
    int RecreateLocked();
    void ResetFraming();
    void RecvStatistics(bool tcp, int64_t count, bool error);
    void CountSend(int result);
    void CountTruncated(int32_t size);
    static constexpr int64_t TRUNC_LOG_PERIOD_MS = 5000;

    bool m_qlnFlag;
    bool m_multipathFlag;
    bool m_isIPv6 = false;
    // PollSocket leaves a disabled socket out of its poll set, so no new data is reported for it.
    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_readable{false};
    sockaddr_storage m_localAddr{};
    // -1 stands for no descriptor. Being atomic, it can be read by GetSocket without taking
    // m_fdLock.
    std::atomic<int> m_fd{-1};
    // Sends share m_fdLock, so several can count at the same time and the counters must be atomic.
    std::atomic<int64_t> m_sendCount{0};
    std::atomic<int64_t> m_lostCount{0};
    uint16_t m_localPort = 0;
    std::string m_interfaceName;

    uint64_t m_totalRecv = 0;
    uint64_t m_periodRecv = 0;
    uint64_t m_totalErr = 0;
    uint64_t m_periodErr = 0;
    int64_t m_lastStatTime = 0;
    int64_t m_statPeriod = 1000;
    uint32_t m_statLines = 0;
    bool m_statWritten = false;

    sockaddr_storage m_remoteV4{};
    sockaddr_storage m_remoteV6{};

    // TCP keeps no message boundaries, so a read can stop inside the length or inside the frame.
    // These fields carry the unfinished part over to the next read.
    uint8_t m_frame[MEDIA_TCP_FRAME_MAX] = {};
    uint16_t m_frameLen = 0;
    uint16_t m_frameRecv = 0;
    uint8_t m_head[2] = {};
    uint16_t m_headRecv = 0;
    uint64_t m_emptyFrames = 0;
    std::atomic<uint64_t> m_truncated{0};
    int64_t m_lastTruncLog = 0;

    bool m_isTcp = false;
    int32_t m_restartCount = 0;
    bool m_enableService = false;

    // Sends and receives hold it shared; a recreate holds it exclusively, so
    // the descriptor never changes under a call that is using it.
    std::shared_mutex m_fdLock;
};

#endif
