/*
 * Wraps one UDP or TCP media socket: it binds, connects, sends, receives, keeps counts and
 * rebuilds the socket when a TCP stream loses its framing. UDP carries one packet per datagram,
 * through the system or the overlay SDK; TCP puts a two-byte length before each packet, and the
 * reader keeps partial frames in members between calls. Sends and receives hold m_fdLock shared,
 * while creating and closing hold it exclusively, so a descriptor cannot be closed under a running
 * call. Low-level calls report lost framing as -2, and the public methods turn that into a
 * Restart() once their shared lock is released.
 */
#include "mediaSocket/MediaSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "../../qln/include/qln.h"
#include "common/StreamCarrierCommon.h"

// The overlay SDK joins the library later; until then an overlay socket's
// calls fail instead of leaving the library with an unresolved symbol.
extern "C" int qln_tx_data_inner(int sock, const void* data, size_t len, int flags, const struct sockaddr* dest,
                                 socklen_t addrLen, uint8_t kestrin, int pktType) __attribute__((weak));
extern "C" int qln_rx_data_inner(int sock, void* buf, size_t len, int flags, struct sockaddr* src,
                                 socklen_t* addrLen, uint8_t kestrin) __attribute__((weak));

namespace {

// A return value of the overlay's receive call, not a byte count: OSRecvfrom() calls again when it
// sees it.
constexpr int QLN_SDK_PACKET_CONSUMED = 0x0FFFFFFF;
constexpr int TCP_CONNECT_WAIT_MS = 3000;
constexpr int TCP_SEND_WAIT_MS = 3000;

// Shared by all sockets in the process, so the limit of one send error line per second holds
// across them together.
std::atomic<int64_t> g_lastSendErrorLine{0};
std::atomic<MediaSendToFunc> g_sendTo{nullptr};

socklen_t AddrLen(bool ipv6) { return ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

// Tells the overlay the packet's type from its first two bytes: FF AB gives 1, FF AC gives 2, the
// rest 0. The length check keeps a one-byte packet from being read past its end.
int QlnPacketType(const uint8_t* data, int32_t len)
{
    if (len >= 2 && data[0] == 0xFF) {
        if (data[1] == 0xAB) {
            return 1;
        }
        if (data[1] == 0xAC) {
            return 2;
        }
    }
    return 0;
}

// A monotonic clock, so the connect and send deadlines do not move when the wall clock is set.
int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

MediaSocket::MediaSocket(bool qlnFlag, bool multipathFlag, const ExtLogInfo& info)
    : m_qlnFlag(qlnFlag), m_multipathFlag(multipathFlag)
{
    m_extLogInfo = info;
    if (m_qlnFlag) {
        TRANS_LOGI(m_extLogInfo) << "use qln mode";
    } else {
        TRANS_LOGI(m_extLogInfo) << "not use qln mode";
    }
}

MediaSocket::~MediaSocket()
{
    Close();
}

// The hook replaces sendto() for all sockets in the process; a null pointer brings sendto() back.
// Overlay and TCP sends do not pass through it.
void MediaSocket::SetSendToFuncForTest(MediaSendToFunc func)
{
    g_sendTo.store(func);
}

int MediaSocket::CreateUDP(const std::string& interfaceName, bool isIPv6)
{
    m_isTcp = false;
    // A UDP socket has no fixed peer, as SendRtp() gets the destination with each packet, so an
    // all-zero address is stored as the remote.
    sockaddr_storage none{};
    return CreateSocket(interfaceName, isIPv6, none);
}

int MediaSocket::CreateTCP(const std::string& interfaceName, bool isIPv6, const sockaddr_storage& remote)
{
    m_isTcp = true;
    return CreateSocket(interfaceName, isIPv6, remote);
}

int MediaSocket::Create(const std::string& interfaceName, bool isIPv6, const sockaddr_storage& remote, bool isTcp)
{
    return isTcp ? CreateTCP(interfaceName, isIPv6, remote) : CreateUDP(interfaceName, isIPv6);
}

// Creates the socket under the exclusive lock, which for TCP is also held through the connect wait
// of up to 3000 ms; sends and receives wait that long. m_fd is overwritten, so a descriptor still
// open has to be closed first, as Restart() does.
int MediaSocket::CreateSocket(const std::string& interfaceName, bool isIPv6, const sockaddr_storage& remote)
{
    std::unique_lock<std::shared_mutex> lk(m_fdLock);
    TRANS_LOGI(m_extLogInfo) << "create socket, type: " << (isIPv6 ? "IPv6" : "IPv4");
    m_isIPv6 = isIPv6;
    m_interfaceName = interfaceName;
    std::string bindAddr = isIPv6 ? "::" : "0.0.0.0";
    if (!isIPv6) {
        TRANS_LOGI(m_extLogInfo) << "GetLocalAddrByNetworkInterface end, result: " << true
                                 << " interfaceName: " << interfaceName << " localAddr: " << bindAddr;
    }
    // Each try opens a new descriptor. Port 0 lets the system choose, so a later try can get
    // another port, while the service mode asks for the same m_localPort each time.
    for (int attempt = 0; attempt < MEDIA_SOCKET_BIND_TRIES; ++attempt) {
        uint16_t port = 0;
        if (m_enableService) {
            TRANS_LOGI(m_extLogInfo) << "cloud game service, use local port:" << m_localPort;
            port = m_localPort;
        }
        (isIPv6 ? m_remoteV6 : m_remoteV4) = remote;
        // port goes in as the wish and comes back as the port really bound, which is then kept in
        // m_localPort. The result is 0 for success, -1 for a failure worth another try and -2 for
        // a failed connect.
        int ret = BindSocket(bindAddr, port, "", remote);
        if (ret == 0) {
            TRANS_LOGI(m_extLogInfo) << "#Quick-socket:Bind socket Successed, port = " << port;
            m_localPort = port;
            return 0;
        }
        if (ret == -2) {
            // A refused or timed-out connect is not a bind failure: retrying it would only
            // multiply the wait.
            return -1;
        }
        TRANS_LOGW(m_extLogInfo) << "#Quick-socket:bind socket port failed";
    }
    return -1;
}

// Opens, binds and, for TCP, connects. On -1 and -2 the descriptor is already closed and m_fd is
// -1, so the caller has nothing to clean up.
int MediaSocket::BindSocket(const std::string& bindAddr, uint16_t& port, const std::string& /*unused*/,
                            const sockaddr_storage& remote)
{
    std::memset(&m_localAddr, 0, sizeof(m_localAddr));
    int family = m_isIPv6 ? AF_INET6 : AF_INET;
    if (m_isIPv6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&m_localAddr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        inet_pton(AF_INET6, bindAddr.c_str(), &a6->sin6_addr);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&m_localAddr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        inet_pton(AF_INET, bindAddr.c_str(), &a4->sin_addr);
    }
    int fd = m_isTcp ? OSSocket(family, SOCK_STREAM, IPPROTO_TCP) : OSSocket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        TRANS_LOGE(m_extLogInfo) << "err>create rtp socket err:" << errno;
        return -1;
    }
    // Stored before the connect because TCPConnect() takes the descriptor from m_fd.
    m_fd = fd;
    TRANS_LOGI(m_extLogInfo) << "create rtp socket = " << fd << ", type = " << (m_isTcp ? "TCP" : "UDP");
    int ret = OSBind(fd, reinterpret_cast<sockaddr*>(&m_localAddr), AddrLen(m_isIPv6));
    if (ret != 0) {
        TRANS_LOGE(m_extLogInfo) << "err>bind rtp socket error:ret =" << ret << " error: " << errno
                                 << " port: " << port;
        OSCloseSock(fd);
        m_fd = -1;
        return -1;
    }
    // Has to come before TCPConnect(): on a blocking descriptor connect() could wait far longer
    // than the 3000 ms allowed there. A failure here is only logged.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        TRANS_LOGE(m_extLogInfo) << "set socket nonblock failed, error: " << errno;
    }
    if (m_isTcp && TCPConnect(remote) != 0) {
        return -2;
    }
    TRANS_LOGI(m_extLogInfo) << "rtp socket bind ok: port " << port;
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    // Needed because a request for port 0 does not tell which port was given. If the lookup fails,
    // port keeps the requested value and the socket still counts as created.
    if (OSGetSockName(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        TRANS_LOGE(m_extLogInfo) << "Get really local port error. " << errno;
    } else if (bound.ss_family != family) {
        TRANS_LOGE(m_extLogInfo) << "Get really local port error. IP type error.";
    } else {
        port = m_isIPv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        TRANS_LOGI(m_extLogInfo) << "Socket really port: " << port;
    }
    return 0;
}

// Starts the connect and waits up to 3000 ms for its outcome. The caller holds m_fdLock
// exclusively; on failure the descriptor is closed here and m_fd set to -1.
int MediaSocket::TCPConnect(const sockaddr_storage& remote)
{
    int fd = m_fd;
    socklen_t len = AddrLen(remote.ss_family == AF_INET6);
    int ret = connect(fd, reinterpret_cast<const sockaddr*>(&remote), len);
    int err = ret == 0 ? 0 : errno;
    TRANS_LOGI(m_extLogInfo) << "TCP socket connect GetLastErr : " << err;
    // EINPROGRESS is the normal answer of a non-blocking connect and means the handshake is still
    // running.
    if (ret == 0 || err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int r;
        // A fixed deadline keeps interrupted waits from adding up: a signal after 1000 ms leaves
        // 2000 ms for the next poll().
        int64_t deadline = SteadyMs() + TCP_CONNECT_WAIT_MS;
        do {
            int64_t left = deadline - SteadyMs();
            // The floor of 0 matters, as a negative time-out would make poll() wait without limit.
            r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        } while (r < 0 && errno == EINTR);
        int soErr = 0;
        socklen_t soLen = sizeof(soErr);
        // poll() also reports a refused connection as writable, so only SO_ERROR tells success
        // from failure.
        if (r > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) == 0 && soErr == 0) {
            TRANS_LOGI(m_extLogInfo) << "TCP socket connect success";
            return 0;
        }
        // Writable with an error, or not writable in time: the connection is not there.
        TRANS_LOGE(m_extLogInfo) << "TCP socket connect fail. error: " << (r > 0 ? soErr : ETIMEDOUT);
    } else {
        TRANS_LOGE(m_extLogInfo) << "err> connect rtp socket error:result = " << ret << " error: " << err;
    }
    OSCloseSock(fd);
    m_fd = -1;
    return -1;
}

