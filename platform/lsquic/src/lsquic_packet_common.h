/* Frame types, their bits, packet-number lengths and header types. */
#ifndef LSQUIC_PACKET_COMMON_H
#define LSQUIC_PACKET_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kit frame types.  DATAGRAM is the last kit type: additions append theirs
 * after it, before N_QUIC_FRAMES. */
enum quic_frame_type
{
    QUIC_FRAME_INVALID,
    QUIC_FRAME_PADDING,
    QUIC_FRAME_PING,
    QUIC_FRAME_ACK,
    QUIC_FRAME_RST_STREAM,
    QUIC_FRAME_STOP_SENDING,
    QUIC_FRAME_CRYPTO,
    QUIC_FRAME_NEW_TOKEN,
    QUIC_FRAME_STREAM,
    QUIC_FRAME_MAX_DATA,
    QUIC_FRAME_MAX_STREAM_DATA,
    QUIC_FRAME_MAX_STREAMS,
    QUIC_FRAME_BLOCKED,
    QUIC_FRAME_STREAM_BLOCKED,
    QUIC_FRAME_STREAMS_BLOCKED,
    QUIC_FRAME_NEW_CONNECTION_ID,
    QUIC_FRAME_RETIRE_CONNECTION_ID,
    QUIC_FRAME_PATH_CHALLENGE,
    QUIC_FRAME_PATH_RESPONSE,
    QUIC_FRAME_CONNECTION_CLOSE,
    QUIC_FRAME_HANDSHAKE_DONE,
    QUIC_FRAME_ACK_FREQUENCY,
    QUIC_FRAME_TIMESTAMP,
    QUIC_FRAME_DATAGRAM,
    QUIC_FRAME_FEEDBACK,
    QUIC_FRAME_TIMESTAMP_4DG,
    N_QUIC_FRAMES
};

enum quic_ft_bit
{
    QUIC_FTBIT_INVALID              = 1u << QUIC_FRAME_INVALID,
    QUIC_FTBIT_PADDING              = 1u << QUIC_FRAME_PADDING,
    QUIC_FTBIT_PING                 = 1u << QUIC_FRAME_PING,
    QUIC_FTBIT_ACK                  = 1u << QUIC_FRAME_ACK,
    QUIC_FTBIT_RST_STREAM           = 1u << QUIC_FRAME_RST_STREAM,
    QUIC_FTBIT_STOP_SENDING         = 1u << QUIC_FRAME_STOP_SENDING,
    QUIC_FTBIT_CRYPTO               = 1u << QUIC_FRAME_CRYPTO,
    QUIC_FTBIT_NEW_TOKEN            = 1u << QUIC_FRAME_NEW_TOKEN,
    QUIC_FTBIT_STREAM               = 1u << QUIC_FRAME_STREAM,
    QUIC_FTBIT_MAX_DATA             = 1u << QUIC_FRAME_MAX_DATA,
    QUIC_FTBIT_MAX_STREAM_DATA      = 1u << QUIC_FRAME_MAX_STREAM_DATA,
    QUIC_FTBIT_MAX_STREAMS          = 1u << QUIC_FRAME_MAX_STREAMS,
    QUIC_FTBIT_BLOCKED              = 1u << QUIC_FRAME_BLOCKED,
    QUIC_FTBIT_STREAM_BLOCKED       = 1u << QUIC_FRAME_STREAM_BLOCKED,
    QUIC_FTBIT_STREAMS_BLOCKED      = 1u << QUIC_FRAME_STREAMS_BLOCKED,
    QUIC_FTBIT_NEW_CONNECTION_ID    = 1u << QUIC_FRAME_NEW_CONNECTION_ID,
    QUIC_FTBIT_RETIRE_CONNECTION_ID = 1u << QUIC_FRAME_RETIRE_CONNECTION_ID,
    QUIC_FTBIT_PATH_CHALLENGE       = 1u << QUIC_FRAME_PATH_CHALLENGE,
    QUIC_FTBIT_PATH_RESPONSE        = 1u << QUIC_FRAME_PATH_RESPONSE,
    QUIC_FTBIT_CONNECTION_CLOSE     = 1u << QUIC_FRAME_CONNECTION_CLOSE,
    QUIC_FTBIT_HANDSHAKE_DONE       = 1u << QUIC_FRAME_HANDSHAKE_DONE,
    QUIC_FTBIT_ACK_FREQUENCY        = 1u << QUIC_FRAME_ACK_FREQUENCY,
    QUIC_FTBIT_TIMESTAMP            = 1u << QUIC_FRAME_TIMESTAMP,
    QUIC_FTBIT_DATAGRAM             = 1u << QUIC_FRAME_DATAGRAM,
    QUIC_FTBIT_FEEDBACK             = 1u << QUIC_FRAME_FEEDBACK,
    QUIC_FTBIT_TIMESTAMP_4DG        = 1u << QUIC_FRAME_TIMESTAMP_4DG
};

