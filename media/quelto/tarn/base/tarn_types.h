// Basic value types of the media protocol: byte order, wrap-around
// differences, sequence numbers and the log identity of an object.
#ifndef TARN_BASE_TARN_TYPES_H
#define TARN_BASE_TARN_TYPES_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarn {

// ---- big-endian byte order (callers pass buffers that are large enough) ----
inline void AssignUWord32ToBuffer(uint8_t* buf, uint32_t v)
{
    // Writing by shifts works on any host byte order and alignment: 0x11223344 is stored as 11 22
    // 33 44.
    buf[0] = static_cast<uint8_t>(v >> 24);
    buf[1] = static_cast<uint8_t>(v >> 16);
    buf[2] = static_cast<uint8_t>(v >> 8);
    buf[3] = static_cast<uint8_t>(v);
}
inline void AssignUWord24ToBuffer(uint8_t* buf, uint32_t v)
{
    // The top 8 bits of v are dropped: 0x01020304 is stored as 02 03 04.
    buf[0] = static_cast<uint8_t>(v >> 16);
    buf[1] = static_cast<uint8_t>(v >> 8);
    buf[2] = static_cast<uint8_t>(v);
}
inline void AssignUWord16ToBuffer(uint8_t* buf, uint16_t v)
{
    buf[0] = static_cast<uint8_t>(v >> 8);
    buf[1] = static_cast<uint8_t>(v);
}
inline uint16_t BufferToUWord16(const uint8_t* buf)
{
    return static_cast<uint16_t>((buf[0] << 8) | buf[1]);
}
inline uint32_t BufferToUWord24(const uint8_t* buf)
{
    return (static_cast<uint32_t>(buf[0]) << 16) | (static_cast<uint32_t>(buf[1]) << 8) | buf[2];
}
inline uint32_t BufferToUWord32(const uint8_t* buf)
{
    // The casts come before the shifts because a byte promotes to signed int, and 0x80 or more
    // shifted by 24 would run into its sign bit.
    return (static_cast<uint32_t>(buf[0]) << 24) | (static_cast<uint32_t>(buf[1]) << 16) |
           (static_cast<uint32_t>(buf[2]) << 8) | buf[3];
}
inline void AssignUWord16ToUINT16(uint16_t& out, uint16_t v)
{
    // Swaps the two bytes whatever the host order is: 0x1234 becomes 0x3412.
    out = static_cast<uint16_t>((v >> 8) | (v << 8));
}
inline void AssignUWord32ToUINT32(uint32_t& out, uint32_t v)
{
    out = __builtin_bswap32(v);
}

// ---- wrap-around differences ----
inline int32_t SystemU32Dif(uint32_t a, uint32_t b)
{
    // Unsigned subtraction wraps, so the sign tells which value is ahead as long as they are less
    // than 2^31 apart: 5 against 0xFFFFFFFE gives 7.
    return static_cast<int32_t>(a - b);
}
inline int32_t SystemU16Dif(uint16_t a, uint16_t b)
{
    int32_t d = static_cast<int32_t>(a) - static_cast<int32_t>(b);
    // Folds the raw difference to the shorter way round: 2 against 65535 is -65533, which becomes
    // 3. Exactly 32768 apart is left alone, so the sign then follows the plain values.
    if (d > 32768) {
        return d - 65536;
    }
    if (d < -32768) {
        return d + 65536;
    }
    return d;
}
inline int32_t SystemTimeDif(uint64_t a, uint64_t b)
{
    // Only the low 32 bits of the difference survive, so times must lie within 2^31 units of each
    // other.
    return static_cast<int32_t>(static_cast<uint32_t>(a - b));
}

// Log identity of an object: connection and stream; all bits set = not set.
struct TarnPacketId {
    uint32_t connectionId = 0xFFFFFFFFu;
    uint32_t streamId = 0xFFFFFFFFu;
};

// Sequence number of 16 bits, or 32 bits in big-sequence mode, ordered by
// wrap-around distance. Comparisons ignore the validity flag.
class SeqType {
public:
    SeqType() = default;
    explicit SeqType(uint16_t v) : m_isValid(1), m_seqNum(v), m_mode(0) {}