// A result of 0 counts as lost, the same as an error. Each counter writes a line at every 5000th
// event.
void MediaSocket::CountSend(int result)
{
    if (result > 0) {
        int64_t n = ++m_sendCount;
        if (n % 5000 == 0) {
            TRANS_LOGI(m_extLogInfo) << "MediaSocket::Send_Rtp, send count:" << n;
        }
    } else {
        int64_t n = ++m_lostCount;
        if (n % 5000 == 0) {
            TRANS_LOGI(m_extLogInfo) << "MediaSocket::Send_Rtp, lost count:" << n;
        }
    }
}

// Sends one packet and returns the byte count of the lower call, or a value of 0 or less on
// failure. Over TCP the count includes the two prefix bytes, so 100 bytes of payload return 102.
// errno from the send survives the logging and the restart, so the caller can still read it.
int MediaSocket::SendRtp(const uint8_t* data, int32_t len, const sockaddr_storage& remote)
{
    if (!m_enabled) {
        return -1;
    }
    bool recreate = false;
    int result;
    {
        // Held through the send: Close() and Restart() wait for it, so the descriptor number
        // cannot be closed and reused while the packet goes out.
        std::shared_lock<std::shared_mutex> lk(m_fdLock);
        int fd = m_fd;
        if (fd < 0) {
            TRANS_LOGI(m_extLogInfo) << "Send_Rtp error";
            return -1;
        }
        if (data == nullptr || len <= 0) {
            TRANS_LOGI(m_extLogInfo) << "Send_Rtp error, data is invalid";
            return -1;
        }
        int64_t start = GetTickCount();
        int64_t expected = 0;
        // Succeeds only while the value is still 0, so the first send in the process starts the
        // error clock. With that send at 5000, an error at 5400 is not logged and one at 6000 is.
        g_lastSendErrorLine.compare_exchange_strong(expected, start);
        if (m_isTcp) {
            result = OSTCPSendTo(fd, data, len, 0);
            // -2 is internal and means a frame was cut short. The caller sees -1, and the flag
            // carries the restart past the end of the lock.
            recreate = result == -2;
            if (recreate) {
                result = -1;
            }
        } else {
            result = OSSendTo(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&remote), AddrLen(m_isIPv6),
                              m_qlnFlag ? QlnPacketType(data, len) : 0);
        }
        // Taken at once, because the clock and log calls below may overwrite errno.
        int savedErr = errno;
        int64_t now = GetTickCount();
        if (result <= 0) {
            int64_t last = g_lastSendErrorLine.load();
            // When several threads fail at the same moment, the exchange lets just one of them
            // write the line.
            if (now - last >= 1000 && g_lastSendErrorLine.compare_exchange_strong(last, now)) {
                TRANS_LOGE(m_extLogInfo) << "SendRtp error ret= " << result << " len=" << len
                                         << " socket type ipv6:" << m_isIPv6;
            }
        }
        if (now - start > 200) {
            TRANS_LOGW(m_extLogInfo) << "slow log, sendTime:" << (now - start) << ", len:" << len;
        }
        CountSend(result);
        errno = savedErr;
    }
    if (recreate) {
        // Part of a frame went out: the peer's framing is out of step until a new connection.
        TRANS_LOGE(m_extLogInfo) << "TCP frame partly sent, restart socket";
        int savedErr = errno;
        // Restart() takes m_fdLock exclusively, so calling it inside the block above, with the
        // shared lock held, would deadlock.
        Restart();
        errno = savedErr;
    }
    return result;
}

