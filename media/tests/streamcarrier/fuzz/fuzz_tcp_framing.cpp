// libFuzzer target: the media socket's TCP framing (a 2-byte length before
// each frame, frames reassembled across reads). An input is a run of reads,
// each a 2-byte length and its bytes; each read is written into a stream
// socket pair and taken by the socket's reader at once. A plain model of the
// framing reads the same bytes, and the two must give the same frames.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "carrier_quiet_log.h"
#include "mediaSocket/MediaSocket.h"

namespace {

// 1 frame complete per push; a length above the largest frame ends the read.
struct Model {
    uint8_t head[2] = {};
    int headRecv = 0;
    size_t frameLen = 0;
    std::vector<uint8_t> frame;
    std::vector<std::vector<uint8_t>> out;

    bool Read(const uint8_t* p, size_t n)
    {
        size_t i = 0;
        while (i < n) {
            if (frameLen == 0) {
                while (headRecv < 2 && i < n) {
                    head[headRecv++] = p[i++];
                }
                if (headRecv < 2) {
                    return true;
                }
                headRecv = 0;
                frameLen = static_cast<size_t>(head[0] << 8 | head[1]);
                frame.clear();
                if (frameLen > static_cast<size_t>(MEDIA_TCP_FRAME_MAX)) {
                    frameLen = 0;
                    return false;
                }
                if (frameLen == 0) {
                    continue;
                }
            }
            size_t take = std::min(n - i, frameLen - frame.size());
            frame.insert(frame.end(), p + i, p + i + take);
            i += take;
            if (frame.size() == frameLen) {
                out.push_back(frame);
                frameLen = 0;
            }
        }
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    scfuzz::QuietCarrierLog();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    MediaSocket sock(false, false);
    Model model;
    std::vector<TCPStreamPacket> packets;
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t n = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        n = std::min<size_t>({n, size - pos, static_cast<size_t>(MEDIA_TCP_FRAME_MAX)});
        if (n == 0) {
            continue;
        }
        if (write(fds[1], data + pos, n) != static_cast<ssize_t>(n)) {
            break;
        }
        const bool modelOk = model.Read(data + pos, n);
        pos += n;
        const int r = sock.OSTCPRecvfrom(fds[0], packets, MSG_DONTWAIT);
        if ((r == -2) == modelOk || (r < 0 && r != -2)) {
            abort();
        }
    }
    if (packets.size() != model.out.size()) {
        abort();
    }
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].packetLen != model.out[i].size() ||
            std::memcmp(packets[i].packet, model.out[i].data(), model.out[i].size()) != 0) {
            abort();
        }
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
