/* Readers and writers of QUIC v1 packet headers and frames.
 *
 * Writers return the bytes written, or -1 when the buffer is too small.
 * Readers never read past buf + len; they return the bytes consumed, or
 * -1 when the frame does not parse. */
#ifndef LSQUIC_PARSE_H
#define LSQUIC_PARSE_H

#include <stdint.h>
#include <stddef.h>

#include "lsquic_types.h"
#include "lsquic_packet_common.h"

#ifdef __cplusplus
extern "C" {
#endif

struct stream_frame
{
    lsquic_stream_id_t  stream_id;
    uint64_t            offset;
    const unsigned char *data;
    uint32_t            data_len;
    int                 fin;
};

#define MAX_ACK_RANGES 256

struct lsquic_packno_range { lsquic_packno_t low, high; };

struct ack_info
{
    unsigned            n_ranges;   /* ranges[0] holds the largest */
    int                 has_ecn;
    unsigned            n_skipped;  /* ranges read but not kept */
    lsquic_time_t       lack_delta; /* ACK delay, microseconds */
    uint64_t            ecn_counts[3];  /* ECT(0), ECT(1), CE */
    struct lsquic_packno_range ranges[MAX_ACK_RANGES];
};

#define largest_acked(acki) ((acki)->ranges[0].high)

struct conn_close_info
{
    int                 app_error;
    uint64_t            error_code;
    uint64_t            frame_type;     /* transport close only */
    const unsigned char *reason;
    uint16_t            reason_len;
};

struct ack_freq_info
{
    uint64_t            seqno;
    uint64_t            pack_tol;
    uint64_t            max_ack_delay;  /* microseconds */
    int                 ignore_order;
};

/* Header of a received packet, as far as it is read. */
struct packin_header
{
    enum header_type    type;
    uint32_t            version;        /* long headers */
    lsquic_cid_t        dcid;
    lsquic_cid_t        scid;           /* long headers */
    unsigned            header_sz;      /* short header: up to the packet number */
    unsigned            pn_len;         /* short header */
    int                 key_phase;
};

#define ACK_DELAY_EXPONENT 3

struct parse_funcs
{
    /* Packet headers and packet numbers */
    int      (*pf_gen_reg_pkt_header)(unsigned char *buf, size_t bufsz,
                    const lsquic_cid_t *dcid, lsquic_packno_t packno,
                    enum packno_bits bits, int key_phase);
    unsigned (*pf_packout_header_size)(unsigned dcid_len, enum packno_bits bits);
    int      (*pf_parse_packet_in_begin)(const unsigned char *buf, size_t len,
                    unsigned short_cid_len, struct packin_header *);
    enum packno_bits (*pf_calc_packno_bits)(lsquic_packno_t packno,
                    lsquic_packno_t least_unacked);
    unsigned (*pf_packno_bits2len)(enum packno_bits);
    /* Frames, in the kit's order */
    int (*pf_gen_padding_frame)(unsigned char *buf, size_t bufsz, size_t n_bytes);
    int (*pf_parse_padding_frame)(const unsigned char *buf, size_t len);
    int (*pf_gen_ping_frame)(unsigned char *buf, size_t bufsz);
    int (*pf_parse_ping_frame)(const unsigned char *buf, size_t len);
    int (*pf_gen_ack_frame)(unsigned char *buf, size_t bufsz, const struct ack_info *,
                    int *n_ranges_written);
    int (*pf_parse_ack_frame)(const unsigned char *buf, size_t len, struct ack_info *);
    /* STREAM: writes at most data_len bytes of data; *n_data gets how many.
     * The length field is left out when the data fills the buffer. */
    int (*pf_gen_stream_frame)(unsigned char *buf, size_t bufsz, lsquic_stream_id_t,
                    uint64_t offset, int fin, const unsigned char *data,
                    size_t data_len, size_t *n_data);
    int (*pf_parse_stream_frame)(const unsigned char *buf, size_t len, struct stream_frame *);
    int (*pf_gen_max_data_frame)(unsigned char *buf, size_t bufsz, uint64_t max_data);
    int (*pf_parse_max_data_frame)(const unsigned char *buf, size_t len, uint64_t *max_data);
    int (*pf_gen_max_stream_data_frame)(unsigned char *buf, size_t bufsz,
                    lsquic_stream_id_t, uint64_t max_data);
    int (*pf_parse_max_stream_data_frame)(const unsigned char *buf, size_t len,
                    lsquic_stream_id_t *, uint64_t *max_data);
    int (*pf_gen_connect_close_frame)(unsigned char *buf, size_t bufsz, int app_error,
                    uint64_t error_code, const char *reason, size_t reason_len);
    int (*pf_parse_connect_close_frame)(const unsigned char *buf, size_t len,
                    struct conn_close_info *);
    /* DATAGRAM with a length field, or without one (filling the packet). */
    int (*pf_gen_datagram_frame)(unsigned char *buf, size_t bufsz, const void *data,
                    size_t data_len, int with_len);
    int (*pf_parse_datagram_frame)(const unsigned char *buf, size_t len,
                    const unsigned char **data, size_t *data_len);
    int (*pf_gen_ack_frequency_frame)(unsigned char *buf, size_t bufsz,
                    const struct ack_freq_info *);
    int (*pf_parse_ack_frequency_frame)(const unsigned char *buf, size_t len,
                    struct ack_freq_info *);
    int (*pf_gen_timestamp_frame)(unsigned char *buf, size_t bufsz, uint64_t timestamp);
    int (*pf_parse_timestamp_frame)(const unsigned char *buf, size_t len, uint64_t *timestamp);
    /* The additions' writers and readers follow here. */
    int (*pf_gen_timestamp_4dg_frame)(unsigned char *buf, size_t bufsz, uint64_t value);
    int (*pf_parse_timestamp_4dg_frame)(const unsigned char *buf, size_t len, uint64_t *value);
};

extern const struct parse_funcs lsquic_parse_funcs_ietf_v1;

/* RFC 9000, Appendix A.3. */
lsquic_packno_t lsquic_restore_packno (lsquic_packno_t truncated, unsigned pn_nbits,
                                       lsquic_packno_t largest_pn);

int ietf_v1_gen_timestamp_frame (unsigned char *buf, size_t bufsz, uint64_t timestamp);
int ietf_v1_parse_timestamp_frame (const unsigned char *buf, size_t len, uint64_t *timestamp);
/* TIMESTAMP_4DG: type 0x24 and one variable-length integer (ms). */
int ietf_v1_gen_timestamp_4dg_frame (unsigned char *buf, size_t bufsz, uint64_t value);
int ietf_v1_parse_timestamp_4dg_frame (const unsigned char *buf, size_t len, uint64_t *value);

#ifdef __cplusplus
}
#endif

#endif