int MediaSocket::OSSocket(int family, int type, int protocol)
{
    return socket(family, type, protocol);
}

int MediaSocket::OSBind(int fd, const sockaddr* addr, socklen_t len)
{
    return bind(fd, addr, len);
}

int MediaSocket::OSSetSockOpt(int fd, int level, int name, const void* value, socklen_t len)
{
    return setsockopt(fd, level, name, value, len);
}

int MediaSocket::OSGetSockName(int fd, sockaddr* addr, socklen_t* len)
{
    return getsockname(fd, addr, len);
}

void MediaSocket::OSCloseSock(int fd)
{
    TRANS_LOGI(m_extLogInfo) << "close socket, sock is " << fd;
    close(fd);
}

// Chooses the way out: the overlay if m_qlnFlag is set, then the test hook, then sendto(). pktType
// matters to the overlay alone.
int MediaSocket::OSSendTo(int fd, const uint8_t* data, int32_t len, int flags, const sockaddr* addr,
                          socklen_t addrLen, int pktType)
{
    if (m_qlnFlag) {
        // A weak symbol that nothing defines has a null address, so this test decides whether the
        // overlay can be called at all; ENOSYS tells the caller it is absent.
        if (qln_tx_data_inner == nullptr) {
            errno = ENOSYS;
            return -1;
        }
        return qln_tx_data_inner(fd, data, static_cast<size_t>(len), flags, addr, addrLen, 0, pktType);
    }
    MediaSendToFunc hook = g_sendTo.load();
    if (hook != nullptr) {
        return static_cast<int>(hook(fd, data, static_cast<size_t>(len), flags, addr, addrLen));
    }
    return static_cast<int>(sendto(fd, data, static_cast<size_t>(len), flags, addr, addrLen));
}

