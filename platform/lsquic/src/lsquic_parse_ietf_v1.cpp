/* QUIC v1 header and frame readers and writers (RFC 9000, RFC 9221, the
 * delayed-ACK extension's ACK_FREQUENCY and the kit's TIMESTAMP frame). */
#include <string.h>

#include "lsquic_parse.h"
#include "lsquic_varint.h"

// Reads one variable-length integer at p and moves p past it. It needs p and end in the calling
// function and makes that function return -1 on failure, so outputs stored by earlier reads stay
// changed when a later field fails.
#define RD_VINT(var) do {                                    \
    uint64_t v_;                                             \
    const int r_ = vint_read(p, end, &v_);                   \
    if (r_ < 0) return -1;                                   \
    p += r_; (var) = v_;                                     \
} while (0)

// The writing counterpart of RD_VINT, with the same needs. When it returns -1, bytes already
// written stay in the buffer, so the caller must discard them.
#define WR_VINT(val) do {                                    \
    const int r_ = vint_write(p, (size_t) (end - p), (val)); \
    if (r_ < 0) return -1;                                   \
    p += r_;                                                 \
} while (0)

extern "C" {

// Indexed directly by the first byte of a frame. The eight STREAM entries differ only in their low
// flag bits, and both ACK forms map to one type, so the frame's own reader looks at the byte
// again. Entries left out are zero, which is QUIC_FRAME_INVALID.
const enum quic_frame_type lsquic_iquic_byte2type[0x100] = {
    /* 0x00 */ QUIC_FRAME_PADDING, QUIC_FRAME_PING, QUIC_FRAME_ACK, QUIC_FRAME_ACK,
    /* 0x04 */ QUIC_FRAME_RST_STREAM, QUIC_FRAME_STOP_SENDING, QUIC_FRAME_CRYPTO, QUIC_FRAME_NEW_TOKEN,
    /* 0x08 */ QUIC_FRAME_STREAM, QUIC_FRAME_STREAM, QUIC_FRAME_STREAM, QUIC_FRAME_STREAM,
    /* 0x0C */ QUIC_FRAME_STREAM, QUIC_FRAME_STREAM, QUIC_FRAME_STREAM, QUIC_FRAME_STREAM,
    /* 0x10 */ QUIC_FRAME_MAX_DATA, QUIC_FRAME_MAX_STREAM_DATA, QUIC_FRAME_MAX_STREAMS, QUIC_FRAME_MAX_STREAMS,
    /* 0x14 */ QUIC_FRAME_BLOCKED, QUIC_FRAME_STREAM_BLOCKED, QUIC_FRAME_STREAMS_BLOCKED, QUIC_FRAME_STREAMS_BLOCKED,
    /* 0x18 */ QUIC_FRAME_NEW_CONNECTION_ID, QUIC_FRAME_RETIRE_CONNECTION_ID, QUIC_FRAME_PATH_CHALLENGE, QUIC_FRAME_PATH_RESPONSE,
    /* 0x1C */ QUIC_FRAME_CONNECTION_CLOSE, QUIC_FRAME_CONNECTION_CLOSE, QUIC_FRAME_HANDSHAKE_DONE, QUIC_FRAME_INVALID,
    /* 0x20 */ QUIC_FRAME_INVALID, QUIC_FRAME_INVALID, QUIC_FRAME_INVALID, QUIC_FRAME_INVALID,
    /* 0x24 */ QUIC_FRAME_TIMESTAMP_4DG, QUIC_FRAME_INVALID, QUIC_FRAME_INVALID, QUIC_FRAME_INVALID,
    /* 0x28 */ QUIC_FRAME_INVALID, QUIC_FRAME_INVALID, QUIC_FRAME_INVALID, QUIC_FRAME_INVALID,
    /* 0x2C */ QUIC_FRAME_INVALID, QUIC_FRAME_INVALID, QUIC_FRAME_INVALID, QUIC_FRAME_INVALID,
    /* 0x30 */ QUIC_FRAME_DATAGRAM, QUIC_FRAME_DATAGRAM, QUIC_FRAME_INVALID, QUIC_FRAME_INVALID,
    /* 0x34 */ QUIC_FRAME_INVALID, QUIC_FRAME_INVALID, QUIC_FRAME_FEEDBACK,
    /* the rest: QUIC_FRAME_INVALID (0) */
};

// Indexed by enum quic_frame_type, so the names must stay in the order of the enum. A type added
// there without a name here leaves a null pointer in the table.
const char *const lsquic_frame_type2str[N_QUIC_FRAMES] = {
    "QUIC_FRAME_INVALID", "QUIC_FRAME_PADDING", "QUIC_FRAME_PING", "QUIC_FRAME_ACK",
    "QUIC_FRAME_RST_STREAM", "QUIC_FRAME_STOP_SENDING", "QUIC_FRAME_CRYPTO",
    "QUIC_FRAME_NEW_TOKEN", "QUIC_FRAME_STREAM", "QUIC_FRAME_MAX_DATA",
    "QUIC_FRAME_MAX_STREAM_DATA", "QUIC_FRAME_MAX_STREAMS", "QUIC_FRAME_BLOCKED",
    "QUIC_FRAME_STREAM_BLOCKED", "QUIC_FRAME_STREAMS_BLOCKED",
    "QUIC_FRAME_NEW_CONNECTION_ID", "QUIC_FRAME_RETIRE_CONNECTION_ID",
    "QUIC_FRAME_PATH_CHALLENGE", "QUIC_FRAME_PATH_RESPONSE",
    "QUIC_FRAME_CONNECTION_CLOSE", "QUIC_FRAME_HANDSHAKE_DONE",
    "QUIC_FRAME_ACK_FREQUENCY", "QUIC_FRAME_TIMESTAMP", "QUIC_FRAME_DATAGRAM",
    "QUIC_FRAME_FEEDBACK", "QUIC_FRAME_TIMESTAMP_4DG",
};

// Finds the type without consuming it; the frame's reader starts again at the same byte.
enum quic_frame_type
lsquic_iquic_parse_frame_type (const unsigned char *buf, size_t len)
{
    if (len == 0)
        return QUIC_FRAME_INVALID;
    // The top two bits of a QUIC integer give its length, so a first byte below 0x40 is the whole
    // type.
    if (buf[0] < 0x40)
        return lsquic_iquic_byte2type[buf[0]];
    uint64_t type;
    if (vint_read(buf, buf + len, &type) < 0)
        return QUIC_FRAME_INVALID;
    // Only types that need more than one byte are listed: 0xAF is sent as 0x40 0xAF and 0x2F5 as
    // 0x42 0xF5. A short type written in a longer form, such as 0x40 0x01 for PING, ends up as
    // QUIC_FRAME_INVALID.
    switch (type)
    {
    case IQUIC_FT_ACK_FREQUENCY: return QUIC_FRAME_ACK_FREQUENCY;
    case IQUIC_FT_TIMESTAMP:     return QUIC_FRAME_TIMESTAMP;
    default:                     return QUIC_FRAME_INVALID;
    }
}

// Rebuilds a full packet number from its low pn_nbits bits by picking the value nearest to the one
// expected next. truncated must have no bits above pn_nbits, because it is combined with the upper
// bits of expected by a plain OR.
lsquic_packno_t
lsquic_restore_packno (lsquic_packno_t truncated, unsigned pn_nbits, lsquic_packno_t largest_pn)
{
    const lsquic_packno_t expected = largest_pn + 1;
    const lsquic_packno_t win = 1ull << pn_nbits;
    const lsquic_packno_t hwin = win / 2;
    const lsquic_packno_t mask = win - 1;
    const lsquic_packno_t candidate = (expected & ~mask) | truncated;
    // The candidate is half a window or more behind, so the sender has moved into the next window.
    // With largest_pn 0x1FE, 8 bits and truncated 0x02, expected is 0x1FF and the candidate 0x102,
    // which becomes 0x202. Adding hwin on the left avoids an unsigned underflow for small expected
    // values, and the second test keeps the result below 2^62.
    if (candidate + hwin <= expected && candidate < (1ull << 62) - win)
        return candidate + win;
    // The opposite case, a late packet from the window before. With largest_pn 0x200 and truncated
    // 0xFE, the candidate 0x2FE lies above 0x201 + 0x80 and becomes 0x1FE. The test against win
    // keeps the subtraction from going below zero.
    if (candidate > expected + hwin && candidate >= win)
        return candidate - win;
    return candidate;
}

}   /* extern "C" */

