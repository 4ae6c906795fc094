/* Memory of an engine: pools of received-packet records and buffers, and
 * the general allocator the kit uses for everything else. */
#ifndef LSQUIC_MM_H
#define LSQUIC_MM_H

#include <stddef.h>

#include "lsquic_packet_in.h"
#include "lsquic_packet_out.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MM_SMALL_BUF_SZ 1500
#define MM_LARGE_BUF_SZ 65536
#define MM_MAX_FREE     256     /* free entries kept per pool */

struct mm_free_node { struct mm_free_node *next; };

struct lsquic_mm
{
    struct lsquic_packet_in *free_packets_in;
    struct mm_free_node     *free_small_bufs;
    struct mm_free_node     *free_large_bufs;
    unsigned                 n_free_packets_in;
    unsigned                 n_free_small;
    unsigned                 n_free_large;
    unsigned long            n_allocs;      /* outstanding general allocations */
};

void lsquic_mm_init (struct lsquic_mm *);
void lsquic_mm_cleanup (struct lsquic_mm *);

struct lsquic_packet_in *lsquic_mm_get_packet_in (struct lsquic_mm *);
/* Returns the record and, when the record owns it, its buffer. */
void lsquic_mm_put_packet_in (struct lsquic_mm *, struct lsquic_packet_in *);
/* A buffer of at least size bytes (at most MM_LARGE_BUF_SZ); null otherwise. */
unsigned char *lsquic_mm_get_packet_in_buf (struct lsquic_mm *, size_t size);
void lsquic_mm_put_packet_in_buf (struct lsquic_mm *, unsigned char *, size_t size);

lsquic_packet_out_t *lsquic_mm_get_packet_out (struct lsquic_mm *, unsigned short size);
void lsquic_mm_put_packet_out (struct lsquic_mm *, lsquic_packet_out_t *);

void *lsquic_mm_malloc (struct lsquic_mm *, size_t);
void *lsquic_mm_calloc (struct lsquic_mm *, size_t n, size_t sz);
void lsquic_mm_free (struct lsquic_mm *, void *);

#ifdef __cplusplus
}
#endif

#endif
