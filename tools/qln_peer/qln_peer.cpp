// The far end of an overlay session in its own process: the SDK is process-wide.
// Prints its ephemeral port, echoes every payload it receives back to its sender
// through an overlay-flag media socket (the SDK answers measurement requests on
// the way) and ends when its standard input closes.
//
//   qln_peer [--ipv6] [--measure LOCAL_SSRC REMOTE_SSRC]
//
// With --measure nothing is echoed: the peer runs a measurement module, sends
// its own audio stream LOCAL_SSRC (sampled, with end-to-end reports) to the
// address it first heard from, measures the stream REMOTE_SSRC it receives and
// prints a "report ..." line for every end-to-end report of that stream.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "common/TransportLog.h"
#include "mediaSocket/MediaSocket.h"
#include "measured_end.h"
#include "qln.h"

namespace {
// Standard output carries only the port and the reports; the socket's log lines are dropped.
void log_quiet(TransportLogLevel&, const std::string&) {}

int usage() {
    fprintf(stderr, "usage: qln_peer [--ipv6] [--measure LOCAL_SSRC REMOTE_SSRC]\n");
    return 64;
}
}  // namespace

int main(int argc, char** argv) {
    bool v6 = false;
    bool measure = false;
    uint32_t localSsrc = 0, remoteSsrc = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--ipv6") == 0) {
            v6 = true;
        } else if (strcmp(argv[i], "--measure") == 0 && i + 2 < argc) {
            measure = true;
            localSsrc = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
            remoteSsrc = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
        } else {
            return usage();
        }
    }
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
        std::unique_ptr<qlnpeer::MeasuredEnd> end;
        if (measure) {
            end = std::make_unique<qlnpeer::MeasuredEnd>(
                sock, localSsrc, remoteSsrc, "0b0b0b0b-5045-4552-0000-000000000002", "peer",
                [](const EventEntrunkData& r) {
                    printf("%s\n", qlnpeer::ReportLine(r).c_str());
                    fflush(stdout);
                });
        }
        printf("%u\n", sock.GetLocalPort());
        fflush(stdout);
        uint64_t echoed = 0;
        auto nextMedia = std::chrono::steady_clock::now();
        for (;;) {
            int waitMs = 1000;
            if (end && end->HasPeer()) {
                auto now = std::chrono::steady_clock::now();
                if (now >= nextMedia) {
                    end->SendMedia();
                    nextMedia += std::chrono::milliseconds(20);
                    if (nextMedia < now) nextMedia = now + std::chrono::milliseconds(20);
                }
                waitMs = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(nextMedia - now).count()) + 1;
            }
            pollfd fds[2] = {{sock.GetSocket(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            if (poll(fds, 2, waitMs) < 0) continue;
            if (fds[1].revents != 0) {
                char c;
                if (read(STDIN_FILENO, &c, 1) <= 0) break;
            }
            if (fds[0].revents & POLLIN) {
                uint8_t buf[1500];
                int32_t got = 0;
                sockaddr_storage src{};
                if (sock.RecvRtp(buf, sizeof buf, got, src) > 0) {
                    if (end) {
                        if (!end->HasPeer()) end->SetPeer(src);
                        end->Received(buf, got);
                    } else {
                        if (sock.SendRtp(buf, got, src) != got) rc = 2;
                        ++echoed;
                    }
                }
            }
        }
        if (end) fprintf(stderr, "reports sent %llu\n", static_cast<unsigned long long>(end->ReportsSent()));
        fprintf(stderr, "echoed %llu\n", static_cast<unsigned long long>(echoed));
        end.reset();
    }
    qln_destroy();
    return rc;
}
