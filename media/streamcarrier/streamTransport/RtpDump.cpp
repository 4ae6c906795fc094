/*
 * Writes RTP and RTCP packets to an rtpdump file, one record per packet with its time offset from
 * the start of the capture. A start call opens the file and fixes m_start, dump calls append
 * records against that base, and stop or destruction closes the file. The folder is shared by the
 * process behind a mutex, while the file, base time and active flag belong to one object and have
 * no lock, so calls on one object must not overlap. With the capture switch off, start and dump
 * return 0 and write nothing.
 */
#include "RtpDump.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/StreamCarrierCommon.h"

namespace {

constexpr size_t kMaxFolderLength = 1024;
constexpr uint32_t kEarlySkipMs = 100;

std::mutex& FolderMutex()
{
    static std::mutex m;
    return m;
}

std::string& Folder()
{
    // Built on first use, so a path set during static initialisation elsewhere still finds a live
    // string.
    static std::string folder = "_";
    return folder;
}

bool CaptureSwitch()
{
    static const bool on = [] {
        const char* v = std::getenv(RTPDUMP_SWITCH_ENV);
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return on;
}

}  // namespace

RtpDump::RtpDump() : m_active(CaptureSwitch()) {}

RtpDump::~RtpDump()
{
    m_active = false;
    CloseFile();
}

void RtpDump::RtpDumpSetPath(const std::string& folder)
{
    std::lock_guard<std::mutex> lk(FolderMutex());
    Folder() = folder;
}

uint64_t RtpDump::GetSystemTime()
{
    return static_cast<uint64_t>(streamCarrier::TransportSystemUs() / 1000);
}

void RtpDump::AssignUWord16ToBuffer(unsigned char* buffer, unsigned short value)
{
    buffer[0] = static_cast<unsigned char>(value >> 8);
    buffer[1] = static_cast<unsigned char>(value);
}

void RtpDump::AssignUWord32ToBuffer(unsigned char* buffer, unsigned value)
{
    buffer[0] = static_cast<unsigned char>(value >> 24);
    buffer[1] = static_cast<unsigned char>(value >> 16);
    buffer[2] = static_cast<unsigned char>(value >> 8);
    buffer[3] = static_cast<unsigned char>(value);
}

void RtpDump::CloseFile()
{
    if (m_file != nullptr) {
        std::fflush(m_file);
        std::fclose(m_file);
        m_file = nullptr;
    }
}

bool RtpDump::ContinueFile(const std::string& path)
{
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    char line[32];
    const int lineLen = std::snprintf(line, sizeof(line), "#!rtpplay%s \n", RTPFILE_VERSION);
    unsigned char head[32 + 16] = {};
    const size_t want = static_cast<size_t>(lineLen) + 16;
    // The text line takes 14 bytes, so 30 are read; a shorter file or another version line fails
    // here and the caller begins the file anew.
    const bool ok = lineLen > 0 && std::fread(head, 1, want, in) == want && std::memcmp(head, line, static_cast<size_t>(lineLen)) == 0;
    std::fclose(in);
    if (!ok) {
        return false;
    }
    const unsigned char* h = head + lineLen;
    const uint64_t sec = (static_cast<uint64_t>(h[0]) << 24) | (static_cast<uint64_t>(h[1]) << 16) |
                         (static_cast<uint64_t>(h[2]) << 8) | h[3];
    const uint64_t usec = (static_cast<uint64_t>(h[4]) << 24) | (static_cast<uint64_t>(h[5]) << 16) |
                          (static_cast<uint64_t>(h[6]) << 8) | h[7];
    m_file = std::fopen(path.c_str(), "ab");
    if (m_file == nullptr) {
        return false;
    }
    // The same kind of base as a fresh start, the low 32 bits of milliseconds: 10 s and 250000 us
    // give 10250.
    m_start = static_cast<uint32_t>(sec * 1000 + usec / 1000);
    return true;
}

int RtpDump::RtpDumpStart(const char* name, bool append)
{
    if (!m_active) {
        return 0;
    }
    if (name == nullptr) {
        return -1;
    }
    std::string folder;
    {
        std::lock_guard<std::mutex> lk(FolderMutex());
        folder = Folder();
    }
    char resolved[PATH_MAX];
    // realpath fails for a folder that does not exist, so the folder must be there before the
    // start.
    if (realpath(folder.c_str(), resolved) == nullptr || std::strlen(resolved) > kMaxFolderLength) {
        return -1;
    }
    std::string path = std::string(resolved) + "/rtpdump_" + name + ".rtp";
    // A second start replaces the capture instead of leaking the first file.
    CloseFile();
    if (append && ContinueFile(path)) {
        return 0;
    }
    m_file = std::fopen(path.c_str(), "wb");
    if (m_file == nullptr) {
        return -1;
    }
    int64_t nowUs = streamCarrier::TransportSystemUs();
    m_start = static_cast<uint32_t>(static_cast<uint64_t>(nowUs / 1000));

    char line[32];
    int lineLen = std::snprintf(line, sizeof(line), "#!rtpplay%s \n", RTPFILE_VERSION);
    unsigned char header[16] = {};
    AssignUWord32ToBuffer(header, static_cast<unsigned>(nowUs / 1000000));
    AssignUWord32ToBuffer(header + 4, static_cast<unsigned>(nowUs % 1000000));
    // A file without its full header is closed again, so later dump calls find no file and return
    // 0.
    if (lineLen <= 0 || std::fwrite(line, 1, static_cast<size_t>(lineLen), m_file) != static_cast<size_t>(lineLen) ||
        std::fwrite(header, 1, sizeof(header), m_file) != sizeof(header)) {
        CloseFile();
        return -1;
    }
    return 0;
}

int RtpDump::RtpDumpDumpPacket(const unsigned char* packet, unsigned short length, bool isRtcp, unsigned timeMs)
{
    if (!m_active || m_file == nullptr) {
        return 0;
    }
    // The record length field holds length + 8 in 16 bits.
    if (packet == nullptr || length == 0 || length > 0xFFFF - 8) {
        return -1;
    }
    uint32_t t = timeMs != 0 ? timeMs : static_cast<uint32_t>(GetSystemTime());
    // Unsigned difference: with m_start 5000, t 4950 gives 50 and the packet is skipped, while t
    // 5020 wraps to 4294967276 and is recorded at offset 20.
    uint32_t early = m_start - t;
    if (early > 0 && early < kEarlySkipMs) {
        return 0;
    }
    unsigned char record[8];
    AssignUWord16ToBuffer(record, static_cast<unsigned short>(length + 8));
    // Zero marks the record as RTCP. An RTP packet of 172 bytes gets 180 in the first field and
    // 172 here.
    AssignUWord16ToBuffer(record + 2, isRtcp ? 0 : length);
    AssignUWord32ToBuffer(record + 4, t - m_start);
    if (std::fwrite(record, 1, sizeof(record), m_file) != sizeof(record) ||
        std::fwrite(packet, 1, length, m_file) != length) {
        return -1;
    }
    return 0;
}

int RtpDump::RtpDumpStop()
{
    // With the flag cleared, later start and dump calls on this object return 0 without touching a
    // file.
    m_active = false;
    CloseFile();
    return 0;
}