// Reads one datagram and returns its size. A datagram longer than the buffer gives -1 with errno
// EMSGSIZE on both paths, which RecvRtp() relies on to tell it from a socket error.
int MediaSocket::OSRecvfrom(int fd, uint8_t* buffer, int32_t size, int flags, sockaddr* source, socklen_t* len)
{
    if (m_qlnFlag) {
        if (qln_rx_data_inner == nullptr) {
            errno = ENOSYS;
            return -1;
        }
        int ret;
        do {
            // Each round starts from the caller's full address size; a packet the SDK consumed may
            // have changed l, and that must not shrink the room for the next one.
            socklen_t l = *len;
            ret = qln_rx_data_inner(fd, buffer, static_cast<size_t>(size), flags, source, &l, 0);
            if (ret != QLN_SDK_PACKET_CONSUMED) {
                *len = l;
            }
        } while (ret == QLN_SDK_PACKET_CONSUMED);
        if (ret < 0 && errno == ERANGE) {
            errno = EMSGSIZE;  // the SDK dropped a datagram too long for the buffer
        }
        return ret;
    }
    // recvmsg tells a datagram cut to the buffer apart from one that fitted.
    iovec iov{buffer, static_cast<size_t>(size)};
    msghdr msg{};
    msg.msg_name = source;
    msg.msg_namelen = len != nullptr ? *len : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, flags);
    if (n < 0) {
        return -1;
    }
    if (len != nullptr) {
        *len = msg.msg_namelen;
    }
    // recvmsg() succeeds even when it had to cut the datagram and reports that only through this
    // flag; without the test a partial packet would pass as whole.
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        errno = EMSGSIZE;
        return -1;
    }
    return static_cast<int>(n);
}

