// The far end of an overlay session in its own process: the SDK is process-wide.
// Prints its ephemeral port, echoes every payload it receives back to its sender
// through an overlay-flag media socket (the SDK answers measurement requests on
// the way) and ends when its standard input closes.
//
//   qln_peer [--ipv6] [--measure LOCAL_SSRC REMOTE_SSRC [--to PORT]] [--stats] | --help
//
// With --measure nothing is echoed: the peer runs a measurement module, sends
// its own audio stream LOCAL_SSRC (sampled, with end-to-end reports) to the
// address it first heard from (or to PORT on the loopback address with --to),
// measures the stream REMOTE_SSRC it receives and prints a "report ..." line
// for every end-to-end report of that stream. --stats adds a "stats ..." line
// every second: media sent, the slowest receive call, resident memory and the
// SDK's sampling table; and with --measure an "etp ..." line for every report
// packet of the other end's stream received, whether or not it gave a report.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/TransportLog.h"
#include "mediaSocket/MediaSocket.h"
#include "measured_end.h"
#include "qln.h"
#include "qln_smp.h"

namespace {
// Standard output carries only the port and the reports; the socket's log lines are dropped.
void log_quiet(TransportLogLevel&, const std::string&) {}

const char kUsage[] =
    "usage: qln_peer [--ipv6] [--measure LOCAL_SSRC REMOTE_SSRC [--to PORT]] [--stats]\n"
    "  Echoes every overlay payload back to its sender until standard input closes;\n"
    "  prints the local port first, and exits non-zero when an echo failed.\n"
    "  --ipv6      bind the socket on IPv6\n"
    "  --measure   run a measurement module instead: send stream LOCAL_SSRC, measure\n"
    "              stream REMOTE_SSRC and print a \"report ...\" line per report\n"
    "  --to PORT   with --measure: send to PORT on the loopback address at once\n"
    "              instead of to the first sender heard\n"
    "  --stats     print a \"stats ...\" line every second: media sent, the slowest\n"
    "              receive call (us, in real and in thread time), resident memory (KiB), sampling groups, refusals\n"
    "              and the slowest receive call's thread time outside the host's receive (the SDK's part);\n"
    "              with --measure also an \"etp ssrc=N group=N\" line per report packet of REMOTE_SSRC received\n"
    "  --help      this text\n";

int bad_usage(const char* what, const char* arg) {
    fprintf(stderr, "qln_peer: %s '%s' (try --help)\n", what, arg);
    return 2;
}

// A 32-bit value in decimal or 0x hexadecimal, nothing else.
bool parse_ssrc(const char* text, uint32_t& out) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

long resident_kib() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long size = 0, resident = 0;
    int n = fscanf(f, "%ld %ld", &size, &resident);
    fclose(f);
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

int64_t clock_us(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int64_t mono_us() { return clock_us(CLOCK_MONOTONIC); }

// This thread's own time inside the host's receive calls: the kernel's share of
// a receive, and on a loaded machine the interrupt work it is charged with, kept
// apart from what the SDK spends around it.
thread_local int64_t t_hostRecvCpuUs = 0;

ssize_t host_recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* src, socklen_t* srcLen) {
    const int64_t c0 = clock_us(CLOCK_THREAD_CPUTIME_ID);
    ssize_t n = ::recvfrom(fd, buf, len, flags, src, srcLen);
    t_hostRecvCpuUs += clock_us(CLOCK_THREAD_CPUTIME_ID) - c0;
    return n;
}

// Frames a late turn still sends: an audio source queues what it captured meanwhile, a little of it.
constexpr int kMaxFramesOwed = 10;

std::string address_text(const sockaddr_storage& a) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        port = ntohs(v6->sin6_port);
    }
    return std::string(host) + " port " + std::to_string(port);
}
}  // namespace