/* Frames whose loss does not call for resending them (and which do not
 * make a packet ack-eliciting). */
#define IQUIC_NOT_ACKABLE_FRAMES (QUIC_FTBIT_ACK | QUIC_FTBIT_PADDING \
                                  | QUIC_FTBIT_CONNECTION_CLOSE)
/* Frames that a resent packet carries again. */
#define IQUIC_FRAME_RETX_MASK (QUIC_FTBIT_STREAM | QUIC_FTBIT_MAX_DATA \
    | QUIC_FTBIT_MAX_STREAM_DATA | QUIC_FTBIT_RST_STREAM | QUIC_FTBIT_STOP_SENDING \
    | QUIC_FTBIT_MAX_STREAMS | QUIC_FTBIT_HANDSHAKE_DONE | QUIC_FTBIT_ACK_FREQUENCY \
    | QUIC_FTBIT_PING | QUIC_FTBIT_FEEDBACK)

/* Wire type values of the frames with a one-byte or two-byte type. */
#define IQUIC_FT_PADDING           0x00
#define IQUIC_FT_PING              0x01
#define IQUIC_FT_ACK               0x02
#define IQUIC_FT_ACK_ECN           0x03
#define IQUIC_FT_STREAM            0x08   /* 0x08..0x0F */
#define IQUIC_FT_MAX_DATA          0x10
#define IQUIC_FT_MAX_STREAM_DATA   0x11
#define IQUIC_FT_CONNECTION_CLOSE  0x1C
#define IQUIC_FT_APP_CLOSE         0x1D
#define IQUIC_FT_HANDSHAKE_DONE    0x1E
#define IQUIC_FT_DATAGRAM          0x30
#define IQUIC_FT_DATAGRAM_LEN      0x31
#define IQUIC_FT_FEEDBACK          0x36
#define IQUIC_FT_TIMESTAMP_4DG     0x24
#define IQUIC_FT_ACK_FREQUENCY     0xAF
#define IQUIC_FT_TIMESTAMP         0x2F5

/* Frame type of every one-byte type value; QUIC_FRAME_INVALID for values
 * that are unknown or start a longer type (0x40 and above). */
extern const enum quic_frame_type lsquic_iquic_byte2type[0x100];

/* Reads the type at buf (one to eight bytes). */
enum quic_frame_type lsquic_iquic_parse_frame_type (const unsigned char *buf, size_t len);

extern const char *const lsquic_frame_type2str[N_QUIC_FRAMES];

/* Packet-number lengths: 1, 2, 4 or 6 bytes in gQUIC, 1..4 in QUIC v1. */
enum packno_bits
{
    PACKNO_BITS_0,  /* 1 byte */
    PACKNO_BITS_1,  /* 2 bytes */
    PACKNO_BITS_2,  /* 3 bytes */
    PACKNO_BITS_3   /* 4 bytes */
};

enum header_type
{
    HETY_SHORT,
    HETY_INITIAL,
    HETY_0RTT,
    HETY_HANDSHAKE,
    HETY_RETRY,
    HETY_VERNEG
};

enum packnum_space { PNS_INIT, PNS_HSK, PNS_APP, N_PNS };

#define QUIC_V1_VERSION 0x00000001u

#ifdef __cplusplus
}
#endif

#endif