// One frame, written whole: a frame cut short would leave the peer's reader
// parsing packet bytes as lengths. Returns -2 when part of it went out and the
// rest could not follow within the send time-out.
int MediaSocket::OSTCPSendTo(int fd, const uint8_t* data, int32_t len, int flags)
{
    // Refused before a byte is written, so the stream stays in step and -1 needs no restart.
    if (len > MEDIA_TCP_SEND_MAX || len <= 0) {
        return -1;
    }
    uint8_t frame[MEDIA_TCP_FRAME_MAX] = {};
    // The length goes out high byte first and counts the payload only: 300 bytes are sent as 01 2C
    // followed by the data, 302 bytes in total. ParseTCPMsgHeadLen() reads it back in the same
    // order.
    frame[0] = static_cast<uint8_t>(len >> 8);
    frame[1] = static_cast<uint8_t>(len & 0xFF);
    std::memcpy(frame + 2, data, static_cast<size_t>(len));
    const size_t total = static_cast<size_t>(len) + 2;
    size_t done = 0;
    // One deadline for the whole frame, so a peer that drains slowly cannot extend the wait with
    // each partial write.
    int64_t deadline = SteadyMs() + TCP_SEND_WAIT_MS;
    while (done < total) {
        // send() may take only part of the frame, so done moves on and the loop sends the rest.
        // MSG_NOSIGNAL makes a closed connection return an error instead of raising SIGPIPE, which
        // would end the process by default.
        ssize_t n = send(fd, frame + done, total - done, flags | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The send buffer is full: wait for room with the time that is left, then try again. After
        // a time-out errno is set to EAGAIN once more.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int64_t left = deadline - SteadyMs();
            if (left <= 0) {
                errno = EAGAIN;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno != EINTR) {
                break;
            }
            continue;
        }
        break;
    }
    if (done == total) {
        return static_cast<int>(total);
    }
    // If no byte went out the peer's framing is intact and -1 is enough; after a partial write
    // only a new connection helps, hence -2.
    return done > 0 ? -2 : -1;
}

// Reads whatever bytes are there, not a whole frame; buffer must have room for MEDIA_TCP_FRAME_MAX
// bytes.
int MediaSocket::OSGetTCPRecvMsg(int fd, uint8_t* buffer, int flags, int32_t& len)
{
    if (buffer == nullptr || fd < 0) {
        TRANS_LOGE(m_extLogInfo) << "Get tcp msg fail, param error!";
        return -1;
    }
    ssize_t n;
    do {
        n = recv(fd, buffer, MEDIA_TCP_FRAME_MAX, flags);
    } while (n < 0 && errno == EINTR);
    // 0 means the peer closed the connection. It returns -1 just like an error, and so does a
    // non-blocking read that finds nothing waiting.
    if (n <= 0) {
        len = 0;
        return -1;
    }
    len = static_cast<int32_t>(n);
    return 0;
}

