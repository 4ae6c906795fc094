// Capture files for the tshark checks: Ethernet, IPv4 and UDP around each
// payload, from port 40000 to a given port, and a runner for tshark.
#ifndef TARN_PCAP_UTIL_H
#define TARN_PCAP_UTIL_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarntest {

// Network order, high byte first: 0x1234 is written as 12 34. The PutLE helpers write 34 12, the
// order used in the capture file's own fields.
inline void Put16(std::string& s, uint16_t v)
{
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
}
inline void PutLE32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}
inline void PutLE16(std::string& s, uint16_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

// Ethernet, IPv4 and UDP around one payload, from port 40000 (or srcPort) to dstPort.
inline std::string Frame(const std::vector<uint8_t>& payload, uint16_t dstPort, uint16_t srcPort = 40000)
{
    std::string f;
    // The length is given because the string contains zero bytes; without it, append would stop at
    // the first one.
    f.append("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14);
    std::string ip;
    ip += static_cast<char>(0x45);
    ip += static_cast<char>(0);
    // Covers the 20-byte IP header, the 8-byte UDP header and the payload. The field has 16 bits,
    // so a payload must not exceed 65507 bytes.
    Put16(ip, static_cast<uint16_t>(20 + 8 + payload.size()));
    Put16(ip, 0);
    Put16(ip, 0x4000);
    ip += static_cast<char>(64);
    ip += static_cast<char>(17);
    // The checksum field has to be 0 while the header is summed; the result goes into bytes 10 and
    // 11 below.
    Put16(ip, 0);
    ip.append("\x7f\x00\x00\x01\x7f\x00\x00\x01", 8);
    uint32_t sum = 0;
    for (size_t i = 0; i < ip.size(); i += 2) {
        sum += (static_cast<uint8_t>(ip[i]) << 8) | static_cast<uint8_t>(ip[i + 1]);
    }
    // Carries above 16 bits are added back in: 0x1A2B3 becomes 0xA2B3 + 1 = 0xA2B4.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    uint16_t csum = static_cast<uint16_t>(~sum);
    ip[10] = static_cast<char>(csum >> 8);
    ip[11] = static_cast<char>(csum & 0xFF);
    f += ip;
    Put16(f, srcPort);
    Put16(f, dstPort);
    Put16(f, static_cast<uint16_t>(8 + payload.size()));
    // In UDP over IPv4 a checksum of 0 means that none was computed.
    Put16(f, 0);
    f.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return f;
}

// One captured packet: its capture time and its ports, so that both directions
// of a conversation fit in one file.
struct PcapRecord {
    std::vector<uint8_t> bytes;
    uint64_t timeMs;
    uint16_t srcPort;
    uint16_t dstPort;
};

inline void WritePcapRecords(const std::string& path, const std::vector<PcapRecord>& records)
{
    std::string out;
    // The magic number, written low byte first, tells readers the byte order of the fields and
    // that time fractions are microseconds.
    PutLE32(out, 0xa1b2c3d4u);
    PutLE16(out, 2);
    PutLE16(out, 4);
    PutLE32(out, 0);
    PutLE32(out, 0);
    PutLE32(out, 65535);
    PutLE32(out, 1);
    for (const PcapRecord& r : records) {
        std::string fr = Frame(r.bytes, r.dstPort, r.srcPort);
        // Times count from a fixed base, so files do not depend on the clock. 2345 ms gives base +
        // 2 seconds and 345000 microseconds.
        PutLE32(out, static_cast<uint32_t>(1700000000u + r.timeMs / 1000));
        PutLE32(out, static_cast<uint32_t>((r.timeMs % 1000) * 1000));
        PutLE32(out, static_cast<uint32_t>(fr.size()));
        PutLE32(out, static_cast<uint32_t>(fr.size()));
        out += fr;
    }
    std::ofstream f(path, std::ios::binary);
    f << out;
}

// One UDP packet per record; arrivalMs[i] is the time of packets[i] after the
// capture's start.
inline void WriteTimedPcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets,
                           const std::vector<uint64_t>& arrivalMs, uint16_t dstPort)
{
    std::vector<PcapRecord> records;
    for (size_t i = 0; i < packets.size(); ++i) {
        // arrivalMs must have at least as many entries as packets, since it is read by the same
        // index.
        records.push_back({packets[i], arrivalMs[i], 40000, dstPort});
    }
    WritePcapRecords(path, records);
}

// One packet a second.
inline void WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets, uint16_t dstPort)
{
    std::vector<uint64_t> arrivalMs(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        arrivalMs[i] = i * 1000;
    }
    WriteTimedPcap(path, packets, arrivalMs, dstPort);
}

// Collects standard output only. An empty result can mean that the command printed nothing or that
// it could not be started.
inline std::string RunCommand(const std::string& cmd)
{
    std::string result;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return result;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        result.append(buf, n);
    }
    pclose(p);
    return result;
}

// Empty parts in the middle are kept, but not one after a last separator: "a,,b," gives a, an
// empty part and b. An empty string gives no parts.
inline std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) {
        parts.push_back(cur);
    }
    return parts;
}

class TmpDir {
public:
    TmpDir()
    {
        char tmpl[] = "/tmp/tarn_pcap_XXXXXX";
        char* d = mkdtemp(tmpl);
        if (d != nullptr) {
            m_path = d;
        }
    }
    ~TmpDir()
    {
        // The path is empty when no directory could be made; there is nothing to remove then.
        if (!m_path.empty()) {
            std::string cmd = "rm -rf '" + m_path + "'";
            (void)system(cmd.c_str());
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace tarntest

#endif