static unsigned
ietf_v1_packno_bits2len (enum packno_bits bits)
{
    // Holds because the enumerators run from 0 to 3 for lengths of 1 to 4 bytes.
    return (unsigned) bits + 1;
}

// Picks the shortest packet-number length from which lsquic_restore_packno can still find the full
// number, judged by how many numbers are not yet acknowledged.
static enum packno_bits
ietf_v1_calc_packno_bits (lsquic_packno_t packno, lsquic_packno_t least_unacked)
{
    // Counts both ends, so packno equal to least_unacked gives 1. A packno below least_unacked is
    // also treated as 1 instead of wrapping around.
    const uint64_t n_unacked = packno >= least_unacked ? packno + 1 - least_unacked : 1;
    unsigned nbits = 0;
    for (uint64_t v = n_unacked; v; v >>= 1)
        ++nbits;
    // The extra bit is needed because the receiver resolves a number only within half a window of
    // the expected one. With 100 outstanding numbers, 7 bits plus 1 fit in one byte; with 128, 8
    // plus 1 need two.
    ++nbits;    /* twice the range of unacknowledged numbers */
    const unsigned nbytes = (nbits + 7) / 8;
    if (nbytes <= 1) return PACKNO_BITS_0;
    if (nbytes == 2) return PACKNO_BITS_1;
    if (nbytes == 3) return PACKNO_BITS_2;
    // Four bytes is the longest form QUIC v1 has, so larger ranges are capped here.
    return PACKNO_BITS_3;
}