// Takes prefix bytes: 1 when a frame length is complete, 0 when more bytes are
// needed, -1 for a length no frame can have.
int MediaSocket::ParseTCPMsgHeadLen(int32_t& bytesLeft, const uint8_t* data, int32_t& offset)
{
    // The two prefix bytes can arrive in different reads, so they are gathered in m_head: 01 at
    // the end of one read and 2C at the start of the next still give 300.
    while (m_headRecv < 2 && bytesLeft > 0) {
        m_head[m_headRecv++] = data[offset++];
        --bytesLeft;
    }
    if (m_headRecv < 2) {
        return 0;
    }
    m_headRecv = 0;
    uint16_t length = static_cast<uint16_t>((m_head[0] << 8) | m_head[1]);
    // Checked before m_frameLen is set, because that value decides how many bytes OSTCPRecvfrom()
    // copies into m_frame.
    if (length > MEDIA_TCP_FRAME_MAX) {
        TRANS_LOGE(m_extLogInfo) << "TCP frame length parse fail, need restart socket";
        ResetFraming();
        return -1;
    }
    m_frameLen = length;
    m_frameRecv = 0;
    return 1;
}

// Forgets a half-read prefix or frame. Needed whenever the connection changes, as the leftovers
// would otherwise be joined to the first bytes of the new stream.
void MediaSocket::ResetFraming()
{
    m_headRecv = 0;
    m_head[0] = m_head[1] = 0;
    m_frameLen = 0;
    m_frameRecv = 0;
    std::memset(m_frame, 0, sizeof(m_frame));
}

// Cuts the byte stream into frames and appends the complete ones. It returns how many were added,
// 0 if only part of a frame arrived, -1 if the read failed and -2 for an impossible length.
// Reading 00 03 a b c 00 02 d adds one packet of 3 bytes and leaves m_frameLen 2 and m_frameRecv 1
// for the next read.
int MediaSocket::OSTCPRecvfrom(int fd, std::vector<TCPStreamPacket>& packets, int flags)
{
    uint8_t buffer[MEDIA_TCP_FRAME_MAX];
    int32_t bytesLeft = 0;
    if (OSGetTCPRecvMsg(fd, buffer, flags, bytesLeft) != 0) {
        return -1;
    }
    // The vector may already hold packets, so the result counts only those added here.
    const size_t before = packets.size();
    int32_t offset = 0;
    while (bytesLeft > 0) {
        // A zero m_frameLen means that a prefix comes next; any other value means a frame is being
        // filled, perhaps since an earlier read.
        if (m_frameLen == 0) {
            int r = ParseTCPMsgHeadLen(bytesLeft, buffer, offset);
            if (r < 0) {
                return -2;
            }
            if (r == 0) {
                break;
            }
            if (m_frameLen == 0) {
                // Our senders never write an empty frame; skipping it keeps the stream in step.
                ++m_emptyFrames;
                TRANS_LOGE(m_extLogInfo) << "TCP frame of length 0 skipped, count:" << m_emptyFrames;
                continue;
            }
        }
        // The read ended right after the prefix; m_frameLen keeps the length and the next read
        // starts with the payload.
        if (bytesLeft == 0) {
            break;
        }
        // Takes no more than the current frame still lacks, so the bytes after it are left to be
        // parsed as the next prefix.
        int32_t take = std::min<int32_t>(bytesLeft, m_frameLen - m_frameRecv);
        std::memcpy(m_frame + m_frameRecv, buffer + offset, static_cast<size_t>(take));
        offset += take;
        bytesLeft -= take;
        m_frameRecv = static_cast<uint16_t>(m_frameRecv + take);
        if (m_frameRecv == m_frameLen) {
            packets.emplace_back();
            std::memcpy(packets.back().packet, m_frame, m_frameLen);
            packets.back().packetLen = m_frameLen;
            m_frameLen = 0;
            m_frameRecv = 0;
        }
    }
    return static_cast<int>(packets.size() - before);
}

