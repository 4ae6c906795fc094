// Writes the header fuzz corpus from the SDK's own builders.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qln_head.h"
#include "qln_measure.h"

namespace {

void write_seed(const std::string& dir, int index, uint8_t selector, const uint8_t* p, size_t n) {
    std::string path = dir + "/seed" + std::to_string(index);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fputc(selector, f);
    fwrite(p, 1, n, f);
    fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    std::string dir = argv[1];
    util_log_set_lvl(UTIL_LOG_BUTT);
    sockaddr_in s4{}, d4{};
    s4.sin_family = d4.sin_family = AF_INET;
    s4.sin_port = htons(4000);
    d4.sin_port = htons(5000);
    inet_pton(AF_INET, "127.0.0.1", &s4.sin_addr);
    inet_pton(AF_INET, "10.0.0.2", &d4.sin_addr);
    sockaddr_in6 s6{}, d6{};
    s6.sin6_family = d6.sin6_family = AF_INET6;
    s6.sin6_port = htons(4000);
    d6.sin6_port = htons(5000);
    inet_pton(AF_INET6, "::1", &s6.sin6_addr);
    inet_pton(AF_INET6, "2001:db8::2", &d6.sin6_addr);
    int index = 0;
    const uint16_t flags[] = {0x0000, 0x0001, 0x0010, 0x0011, 0x0020, 0x1010, 0x2010, 0x0008};
    for (int fam : {AF_INET, AF_INET6}) {
        for (uint8_t version : {0, 1, 2, 3}) {
            for (uint16_t f : flags) {
                qln_head h;
                qln_init_head(&h, fam, 16, 0, 0);
                if (fam == AF_INET) h.version = h.type = version;
                qln_init_head_flag_without_opt(&h, f & ~0x30);
                if (f & 0x10) qln_init_head_overlay(&h, fam == AF_INET ? (sockaddr*)&s4 : (sockaddr*)&s6,
                                                    fam == AF_INET ? (sockaddr*)&d4 : (sockaddr*)&d6);
                if (f & 0x20) qln_init_head_multicast(&h, 7, fam == AF_INET ? (sockaddr*)&d4 : (sockaddr*)&d6, 3);
                uint8_t buf[QLN_HEAD_MAX_LEN + 16];
                uint32_t n = qln_build_pkt_head(buf, qln_pkt_head_expect_len(&h), &h, nullptr);
                if (n == 0) continue;
                memset(buf + n, 0x5A, 16);
                write_seed(dir, index++, fam == AF_INET6 ? 1 : 0, buf, n + 16);
            }
        }
    }
    uint8_t req[128];
    uint32_t n = qln_build_sfu_measure(req, sizeof req, (sockaddr*)&s4, (sockaddr*)&d4, 1);
    write_seed(dir, index++, 0, req, n);
    req[3] = 0x14;
    write_seed(dir, index++, 0, req, n);
    n = qln_build_sfu_measure(req, sizeof req, (sockaddr*)&s6, (sockaddr*)&d6, 1);
    write_seed(dir, index++, 1, req, n);
    // A measurement head without payload whose option area is a TLV block.
    uint8_t tlv[20 + 12 + 4 + 34 + 4] = {0x00, 255, 0x00, 0x12, 0, 0, 0, 0x80, 0, 0, 0xFF, 0xFF};
    memcpy(tlv + 20, &s4.sin_port, 2);
    memcpy(tlv + 22, &d4.sin_port, 2);
    memcpy(tlv + 24, &d4.sin_addr, 4);
    memcpy(tlv + 28, &s4.sin_addr, 4);
    uint8_t* b = tlv + 32;
    b[0] = 3;
    b[1] = 1;
    b[4] = 1;
    b[5] = 34;
    b[38] = 3;
    b[39] = 4;
    write_seed(dir, index++, 0, tlv, sizeof tlv);
    write_seed(dir, index++, 0, b, 4 + 34 + 4);
    return 0;
}