int main(int argc, char** argv) {
    bool v6 = false;
    bool measure = false;
    bool stats = false;
    uint32_t localSsrc = 0, remoteSsrc = 0, toPort = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        } else if (strcmp(argv[i], "--ipv6") == 0) {
            v6 = true;
        } else if (strcmp(argv[i], "--measure") == 0) {
            if (i + 2 >= argc) return bad_usage("--measure needs two SSRCs, got", i + 1 < argc ? argv[i + 1] : "");
            if (!parse_ssrc(argv[i + 1], localSsrc)) return bad_usage("bad LOCAL_SSRC", argv[i + 1]);
            if (!parse_ssrc(argv[i + 2], remoteSsrc)) return bad_usage("bad REMOTE_SSRC", argv[i + 2]);
            measure = true;
            i += 2;
        } else if (strcmp(argv[i], "--to") == 0) {
            if (i + 1 >= argc || !parse_ssrc(argv[i + 1], toPort) || toPort == 0 || toPort > 65535)
                return bad_usage("--to needs a port, got", i + 1 < argc ? argv[i + 1] : "");
            ++i;
        } else if (strcmp(argv[i], "--stats") == 0) {
            stats = true;
        } else {
            return bad_usage("unknown option", argv[i]);
        }
    }
    if (toPort != 0 && !measure) return bad_usage("--to needs --measure, got", "--to");
    SetTransportLogCallback(log_quiet);
    qln_set_log_lvl(5);
    qln_cbs cbs{};
    cbs.pkt_sendto = ::sendto;
    cbs.pkt_recvfrom = host_recvfrom;
    cbs.getsockname = ::getsockname;
    if (qln_init(&cbs) != 0) {
        fprintf(stderr, "qln_peer: the overlay SDK did not start (%s)\n", strerror(errno));
        return 1;
    }
    fprintf(stderr, "%s\n", qln_get_version());
    const uint8_t id[16] = {0x51, 0x4C, 0x4E, 0x50, 0x45, 0x45, 0x52, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    qln_set_instance_id(id);

    int rc = 0;
    {
        MediaSocket sock(true, false);
        if (sock.CreateUDP("", v6) != 0) {
            fprintf(stderr, "qln_peer: no UDP socket on %s (%s)\n", v6 ? "IPv6" : "IPv4", strerror(errno));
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
        if (end && toPort != 0) {
            sockaddr_storage to{};
            if (v6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&to);
                a->sin6_family = AF_INET6;
                a->sin6_addr = in6addr_loopback;
                a->sin6_port = htons(static_cast<uint16_t>(toPort));
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&to);
                a->sin_family = AF_INET;
                a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a->sin_port = htons(static_cast<uint16_t>(toPort));
            }
            end->SetPeer(to);
        }
        printf("%u\n", sock.GetLocalPort());
        fflush(stdout);
        uint64_t echoed = 0;
        uint64_t mediaSent = 0;
        int64_t slowestRecvUs = 0;
        int64_t slowestRecvCpuUs = 0;  // the same in this thread's own time: what a busy machine does not add
        int64_t slowestRecvSdkUs = 0;  // that own time less the host receive call's inside it: the SDK's part
        const int64_t startUs = mono_us();
        int64_t nextStatsUs = startUs + 1000000;
        auto nextMedia = std::chrono::steady_clock::now();
        bool pacing = false;  // the media clock starts with the first peer
        for (;;) {
            if (stats && mono_us() >= nextStatsUs) {
                util_rwlock_rdlock(&g_smp_info.lock);
                const uint32_t groups = g_smp_info.group_count;
                const unsigned long long refused = g_smp_info.refused_groups;
                util_rwlock_unlock(&g_smp_info.lock);
                printf("stats t_ms=%lld sent=%llu slowest_recv_us=%lld slowest_recv_cpu_us=%lld rss_kib=%ld groups=%u "
                       "refused=%llu slowest_recv_sdk_us=%lld\n",
                       static_cast<long long>((mono_us() - startUs) / 1000), static_cast<unsigned long long>(mediaSent),
                       static_cast<long long>(slowestRecvUs), static_cast<long long>(slowestRecvCpuUs), resident_kib(),
                       groups, refused, static_cast<long long>(slowestRecvSdkUs));
                fflush(stdout);
                nextStatsUs += 1000000;
            }
            int waitMs = stats ? 100 : 1000;
            if (end && end->HasPeer()) {
                auto now = std::chrono::steady_clock::now();
                if (!pacing) {
                    nextMedia = now;
                    pacing = true;
                }
                // A late turn sends the frames that fell due meanwhile, the newest few of them.
                if (now - nextMedia >= std::chrono::milliseconds(20 * kMaxFramesOwed))
                    nextMedia = now - std::chrono::milliseconds(20 * (kMaxFramesOwed - 1));
                while (now >= nextMedia) {
                    if (end->SendMedia()) ++mediaSent;
                    nextMedia += std::chrono::milliseconds(20);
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
                const int64_t t0 = mono_us();
                const int64_t c0 = clock_us(CLOCK_THREAD_CPUTIME_ID);
                t_hostRecvCpuUs = 0;
                const bool gotOne = sock.RecvRtp(buf, sizeof buf, got, src) > 0;
                const int64_t took = mono_us() - t0;
                const int64_t tookCpu = clock_us(CLOCK_THREAD_CPUTIME_ID) - c0;
                if (took > slowestRecvUs) slowestRecvUs = took;
                if (tookCpu > slowestRecvCpuUs) slowestRecvCpuUs = tookCpu;
                if (tookCpu - t_hostRecvCpuUs > slowestRecvSdkUs) slowestRecvSdkUs = tookCpu - t_hostRecvCpuUs;
                if (gotOne) {
                    if (end) {
                        if (!end->HasPeer()) end->SetPeer(src);
                        end->Received(buf, got);
                        // The other end's report packet as it came, before the module judges its figures.
                        if (stats && got >= 24 && buf[0] == 0xFF && buf[1] == 0xAC &&
                            (static_cast<uint32_t>(buf[12]) << 24 | buf[13] << 16 | buf[14] << 8 | buf[15]) ==
                                remoteSsrc) {
                            printf("etp ssrc=%u group=%u\n", remoteSsrc, buf[16]);
                            fflush(stdout);
                        }
                    } else {
                        int sent = sock.SendRtp(buf, got, src);
                        if (sent != got) {
                            int err = errno;
                            fprintf(stderr, "qln_peer: echo of %d bytes to %s failed: sent %d (%s)\n", got,
                                    address_text(src).c_str(), sent, err != 0 ? strerror(err) : "no error given");
                            rc = 1;
                        } else {
                            ++echoed;
                        }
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
