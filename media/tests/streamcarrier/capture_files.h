// The rtpdump capture files of the carrier's connections in a folder: which
// connections wrote there, and one file read record by record.
#ifndef SC_CAPTURE_FILES_H
#define SC_CAPTURE_FILES_H

#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace sctest {

// "conn<n>" of every file named rtpdump_conn<n>_<stem>.rtp in dir.
inline std::set<std::string> CaptureLabels(const std::string& dir, const std::string& stem)
{
    std::set<std::string> labels;
    DIR* d = opendir(dir.c_str());
    // A folder that can't be opened gives the same empty set as one without matching files.
    if (d == nullptr) {
        return labels;
    }
    const std::string prefix = "rtpdump_conn";
    const std::string suffix = "_" + stem + ".rtp";
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The strict size test leaves at least one character between prefix and suffix and keeps
        // the subtraction below from wrapping.
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // The middle must be digits only, which also keeps stems apart: for stem "b",
        // rtpdump_conn3_a_b.rtp leaves "3_a" and is passed over.
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
            labels.insert("conn" + digits);
        }
    }
    closedir(d);
    return labels;
}

// Takes a label as CaptureLabels returns it, so "conn12" leads back to the file it came from.
inline std::string CapturePath(const std::string& dir, const std::string& label, const std::string& stem)
{
    return dir + "/rtpdump_" + label + "_" + stem + ".rtp";
}

// One rtpdump file: its header, then records that end exactly at its end.
struct RtpdumpFile {
    // Set only once the last record has ended exactly at the end of the data. When it is false,
    // the counts cover just the records before the bad one.
    bool ok = false;
    size_t rtp = 0;
    size_t rtcp = 0;
    std::set<uint32_t> rtpSsrcs;
    size_t bytes = 0;
};

inline RtpdumpFile ReadRtpdumpFile(const std::string& path)
{
    RtpdumpFile out;
    std::ifstream f(path, std::ios::binary);
    if (!f.good()) {
        return out;
    }
    const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    out.bytes = data.size();
    const std::string line = "#!rtpplay1.0 \n";
    // The 14-character line and 16 more header bytes make 30 the smallest accepted size; such a
    // file is ok with no records.
    if (data.compare(0, line.size(), line) != 0 || data.size() < line.size() + 16) {
        return out;
    }
    const auto* d = reinterpret_cast<const uint8_t*>(data.data());
    size_t pos = line.size() + 16;
    while (pos < data.size()) {
        if (pos + 8 > data.size()) {
            return out;
        }
        const size_t length = static_cast<size_t>(d[pos] << 8 | d[pos + 1]);
        const size_t plen = static_cast<size_t>(d[pos + 2] << 8 | d[pos + 3]);
        // The record length includes its own 8-byte header, so a 172-byte RTP packet needs length
        // 180. Refusing lengths below 8 also makes every pass move forward, so the loop ends.
        if (length < 8 || pos + length > data.size() || (plen != 0 && plen != length - 8)) {
            return out;
        }
        const uint8_t* p = d + pos + 8;
        // In the rtpdump format a packet length of zero marks RTCP.
        if (plen == 0) {
            ++out.rtcp;
        } else {
            // The fixed RTP header is 12 bytes and its top two bits hold version 2; the length
            // check also covers the SSRC read from bytes 8 to 11.
            if (plen < 12 || (p[0] & 0xC0) != 0x80) {
                return out;
            }
            ++out.rtp;
            out.rtpSsrcs.insert(static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 |
                                static_cast<uint32_t>(p[10]) << 8 | p[11]);
        }
        pos += length;
    }
    out.ok = true;
    return out;
}

}  // namespace sctest

#endif
