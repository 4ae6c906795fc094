// Capture of RTP and RTCP packets in the rtpdump file layout.
#ifndef RTP_DUMP_H
#define RTP_DUMP_H

#include <cstdint>
#include <cstdio>
#include <string>

#define RTPFILE_VERSION "1.0"

// Environment setting that switches every capture writer on when it is "1";
// read once per process. Without it every writer stays off.
#define RTPDUMP_SWITCH_ENV "STREAMCARRIER_RTPDUMP"

class RtpDump {
public:
    RtpDump();
    ~RtpDump();
    RtpDump(const RtpDump&) = delete;
    RtpDump& operator=(const RtpDump&) = delete;

    // Folder of every capture file of the process; "_" until set.
    static void RtpDumpSetPath(const std::string& folder);

    // Opens "rtpdump_<name>.rtp" in the capture folder, truncating it: 0 or
    // -1. With append, an rtpdump file already there is continued (its
    // records keep counting from its own start); any other is begun anew.
    int RtpDumpStart(const char* name, bool append = false);
    // timeMs 0 means now (system ms, low 32 bits).
    int RtpDumpDumpPacket(const unsigned char* packet, unsigned short length, bool isRtcp, unsigned timeMs);
    int RtpDumpStop();
    bool RtpDumpisActive() const { return m_active; }

    static uint64_t GetSystemTime();
    static void AssignUWord16ToBuffer(unsigned char* buffer, unsigned short value);
    static void AssignUWord32ToBuffer(unsigned char* buffer, unsigned value);

private:
    void CloseFile();
    // Opens an rtpdump file at path for appending, taking its start time.
    bool ContinueFile(const std::string& path);

    FILE* m_file = nullptr;
    uint32_t m_start = 0;
    bool m_active = false;
};

#endif