static unsigned
ietf_v1_packout_header_size (unsigned dcid_len, enum packno_bits bits)
{
    // Must agree with the size ietf_v1_gen_reg_pkt_header writes: flags byte, connection ID and
    // packet number.
    return 1 + dcid_len + ietf_v1_packno_bits2len(bits);
}

// Writes an unprotected short header. Only the low pn_len bytes of packno are sent, so bits should
// come from ietf_v1_calc_packno_bits or the receiver may restore a different number.
static int
ietf_v1_gen_reg_pkt_header (unsigned char *buf, size_t bufsz, const lsquic_cid_t *dcid,
                            lsquic_packno_t packno, enum packno_bits bits, int key_phase)
{
    const unsigned pn_len = ietf_v1_packno_bits2len(bits);
    const unsigned need = 1 + dcid->len + pn_len;
    if (bufsz < need)
        return -1;
    unsigned char *p = buf;
    *p++ = (unsigned char) (0x40 | (key_phase ? 0x04 : 0) | (pn_len - 1));
    memcpy(p, dcid->idbuf, dcid->len);
    // p now stays at the packet number, which is written from its last byte to its first to give
    // network byte order: 0x1234 in two bytes puts 0x34 in p[1], then 0x12 in p[0].
    p += dcid->len;
    for (unsigned i = pn_len; i > 0; --i)
        p[i - 1] = (unsigned char) (packno >> (8 * (pn_len - i)));
    return (int) need;
}

// Reads the header only as far as the connection IDs. For long headers the token, length and
// packet number are left to the caller, and pn_len stays 0. Both connection IDs are copied, so hdr
// does not point into buf.
static int
ietf_v1_parse_packet_in_begin (const unsigned char *buf, size_t len, unsigned short_cid_len,
                               struct packin_header *hdr)
{
    const unsigned char *p = buf, *const end = buf + len;
    memset(hdr, 0, sizeof(*hdr));
    if (len < 1)
        return -1;
    // The top bit marks a long header.
    if (buf[0] & 0x80)
    {
        // Seven bytes is the least possible: flags, four of version and two length bytes for empty
        // connection IDs.
        if (len < 7)
            return -1;
        hdr->version = ((uint32_t) buf[1] << 24) | ((uint32_t) buf[2] << 16)
                     | ((uint32_t) buf[3] << 8) | buf[4];
        p = buf + 5;
        unsigned l = *p++;
        // The + 1 reserves the source ID's length byte, which is read below without another check.
        if (l > MAX_CID_LEN || (size_t) (end - p) < l + 1)
            return -1;
        hdr->dcid.len = (uint8_t) l;
        memcpy(hdr->dcid.idbuf, p, l);
        p += l;
        l = *p++;
        if (l > MAX_CID_LEN || (size_t) (end - p) < l)
            return -1;
        hdr->scid.len = (uint8_t) l;
        memcpy(hdr->scid.idbuf, p, l);
        p += l;
        // Version 0 marks Version Negotiation, whose type bits carry no meaning, so it is tested
        // before they are used.
        if (hdr->version == 0)
            hdr->type = HETY_VERNEG;
        else
        {
            static const enum header_type types[4] = { HETY_INITIAL, HETY_0RTT,
                                                       HETY_HANDSHAKE, HETY_RETRY };
            // Bits 4 and 5 hold the type in version 1. The version itself is not compared with
            // QUIC_V1_VERSION here, so the caller must do that before relying on the type.
            hdr->type = types[(buf[0] >> 4) & 3];
        }
        hdr->header_sz = (unsigned) (p - buf);
        return 0;
    }
    // A short header carries no connection ID length, so the caller supplies the one it issues.
    // The 0x40 bit must be set in QUIC v1.
    if (!(buf[0] & 0x40) || short_cid_len > MAX_CID_LEN)
        return -1;
    hdr->type = HETY_SHORT;
    // Header protection covers these low bits, so pn_len and key_phase hold the sender's values
    // only if it has been removed from buf.
    hdr->pn_len = (buf[0] & 3) + 1;
    hdr->key_phase = !!(buf[0] & 0x04);
    if (len < 1 + short_cid_len + hdr->pn_len)
        return -1;
    hdr->dcid.len = (uint8_t) short_cid_len;
    memcpy(hdr->dcid.idbuf, buf + 1, short_cid_len);
    // Ends before the packet number, whose pn_len bytes are only checked to be present.
    hdr->header_sz = 1 + short_cid_len;
    return 0;
}