    void SetHighSeqNum(uint16_t h)
    {
        // From here arithmetic and comparison use 32 bits; a high half of 1 over a low half of 5
        // gives 65541. The validity flag is not touched.
        m_mode = 1;
        m_seqNum = (m_seqNum & 0xFFFFFFFFull) | (static_cast<uint64_t>(h) << 16);
    }
    void SetLowSeqNum(uint16_t l)
    {
        m_isValid = 1;
        m_seqNum |= l;
    }
    void SetHighToNomal()
    {
        m_mode = 0;
        // Back to 16 bits, the high half is lost: 65541 becomes 5.
        m_seqNum &= 0xFFFFull;
    }
    bool IsValid() const { return m_isValid != 0; }
    uint64_t SeqNum() const { return m_seqNum; }
    uint16_t LowSeqNum() const { return static_cast<uint16_t>(m_seqNum & 0xFFFFu); }
    uint16_t HighSeqNum() const { return static_cast<uint16_t>((m_seqNum >> 16) & 0xFFFFu); }
    bool IsBigSeqNumMode() const { return m_mode == 1; }
    int32_t Mode() const { return m_mode; }

    SeqType operator+(int64_t n) const
    {
        SeqType r(*this);
        // Working in uint32_t lets a negative n wrap correctly, and Mask cuts the sum to the
        // mode's width: 65535 + 1 is 0 in 16-bit mode and 65536 in 32-bit mode. The copy keeps
        // mode and validity.
        r.m_seqNum = Mask(static_cast<uint32_t>(m_seqNum) + static_cast<uint32_t>(n));
        return r;
    }
    SeqType operator-(int64_t n) const
    {
        SeqType r(*this);
        r.m_seqNum = Mask(static_cast<uint32_t>(m_seqNum) - static_cast<uint32_t>(n));
        return r;
    }
    SeqType& operator++()
    {
        m_seqNum = Mask(static_cast<uint32_t>(m_seqNum) + 1u);
        return *this;
    }
    SeqType operator++(int)
    {
        SeqType old(*this);
        ++*this;
        return old;
    }
    // Signed wrap-around distance *this - other.
    int32_t operator-(const SeqType& other) const
    {
        // One operand in 32-bit mode is enough to compare all 32 bits, so a 16-bit 5 and a 32-bit
        // 65541 differ by 65536 instead of being equal.
        if (m_mode == 1 || other.m_mode == 1) {
            return SystemU32Dif(static_cast<uint32_t>(m_seqNum), static_cast<uint32_t>(other.m_seqNum));
        }
        return SystemU16Dif(static_cast<uint16_t>(m_seqNum), static_cast<uint16_t>(other.m_seqNum));
    }
    bool operator==(const SeqType& o) const { return (*this - o) == 0; }
    bool operator!=(const SeqType& o) const { return (*this - o) != 0; }
    // The order holds only within half the number range: in 16 bits 0 < 30000 and 30000 < 60000,
    // yet 60000 < 0. Sorted containers must not span more than that.
    bool operator<(const SeqType& o) const { return (*this - o) < 0; }
    bool operator<=(const SeqType& o) const { return (*this - o) <= 0; }

    // True when b directly follows a, across the wrap too: 65535 is continued by 0 in 16-bit mode.
    static bool IsSeqContinue(const SeqType& a, const SeqType& b) { return (a + 1) == b; }

private:
    uint64_t Mask(uint32_t v) const { return m_mode == 1 ? v : (v & 0xFFFFu); }

    uint8_t m_isValid = 0;
    // Wider than needed: the value stays within 32 bits, and within 16 while m_mode is 0.
    uint64_t m_seqNum = 0;
    int32_t m_mode = 0;
};

struct SeqTypeHash {
    // Numbers that compare equal hash equal, because in 16-bit mode no high bits are stored; like
    // the comparison, the hash ignores validity.
    size_t operator()(const SeqType& s) const { return std::hash<uint64_t>()(s.SeqNum()); }
};

struct VideoStreamInfo {
    static bool IsKeyFrame(uint32_t type) { return type == 1 || type == 2 || type == 3 || type == 6; }
};

// Interleaved 16-bit samples to per-channel planes and back.
void DeInterleave1To1(int16_t* dst, const int16_t* src, uint32_t channels, uint32_t frames);
void Interleave1To1(int16_t* dst, const int16_t* src, uint32_t channels, uint32_t frames);

}  // namespace tarn

#endif
