// libFuzzer target: the overlay header check and the measurement TLV block
// parser on arbitrary datagrams, each held in a buffer of exactly its length.
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qln_head.h"
#include "qln_measure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        util_log_set_lvl(UTIL_LOG_BUTT);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    size_t n = size - 1;
    uint8_t* pkt = static_cast<uint8_t*>(malloc(n == 0 ? 1 : n));
    memcpy(pkt, data + 1, n);
    sockaddr_storage sender{};
    if (data[0] & 1) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&sender);
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = in6addr_loopback;
        s6->sin6_port = htons(5000);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&sender);
        s4->sin_family = AF_INET;
        s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s4->sin_port = htons(5000);
    }
    qln_head head{};
    uint32_t r = qln_chk_and_parse_pkt_head(3, pkt, static_cast<uint32_t>(n), reinterpret_cast<sockaddr*>(&sender),
                                            &head, data[0] & 2);
    // A header length always leaves exactly the payload behind it (multipath heads stop at 20).
    if (r != 0 && r != QLN_SDK_PKT && (r > n || (r != 4 && !(head.flags & 8) && n - r != head.payload_len))) abort();
    qln_measure_tlv_rec rec{};
    qln_parse_measure_tlv_block(pkt, static_cast<uint32_t>(n), &rec);
    free(pkt);
    return 0;
}