static int
ietf_v1_gen_padding_frame (unsigned char *buf, size_t bufsz, size_t n_bytes)
{
    if (n_bytes > bufsz)
        return -1;
    // PADDING has type 0 and no body, so n_bytes zero bytes are that many frames. Asking for none
    // returns 0, not an error.
    memset(buf, 0, n_bytes);
    return (int) n_bytes;
}

static int
ietf_v1_parse_padding_frame (const unsigned char *buf, size_t len)
{
    // Takes a whole run of padding in one call, stopping at the first nonzero byte, which starts
    // the next frame.
    size_t n = 0;
    while (n < len && buf[n] == 0)
        ++n;
    return n ? (int) n : -1;
}

static int
ietf_v1_gen_ping_frame (unsigned char *buf, size_t bufsz)
{
    if (bufsz < 1)
        return -1;
    buf[0] = IQUIC_FT_PING;
    return 1;
}

static int
ietf_v1_parse_ping_frame (const unsigned char *buf, size_t len)
{
    return len >= 1 && buf[0] == IQUIC_FT_PING ? 1 : -1;
}

// Writes ranges from the newest down and drops the oldest when space runs out. Ranges must be in
// descending order, with at least one missing number between neighbours. On success
// n_ranges_written tells how many went in, so a caller can see whether some were left out.
static int
ietf_v1_gen_ack_frame (unsigned char *buf, size_t bufsz, const struct ack_info *acki,
                       int *n_ranges_written)
{
    if (acki->n_ranges == 0 || acki->n_ranges > MAX_ACK_RANGES)
        return -1;
    const uint64_t largest = acki->ranges[0].high;
    // The delay is sent in units of 8 microseconds, rounded down: 25 is sent as 3 and read back as
    // 24.
    const uint64_t delay = acki->lack_delta >> ACK_DELAY_EXPONENT;
    if (acki->ranges[0].low > largest)
        return -1;
    const uint64_t first = largest - acki->ranges[0].low;
    /* How many ranges fit: each further one costs its gap and length. */
    size_t fixed = 1 + vint_size(largest) + vint_size(delay) + vint_size(first);
    if (acki->has_ecn)
        fixed += vint_size(acki->ecn_counts[0]) + vint_size(acki->ecn_counts[1])
               + vint_size(acki->ecn_counts[2]);
    // The 1 is the range count field, a single byte when only the first range is sent.
    if (fixed + 1 > bufsz)
        return -1;
    unsigned n = 1;
    size_t extra = 0;
    for (unsigned i = 1; i < acki->n_ranges; ++i)
    {
        const struct lsquic_packno_range *prev = &acki->ranges[i - 1], *cur = &acki->ranges[i];
        // Neighbours that touch or overlap would make the gap below wrap around. A previous low of
        // 10 allows a high of 8 at most, which gives a gap of 0.
        if (cur->high + 2 > prev->low || cur->low > cur->high)
            return -1;
        const size_t cost = vint_size(prev->low - cur->high - 2) + vint_size(cur->high - cur->low);
        // The count field holds i once this range is included, so its size is taken afresh: it
        // grows from one byte to two when i reaches 64.
        if (fixed + vint_size(i) + extra + cost > bufsz)
            break;
        extra += cost;
        n = i + 1;
    }
    unsigned char *p = buf, *const end = buf + bufsz;
    *p++ = acki->has_ecn ? IQUIC_FT_ACK_ECN : IQUIC_FT_ACK;
    WR_VINT(largest);
    WR_VINT(delay);
    // The field counts the ranges after the first, not all of them.
    WR_VINT(n - 1);
    WR_VINT(first);
    for (unsigned i = 1; i < n; ++i)
    {
        // Gap and length are both stored as one less than the count of packets they cover. Ranges
        // 18..20 and 10..15 give largest 20, first 2, gap 18 - 15 - 2 = 1 and length 5.
        WR_VINT(acki->ranges[i - 1].low - acki->ranges[i].high - 2);
        WR_VINT(acki->ranges[i].high - acki->ranges[i].low);
    }
    if (acki->has_ecn)
        for (int i = 0; i < 3; ++i)
            WR_VINT(acki->ecn_counts[i]);
    if (n_ranges_written)
        *n_ranges_written = (int) n;
    return (int) (p - buf);
}

