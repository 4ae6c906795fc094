// Writes the heartbeat fuzz seeds: the heartbeats a packet connection sends,
// with and without the version block, in clear and SRTP-protected.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "heartbeat_fuzz.h"

// Builds one sender per encryption setting, clear first, and has it send a heartbeat without and
// then with the version block, which gives four files. Each file holds one flag byte, 1 for SRTP
// and 0 for clear, followed by the datagram as the sender's capture recorded it.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    int written = 0;
    for (bool srtp : {false, true}) {
        scfuzz::HeartbeatSide sender(srtp, 0);
        for (bool version : {false, true}) {
            // Emptied before each send, so that back() below is this call's heartbeat and not the
            // one before it.
            sender.inner.sent.clear();
            if (sender.connection->SendEmptyPacket(TRANSPORT_STREAM_AUDIO, version) != 0 || sender.inner.sent.empty()) {
                std::fprintf(stderr, "no heartbeat sent\n");
                return 1;
            }
            std::string path = std::string(argv[1]) + (srtp ? "/srtp" : "/clear") + (version ? "_version" : "");
            FILE* f = std::fopen(path.c_str(), "wb");
            const auto& p = sender.inner.sent.back();
            const unsigned char flag = srtp ? 1 : 0;
            if (f == nullptr || std::fwrite(&flag, 1, 1, f) != 1 || std::fwrite(p.data(), 1, p.size(), f) != p.size() ||
                std::fclose(f) != 0) {
                std::perror(path.c_str());
                return 1;
            }
            ++written;
        }
    }
    return written == 4 ? 0 : 1;
}