// Adds to the totals and writes a line on the first call, then when more than m_statPeriod has
// passed. The period counters restart with each line, the totals do not. An error counts once and
// ignores count.
void MediaSocket::RecvStatistics(bool tcp, int64_t count, bool error)
{
    if (error) {
        ++m_totalErr;
        ++m_periodErr;
    } else if (count > 0) {
        m_totalRecv += static_cast<uint64_t>(count);
        m_periodRecv += static_cast<uint64_t>(count);
    }
    int64_t now = GetTickCount();
    if (!m_statWritten || now - m_lastStatTime > m_statPeriod) {
        m_statWritten = true;
        m_lastStatTime = now;
        TRANS_LOGI(m_extLogInfo) << (tcp ? "Recv TCP packet. IPv6: " : "Recv udp packet. IPv6: ") << m_isIPv6
                                 << " total recv count:" << m_totalRecv << " period recv count:" << m_periodRecv
                                 << " total error count:" << m_totalErr << " period error count:" << m_periodErr;
        m_periodRecv = 0;
        m_periodErr = 0;
        ++m_statLines;
        // After the 12th line the period goes from 1000 to 5000, so a new socket reports often at
        // first and less later.
        if (m_statLines == 12 && m_statPeriod == 1000) {
            m_statPeriod = 5000;
        }
    }
}

// Counts each dropped datagram but logs at most once per TRUNC_LOG_PERIOD_MS; the total in the
// line covers those dropped silently. m_lastTruncLog is 0 until the first line, which is therefore
// written at once.
void MediaSocket::CountTruncated(int32_t size)
{
    uint64_t total = ++m_truncated;
    int64_t now = GetTickCount();
    if (m_lastTruncLog != 0 && now - m_lastTruncLog < TRUNC_LOG_PERIOD_MS) {
        return;
    }
    m_lastTruncLog = now;
    TRANS_LOGW(m_extLogInfo) << "drop datagram longer than " << size << " bytes, truncated count:" << total;
}

// Reads one packet; recvLen is the size to use and is 0 on a failed read. An oversized datagram
// returns 0, not -1, so the caller does not take it for a socket error. With no open socket it
// returns -1 and leaves recvLen as it was.
int MediaSocket::RecvRtp(uint8_t* buffer, int32_t size, int32_t& recvLen, sockaddr_storage& source)
{
    std::shared_lock<std::shared_mutex> lk(m_fdLock);
    int fd = m_fd;
    if (fd < 0) {
        TRANS_LOGE(m_extLogInfo) << "socket is invalid";
        return -1;
    }
    socklen_t len = sizeof(source);
    int ret = OSRecvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&source), &len);
    if (ret < 0 && errno == EMSGSIZE) {
        // Longer than the buffer: the part that arrived is not the packet.
        CountTruncated(size);
        recvLen = 0;
        m_readable = false;
        return 0;
    }
    // Only sizes from 1 to 2000 count as received; an empty datagram adds to neither counter.
    if (ret >= 1 && ret <= 2000) {
        RecvStatistics(false, 1, false);
    } else if (ret < 0) {
        RecvStatistics(false, 0, true);
    }
    recvLen = ret < 0 ? 0 : ret;
    m_readable = false;
    return ret;
}