// Rebuilds the ranges by walking down from the largest number. Fields of acki may already be
// changed when it returns -1, so they count only on success.
static int
ietf_v1_parse_ack_frame (const unsigned char *buf, size_t len, struct ack_info *acki)
{
    const unsigned char *p = buf, *const end = buf + len;
    if (len < 1 || (buf[0] != IQUIC_FT_ACK && buf[0] != IQUIC_FT_ACK_ECN))
        return -1;
    acki->has_ecn = buf[0] == IQUIC_FT_ACK_ECN;
    ++p;
    uint64_t largest, delay, count, first;
    RD_VINT(largest);
    RD_VINT(delay);
    RD_VINT(count);
    RD_VINT(first);
    // The first test stops the lowest number from going below zero, the second keeps the shifted
    // delay within the range of a QUIC integer.
    if (first > largest || delay > (VINT_MAX_VALUE >> ACK_DELAY_EXPONENT))
        return -1;
    acki->lack_delta = delay << ACK_DELAY_EXPONENT;
    acki->ranges[0].high = largest;
    acki->ranges[0].low = largest - first;
    acki->n_ranges = 1;
    acki->n_skipped = 0;
    uint64_t smallest = acki->ranges[0].low;
    // count comes from the peer and may be huge, but each turn consumes input, so the loop fails
    // as soon as the frame's bytes run out.
    for (uint64_t i = 0; i < count; ++i)
    {
        uint64_t gap, rlen;
        RD_VINT(gap);
        RD_VINT(rlen);
        // Checked before subtracting, as the numbers are unsigned. For ranges 18..20 and 10..15,
        // smallest is 18 and gap 1, so high becomes 15 and, with rlen 5, smallest becomes 10.
        if (smallest < gap + 2)
            return -1;
        const uint64_t high = smallest - gap - 2;
        if (high < rlen)
            return -1;
        smallest = high - rlen;
        // Ranges beyond the array are still read and checked, because the ECN counts come after
        // them; they are only counted in n_skipped.
        if (acki->n_ranges < MAX_ACK_RANGES)
        {
            acki->ranges[acki->n_ranges].high = high;
            acki->ranges[acki->n_ranges].low = smallest;
            ++acki->n_ranges;
        }
        else
            ++acki->n_skipped;
    }
    if (acki->has_ecn)
        for (int i = 0; i < 3; ++i)
            RD_VINT(acki->ecn_counts[i]);
    else
        memset(acki->ecn_counts, 0, sizeof(acki->ecn_counts));
    return (int) (p - buf);
}

