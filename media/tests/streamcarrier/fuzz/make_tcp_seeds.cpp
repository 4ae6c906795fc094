// Writes the TCP framing fuzz seeds: RTP packets framed by the media socket's
// own sender into a stream socket pair, the stream then cut into reads at
// frame ends, inside frames and inside a length prefix.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mediaSocket/MediaSocket.h"

namespace {

// Sends five made-up RTP packets through the media socket's TCP send call into one end of a socket
// pair, reads the framed bytes back at the other end and writes that one stream three times with
// different read boundaries. Boundaries are absolute offsets into the stream, and each gap between
// them becomes a record with a two-byte length. Frame ends are noted while sending, because the
// stream is not parsed again.
std::vector<uint8_t> Rtp(size_t size, uint16_t seq)
{
    std::vector<uint8_t> p(size, 0);
    p[0] = 0x80;
    p[1] = 0x60;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (size_t i = 12; i < size; ++i) {
        p[i] = static_cast<uint8_t>(i * 13 + seq);
    }
    return p;
}

bool Write(const std::string& path, const std::vector<uint8_t>& stream, const std::vector<size_t>& cuts)
{
    std::vector<uint8_t> input;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        // The last round has no cut and runs to the end of the stream, so n cuts make n + 1
        // records. Cuts must rise and stay inside the stream, or to - from wraps. One cut at 14 in
        // 188 bytes gives lengths 14 and 174.
        size_t to = i < cuts.size() ? cuts[i] : stream.size();
        input.push_back(static_cast<uint8_t>((to - from) >> 8));
        input.push_back(static_cast<uint8_t>(to - from));
        input.insert(input.end(), stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to));
        from = to;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(input.data(), 1, input.size(), f) != input.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        std::perror("socketpair");
        return 1;
    }
    MediaSocket sock(false, false);
    const size_t sizes[] = {12, 172, 1200, 1498, 60};
    std::vector<size_t> ends;
    size_t total = 0;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        std::vector<uint8_t> p = Rtp(sizes[i], static_cast<uint16_t>(100 + i));
        // The return value includes the two-byte length prefix, so a 12-byte packet reports 14.
        // Nothing reads until the loop ends, so the socket buffer has to hold the full 2952 bytes.
        if (sock.OSTCPSendTo(fds[1], p.data(), static_cast<int32_t>(p.size()), 0) != static_cast<int>(p.size() + 2)) {
            std::fprintf(stderr, "framing a packet of %zu bytes failed\n", p.size());
            return 1;
        }
        total += p.size() + 2;
        ends.push_back(total);
    }
    std::vector<uint8_t> stream(total);
    size_t got = 0;
    while (got < total) {
        ssize_t n = read(fds[0], stream.data() + got, total - got);
        if (n <= 0) {
            std::perror("read");
            return 1;
        }
        got += static_cast<size_t>(n);
    }
    const std::string dir = argv[1];
    // Reads of at most one frame's worth each (a read holds 1500 bytes).
    std::vector<size_t> atEnds(ends.begin(), ends.end() - 1);
    std::vector<size_t> inside, inPrefix;
    size_t from = 0;
    for (size_t e : ends) {
        // The first frame spans 0 to 14: it is halved at 7, or cut at 1 so that its two prefix
        // bytes arrive in different reads.
        inside.push_back(from + (e - from) / 2);
        inPrefix.push_back(from + 1);
        // Write ends the last record at the end of the stream by itself; a cut there would add an
        // empty record.
        if (e != total) {
            inside.push_back(e);
            inPrefix.push_back(e);
        }
        from = e;
    }
    bool ok = Write(dir + "/frame-per-read", stream, atEnds) && Write(dir + "/split-frames", stream, inside) &&
              Write(dir + "/split-prefix", stream, inPrefix);
    close(fds[0]);
    close(fds[1]);
    return ok ? 0 : 1;
}
