// The far end of an overlay session in its own process: the SDK is process-wide.
// Prints its ephemeral port, echoes every payload it receives back to its sender
// through an overlay-flag media socket (the SDK answers measurement requests on
// the way) and ends when its standard input closes.
//
//   qln_peer [--ipv6]
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/TransportLog.h"
#include "mediaSocket/MediaSocket.h"
#include "qln.h"

namespace {
// Standard output carries only the port; the socket's log lines are dropped.
void log_quiet(TransportLogLevel&, const std::string&) {}
}  // namespace

int main(int argc, char** argv) {
    bool v6 = argc > 1 && strcmp(argv[1], "--ipv6") == 0;
    SetTransportLogCallback(log_quiet);
    qln_set_log_lvl(5);
    qln_cbs cbs{};
    cbs.pkt_sendto = ::sendto;
    cbs.pkt_recvfrom = ::recvfrom;
    cbs.getsockname = ::getsockname;
    if (qln_init(&cbs) != 0) {
        fprintf(stderr, "qln_init failed\n");
        return 1;
    }
    fprintf(stderr, "%s\n", qln_get_version());
    const uint8_t id[16] = {0x51, 0x4C, 0x4E, 0x50, 0x45, 0x45, 0x52, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    qln_set_instance_id(id);

    int rc = 0;
    {
        MediaSocket sock(true, false);
        if (sock.CreateUDP("", v6) != 0) {
            fprintf(stderr, "no socket\n");
            qln_destroy();
            return 1;
        }
        printf("%u\n", sock.GetLocalPort());
        fflush(stdout);
        uint64_t echoed = 0;
        for (;;) {
            pollfd fds[2] = {{sock.GetSocket(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            if (poll(fds, 2, 1000) < 0) continue;
            if (fds[1].revents != 0) {
                char c;
                if (read(STDIN_FILENO, &c, 1) <= 0) break;
            }
            if (fds[0].revents & POLLIN) {
                uint8_t buf[1500];
                int32_t got = 0;
                sockaddr_storage src{};
                if (sock.RecvRtp(buf, sizeof buf, got, src) > 0) {
                    if (sock.SendRtp(buf, got, src) != got) rc = 2;
                    ++echoed;
                }
            }
        }
        fprintf(stderr, "echoed %llu\n", static_cast<unsigned long long>(echoed));
    }
    qln_destroy();
    return rc;
}