// Fits as much of data as it can into buf and reports the amount in *n_data, so the caller sends
// the rest from offset + *n_data in another frame. It also returns -1 when there is nothing to
// send, that is, no data and no fin.
static int
ietf_v1_gen_stream_frame (unsigned char *buf, size_t bufsz, lsquic_stream_id_t stream_id,
                          uint64_t offset, int fin, const unsigned char *data,
                          size_t data_len, size_t *n_data)
{
    if (stream_id > VINT_MAX_VALUE || offset > VINT_MAX_VALUE
                                   || data_len > VINT_MAX_VALUE - offset)
        return -1;
    // An offset of 0 is left out and shown by a clear 0x04 bit.
    const size_t base = 1 + vint_size(stream_id) + (offset ? vint_size(offset) : 0);
    if (bufsz < base)
        return -1;
    const size_t avail = bufsz - base;
    size_t n;
    int with_len;
    // Without a length field the frame reaches to the end of the packet, so nothing may be added
    // after it.
    if (data_len >= avail && avail > 0)
    {
        n = avail;      /* the data runs to the end of the packet */
        with_len = 0;
    }
    else
    {
        with_len = 1;
        n = data_len;
        // Data that nearly fills the space may have no room left for its length. With avail 100
        // and data_len 99, the two-byte length makes 101, so n becomes 98 and one byte goes to the
        // next frame.
        if (vint_size(n) + n > avail)
        {
            if (avail < 2)
                return -1;
            n = avail - (avail - 1 > VINT_MAX_ONE ? 2 : 1);
            // Steps down further where the length field needs more than the two bytes assumed
            // above.
            while (n > 0 && vint_size(n) + n > avail)
                --n;
        }
        // An empty frame is useful only to carry the fin.
        if (n == 0 && !(fin && data_len == 0))
            return -1;
    }
    // The fin marks the end of the stream, so it must wait for the frame that carries the last
    // byte.
    fin = fin && n == data_len;
    unsigned char *p = buf, *const end = buf + bufsz;
    *p++ = (unsigned char) (IQUIC_FT_STREAM | (offset ? 0x04 : 0) | (with_len ? 0x02 : 0)
                                            | (fin ? 0x01 : 0));
    WR_VINT(stream_id);
    if (offset)
        WR_VINT(offset);
    if (with_len)
        WR_VINT(n);
    if ((size_t) (end - p) < n)
        return -1;
    if (n)
        memcpy(p, data, n);
    p += n;
    *n_data = n;
    return (int) (p - buf);
}

// sf->data points into buf and is not copied, so it is valid only as long as buf is.
static int
ietf_v1_parse_stream_frame (const unsigned char *buf, size_t len, struct stream_frame *sf)
{
    const unsigned char *p = buf, *const end = buf + len;
    // The low three bits are the flags for offset, length and fin, so all of 0x08..0x0F are
    // accepted.
    if (len < 1 || (buf[0] & ~7u) != IQUIC_FT_STREAM)
        return -1;
    const unsigned type = *p++;
    uint64_t id, offset = 0, dlen;
    RD_VINT(id);
    if (type & 0x04)
        RD_VINT(offset);
    if (type & 0x02)
    {
        RD_VINT(dlen);
        if (dlen > (uint64_t) (end - p))
            return -1;
    }
    else
        dlen = (uint64_t) (end - p);
    // Stream offsets may not pass the largest QUIC integer, so the end of the data is checked as
    // well as its start. The subtraction avoids overflow in the sum.
    if (dlen > VINT_MAX_VALUE - offset || dlen > UINT32_MAX)
        return -1;
    sf->stream_id = id;
    sf->offset = offset;
    sf->data = p;
    sf->data_len = (uint32_t) dlen;
    sf->fin = type & 1;
    p += dlen;
    return (int) (p - buf);
}

static int
ietf_v1_gen_max_data_frame (unsigned char *buf, size_t bufsz, uint64_t max_data)
{
    unsigned char *p = buf, *const end = buf + bufsz;
    if (bufsz < 1) return -1;
    *p++ = IQUIC_FT_MAX_DATA;
    // The value is an absolute limit for the connection, not an increase.
    WR_VINT(max_data);
    return (int) (p - buf);
}

static int
ietf_v1_parse_max_data_frame (const unsigned char *buf, size_t len, uint64_t *max_data)
{
    const unsigned char *p = buf, *const end = buf + len;
    if (len < 1 || buf[0] != IQUIC_FT_MAX_DATA) return -1;
    ++p;
    // *max_data is written only if the whole integer could be read.
    RD_VINT(*max_data);
    return (int) (p - buf);
}

static int
ietf_v1_gen_max_stream_data_frame (unsigned char *buf, size_t bufsz, lsquic_stream_id_t id,
                                   uint64_t max_data)
{
    unsigned char *p = buf, *const end = buf + bufsz;
    if (bufsz < 1) return -1;
    *p++ = IQUIC_FT_MAX_STREAM_DATA;
    WR_VINT(id);
    WR_VINT(max_data);
    return (int) (p - buf);
}

static int
ietf_v1_parse_max_stream_data_frame (const unsigned char *buf, size_t len,
                                     lsquic_stream_id_t *id, uint64_t *max_data)
{
    const unsigned char *p = buf, *const end = buf + len;
    if (len < 1 || buf[0] != IQUIC_FT_MAX_STREAM_DATA) return -1;
    ++p;
    // *id is already stored if reading the limit then fails, so neither output counts after -1.
    RD_VINT(*id);
    RD_VINT(*max_data);
    return (int) (p - buf);
}