// Returns the number of packets added, 0 while a frame is incomplete, or -1. After a bad length,
// packets completed earlier in the same read are still in the vector even though the result is -1.
int MediaSocket::RecvRtpByTCP(std::vector<TCPStreamPacket>& packets, sockaddr_storage& source)
{
    int ret;
    {
        std::shared_lock<std::shared_mutex> lk(m_fdLock);
        int fd = m_fd;
        if (fd < 0) {
            TRANS_LOGE(m_extLogInfo) << "socket is invalid";
            return -1;
        }
        ret = OSTCPRecvfrom(fd, packets, 0);
        // A TCP read names no sender, so the source is the peer address stored when the socket was
        // created.
        source = m_isIPv6 ? m_remoteV6 : m_remoteV4;
    }
    if (ret == -2) {
        // Called after the block has released the shared lock, since Restart() needs the same lock
        // exclusively. The new connection begins with a fresh prefix, which puts both ends in step
        // again.
        Restart();
        TRANS_LOGE(m_extLogInfo) << "Parse TCP Msg Head Len error!";
        ret = -1;
    }
    if (ret > 0) {
        RecvStatistics(true, ret, false);
    } else if (ret < 0) {
        RecvStatistics(true, 0, true);
    }
    m_readable = false;
    return ret;
}

// Asks for larger buffers and 3 second time-outs; an option that is refused is logged and the
// others are still tried. The options belong to the descriptor, so they have to be set again once
// a new one is created.
void MediaSocket::SetVideoSocketOpt()
{
    int fd = m_fd;
    int rcv = 2097152;
    if (OSSetSockOpt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv)) != 0) {
        TRANS_LOGE(m_extLogInfo) << "err>SO_RCVBUF";
    }
    int snd = 1000000;
    if (OSSetSockOpt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd)) != 0) {
        TRANS_LOGE(m_extLogInfo) << "err>SO_SNDBUF";
    }
    timeval tv{3, 0};
    int ret = OSSetSockOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (ret != 0) {
        TRANS_LOGE(m_extLogInfo) << "err>rtp SO_SNDTIMEO :ret =" << ret;
    }
    ret = OSSetSockOpt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (ret != 0) {
        TRANS_LOGE(m_extLogInfo) << "err>rtp SO_RCVTIMEO :ret =" << ret;
    }
}

// Used at the next creation, and only when m_enableService is set; otherwise CreateSocket() asks
// for port 0 and overwrites this value with the port it got.
void MediaSocket::SetLocalPort(uint16_t port)
{
    TRANS_LOGI(m_extLogInfo) << "MediaSocket::SetLocalPort success, port:" << port;
    m_localPort = port;
}

// Waits for running sends and receives, then closes. The exchange leaves -1 behind, so a second
// call, such as the destructor's after an explicit Close(), does nothing.
void MediaSocket::Close()
{
    std::unique_lock<std::shared_mutex> lk(m_fdLock);
    int fd = m_fd.exchange(-1);
    if (fd >= 0) {
        OSCloseSock(fd);
    }
}

// Closes the old socket and clears the framing; it creates nothing itself. The caller must hold
// m_fdLock exclusively.
int MediaSocket::RecreateLocked()
{
    int fd = m_fd.exchange(-1);
    if (fd >= 0) {
        OSCloseSock(fd);
    }
    ResetFraming();
    return 0;
}

// Closes the socket and creates it again with the same interface, address family and peer,
// returning the result of CreateSocket(). If that fails the socket stays closed and sends return
// -1.
int MediaSocket::Restart()
{
    {
        std::unique_lock<std::shared_mutex> lk(m_fdLock);
        // The lock ends with this block because CreateSocket() takes it again and
        // std::shared_mutex is not recursive. In between m_fd is -1, so a send or receive fails at
        // once.
        RecreateLocked();
    }
    sockaddr_storage remote = m_isIPv6 ? m_remoteV6 : m_remoteV4;
    return CreateSocket(m_interfaceName, m_isIPv6, remote);
}

int MediaSocket::Restart(const std::string& interfaceName)
{
    // Over TCP, calls after the 20th return 0 without touching the socket, so 0 does not prove
    // that a restart took place. UDP has no such limit, and restarts made by SendRtp() and
    // RecvRtpByTCP() use the other overload and are not counted.
    if (m_isTcp && m_restartCount >= 20) {
        return 0;
    }
    m_interfaceName = interfaceName;
    ++m_restartCount;
    return Restart();
}

bool MediaSocket::GetLocalAddrByNetworkInterface(const std::string& /*interfaceName*/, std::string& /*addr*/) const
{
    return true;
}
