/* Basic types of the QUIC kit's C interface. */
#ifndef LSQUIC_TYPES_H
#define LSQUIC_TYPES_H

#include <stdint.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_CID_LEN 20

/* Only the first len bytes of idbuf belong to the id, so len must not exceed MAX_CID_LEN. */
typedef struct lsquic_cid
{
    uint8_t len;
    uint8_t idbuf[MAX_CID_LEN];
} lsquic_cid_t;

/* The length test comes first, so memcmp runs only on ids of equal length. Arguments are evaluated
   more than once, and users need string.h. */
#define LSQUIC_CIDS_EQ(a, b) ((a)->len == (b)->len && 0 == memcmp((a)->idbuf, (b)->idbuf, (a)->len))

typedef uint64_t lsquic_time_t;          /* microseconds */
typedef uint64_t lsquic_packno_t;
typedef uint64_t lsquic_stream_id_t;

typedef struct lsquic_engine lsquic_engine_t;
typedef struct lsquic_conn lsquic_conn_t;
typedef struct lsquic_conn_ctx lsquic_conn_ctx_t;
typedef struct lsquic_stream lsquic_stream_t;
typedef struct lsquic_stream_ctx lsquic_stream_ctx_t;

#ifdef __cplusplus
}
#endif

#endif