// Writes either form of close: only the transport form has the frame type field. A reason that
// does not fit makes the call fail instead of being cut, so the caller can retry with a shorter
// one.
static int
ietf_v1_gen_connect_close_frame (unsigned char *buf, size_t bufsz, int app_error,
                                 uint64_t error_code, const char *reason, size_t reason_len)
{
    unsigned char *p = buf, *const end = buf + bufsz;
    if (bufsz < 1) return -1;
    *p++ = app_error ? IQUIC_FT_APP_CLOSE : IQUIC_FT_CONNECTION_CLOSE;
    WR_VINT(error_code);
    if (!app_error)
        WR_VINT(0);     /* frame type: not known */
    WR_VINT(reason_len);
    if ((size_t) (end - p) < reason_len)
        return -1;
    if (reason_len)
        memcpy(p, reason, reason_len);
    p += reason_len;
    return (int) (p - buf);
}

// The reason points into buf and has no terminating zero; use it with reason_len.
static int
ietf_v1_parse_connect_close_frame (const unsigned char *buf, size_t len,
                                   struct conn_close_info *cci)
{
    const unsigned char *p = buf, *const end = buf + len;
    if (len < 1 || (buf[0] != IQUIC_FT_CONNECTION_CLOSE && buf[0] != IQUIC_FT_APP_CLOSE))
        return -1;
    cci->app_error = buf[0] == IQUIC_FT_APP_CLOSE;
    ++p;
    uint64_t rlen;
    RD_VINT(cci->error_code);
    // Set first so that an application close, which lacks the field, still gives a defined value.
    cci->frame_type = 0;
    if (!cci->app_error)
        RD_VINT(cci->frame_type);
    RD_VINT(rlen);
    // The second test keeps the cast to the 16-bit reason_len from losing bits.
    if (rlen > (uint64_t) (end - p) || rlen > UINT16_MAX)
        return -1;
    cci->reason = p;
    cci->reason_len = (uint16_t) rlen;
    p += rlen;
    return (int) (p - buf);
}

// A datagram is written whole or not at all, as it cannot be split over frames. With with_len 0 it
// must be the last frame of the packet, because the reader takes all remaining bytes as payload.
static int
ietf_v1_gen_datagram_frame (unsigned char *buf, size_t bufsz, const void *data,
                            size_t data_len, int with_len)
{
    unsigned char *p = buf, *const end = buf + bufsz;
    if (bufsz < 1) return -1;
    *p++ = with_len ? IQUIC_FT_DATAGRAM_LEN : IQUIC_FT_DATAGRAM;
    if (with_len)
        WR_VINT(data_len);
    if ((size_t) (end - p) < data_len)
        return -1;
    if (data_len)
        memcpy(p, data, data_len);
    p += data_len;
    return (int) (p - buf);
}

// *data points into buf, and an empty payload is accepted with *data_len 0.
static int
ietf_v1_parse_datagram_frame (const unsigned char *buf, size_t len,
                              const unsigned char **data, size_t *data_len)
{
    const unsigned char *p = buf, *const end = buf + len;
    if (len < 1 || (buf[0] != IQUIC_FT_DATAGRAM && buf[0] != IQUIC_FT_DATAGRAM_LEN))
        return -1;
    ++p;
    uint64_t dlen;
    if (buf[0] == IQUIC_FT_DATAGRAM_LEN)
    {
        RD_VINT(dlen);
        if (dlen > (uint64_t) (end - p))
            return -1;
    }
    else
        dlen = (uint64_t) (end - p);
    *data = p;
    *data_len = (size_t) dlen;
    p += dlen;
    return (int) (p - buf);
}

/* Reads a two-byte or longer frame type and checks it. */
static int
read_type (const unsigned char *buf, const unsigned char *end, uint64_t want)
{
    uint64_t type;
    const int r = vint_read(buf, end, &type);
    // Returns the length of the type so that the caller can step over it.
    return r > 0 && type == want ? r : -1;
}

// pack_tol must be at least 1, since the reader refuses 0.
static int
ietf_v1_gen_ack_frequency_frame (unsigned char *buf, size_t bufsz,
                                 const struct ack_freq_info *afi)
{
    unsigned char *p = buf, *const end = buf + bufsz;
    // 0xAF does not fit the six value bits of a one-byte integer, so the type goes through WR_VINT
    // and takes two bytes.
    WR_VINT(IQUIC_FT_ACK_FREQUENCY);
    WR_VINT(afi->seqno);
    WR_VINT(afi->pack_tol);
    WR_VINT(afi->max_ack_delay);
    if (p >= end)
        return -1;
    *p++ = afi->ignore_order ? 1 : 0;
    return (int) (p - buf);
}

static int
ietf_v1_parse_ack_frequency_frame (const unsigned char *buf, size_t len,
                                   struct ack_freq_info *afi)
{
    const unsigned char *p = buf, *const end = buf + len;
    const int r = read_type(p, end, IQUIC_FT_ACK_FREQUENCY);
    if (r < 0) return -1;
    p += r;
    RD_VINT(afi->seqno);
    RD_VINT(afi->pack_tol);
    RD_VINT(afi->max_ack_delay);
    // The last byte is a flag that may only be 0 or 1. It is tested after the end of the buffer,
    // which keeps the read in bounds.
    if (p >= end || *p > 1 || afi->pack_tol == 0)
        return -1;
    afi->ignore_order = *p++;
    return (int) (p - buf);
}

extern "C" int
ietf_v1_gen_timestamp_frame (unsigned char *buf, size_t bufsz, uint64_t timestamp)
{
    unsigned char *p = buf, *const end = buf + bufsz;
    // The type 0x2F5 takes two bytes, 0x42 0xF5, before the value.
    WR_VINT(IQUIC_FT_TIMESTAMP);
    WR_VINT(timestamp);
    return (int) (p - buf);
}

extern "C" int
ietf_v1_parse_timestamp_frame (const unsigned char *buf, size_t len, uint64_t *timestamp)
{
    const unsigned char *p = buf, *const end = buf + len;
    // read_type also checks the type, so a different frame at buf gives -1 and leaves *timestamp
    // alone.
    const int r = read_type(p, end, IQUIC_FT_TIMESTAMP);
    if (r < 0) return -1;
    p += r;
    RD_VINT(*timestamp);
    return (int) (p - buf);
}

/* The sender's clock in ms, in front of a media datagram. */
extern "C" int
ietf_v1_gen_timestamp_4dg_frame (unsigned char *buf, size_t bufsz, uint64_t value)
{
    // The size is known beforehand, so a buffer that is too small is refused before a byte is
    // written. A value of 100 needs two bytes, making three in all.
    const unsigned need = 1 + vint_size(value);
    if (bufsz < need)
        return -1;
    buf[0] = IQUIC_FT_TIMESTAMP_4DG;
    if (vint_write(buf + 1, bufsz - 1, value) < 0)
        return -1;
    return (int) need;
}

extern "C" int
ietf_v1_parse_timestamp_4dg_frame (const unsigned char *buf, size_t len, uint64_t *value)
{
    if (len < 1 || buf[0] != IQUIC_FT_TIMESTAMP_4DG)
        return -1;
    const int r = vint_read(buf + 1, buf + len, value);
    if (r < 0)
        return -1;
    // The 1 is the type byte, which was read directly because 0x24 is below 0x40.
    return 1 + r;
}

// Filled by position, so the order must match struct parse_funcs exactly. Several members share
// one signature, such as the MAX_DATA writer and both timestamp writers, so swapping them would
// compile without an error and send the wrong frame.
extern "C" const struct parse_funcs lsquic_parse_funcs_ietf_v1 = {
    ietf_v1_gen_reg_pkt_header,
    ietf_v1_packout_header_size,
    ietf_v1_parse_packet_in_begin,
    ietf_v1_calc_packno_bits,
    ietf_v1_packno_bits2len,
    ietf_v1_gen_padding_frame,
    ietf_v1_parse_padding_frame,
    ietf_v1_gen_ping_frame,
    ietf_v1_parse_ping_frame,
    ietf_v1_gen_ack_frame,
    ietf_v1_parse_ack_frame,
    ietf_v1_gen_stream_frame,
    ietf_v1_parse_stream_frame,
    ietf_v1_gen_max_data_frame,
    ietf_v1_parse_max_data_frame,
    ietf_v1_gen_max_stream_data_frame,
    ietf_v1_parse_max_stream_data_frame,
    ietf_v1_gen_connect_close_frame,
    ietf_v1_parse_connect_close_frame,
    ietf_v1_gen_datagram_frame,
    ietf_v1_parse_datagram_frame,
    ietf_v1_gen_ack_frequency_frame,
    ietf_v1_parse_ack_frequency_frame,
    ietf_v1_gen_timestamp_frame,
    ietf_v1_parse_timestamp_frame,
    ietf_v1_gen_timestamp_4dg_frame,
    ietf_v1_parse_timestamp_4dg_frame,
};
