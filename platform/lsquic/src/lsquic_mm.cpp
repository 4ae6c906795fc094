/*
 * Supplies packet memory to its users. Incoming packet structs and their buffers, in two fixed
 * sizes, are recycled through free lists holding up to MM_MAX_FREE items each. Outgoing packets
 * are not pooled: they use the counting wrappers at the end, which track live blocks in n_allocs.
 * lsquic_mm_init must come first.
 */
#include <stdlib.h>
#include <string.h>

#include "lsquic_mm.h"

void
lsquic_mm_init (struct lsquic_mm *mm)
{
    memset(mm, 0, sizeof(*mm));
}

static void
free_list (struct mm_free_node *node)
{
    while (node)
    {
        // The link lives inside the block, so it is read before the block is freed.
        struct mm_free_node *next = node->next;
        free(node);
        node = next;
    }
}

// Frees only what sits on the free lists; items still handed out remain with their holders. The
// lists end up empty and usable again.
void
lsquic_mm_cleanup (struct lsquic_mm *mm)
{
    while (mm->free_packets_in)
    {
        struct lsquic_packet_in *next = mm->free_packets_in->pi_next;
        free(mm->free_packets_in);
        mm->free_packets_in = next;
    }
    free_list(mm->free_small_bufs);
    free_list(mm->free_large_bufs);
    mm->free_small_bufs = mm->free_large_bufs = nullptr;
    mm->n_free_packets_in = mm->n_free_small = mm->n_free_large = 0;
}

struct lsquic_packet_in *
lsquic_mm_get_packet_in (struct lsquic_mm *mm)
{
    struct lsquic_packet_in *pi = mm->free_packets_in;
    if (pi)
    {
        mm->free_packets_in = pi->pi_next;
        --mm->n_free_packets_in;
    }
    else
    {
        pi = (struct lsquic_packet_in *) malloc(sizeof(*pi));
        if (!pi)
            return nullptr;
    }
    // Also clears a recycled struct's old PI_OWN_DATA flag and buffer pointer, which would
    // otherwise return the same buffer twice.
    memset(pi, 0, sizeof(*pi));
    return pi;
}

void
lsquic_mm_put_packet_in (struct lsquic_mm *mm, struct lsquic_packet_in *pi)
{
    // Done first, while pi is still valid. Without the flag the data is left alone.
    if (pi->pi_flags & PI_OWN_DATA)
        lsquic_mm_put_packet_in_buf(mm, pi->pi_data, pi->pi_data_sz);
    if (mm->n_free_packets_in < MM_MAX_FREE)
    {
        pi->pi_next = mm->free_packets_in;
        mm->free_packets_in = pi;
        ++mm->n_free_packets_in;
    }
    else
        free(pi);
}

// Requests are rounded up to the size class, so any listed buffer fits any request of that class.
// Contents are not cleared, and sizes above MM_LARGE_BUF_SZ give null.
unsigned char *
lsquic_mm_get_packet_in_buf (struct lsquic_mm *mm, size_t size)
{
    struct mm_free_node **head;
    unsigned *count;
    size_t bufsz;
    if (size <= MM_SMALL_BUF_SZ)
        head = &mm->free_small_bufs, count = &mm->n_free_small, bufsz = MM_SMALL_BUF_SZ;
    else if (size <= MM_LARGE_BUF_SZ)
        head = &mm->free_large_bufs, count = &mm->n_free_large, bufsz = MM_LARGE_BUF_SZ;
    else
        return nullptr;
    struct mm_free_node *node = *head;
    if (node)
    {
        *head = node->next;
        --*count;
        return (unsigned char *) node;
    }
    return (unsigned char *) malloc(bufsz);
}

// size must fall in the same class as the original request. A small buffer filed as large would
// later be handed out and overrun.
void
lsquic_mm_put_packet_in_buf (struct lsquic_mm *mm, unsigned char *buf, size_t size)
{
    if (!buf)
        return;
    struct mm_free_node **head;
    unsigned *count;
    if (size <= MM_SMALL_BUF_SZ)
        head = &mm->free_small_bufs, count = &mm->n_free_small;
    else
        head = &mm->free_large_bufs, count = &mm->n_free_large;
    if (*count >= MM_MAX_FREE)
    {
        free(buf);
        return;
    }
    struct mm_free_node *node = (struct mm_free_node *) (void *) buf;
    node->next = *head;
    *head = node;
    ++*count;
}

lsquic_packet_out_t *
lsquic_mm_get_packet_out (struct lsquic_mm *mm, unsigned short size)
{
    lsquic_packet_out_t *po = (lsquic_packet_out_t *) lsquic_mm_calloc(mm, 1, sizeof(*po));
    if (!po)
        return nullptr;
    // malloc(0) may return null, which would look like a failure, so an empty packet gets one
    // byte.
    po->po_data = (unsigned char *) lsquic_mm_malloc(mm, size ? size : 1);
    if (!po->po_data)
    {
        lsquic_mm_free(mm, po);
        return nullptr;
    }
    po->po_n_alloc = size;
    return po;
}

void
lsquic_mm_put_packet_out (struct lsquic_mm *mm, lsquic_packet_out_t *po)
{
    // po_frecs is released with plain free, so it must not come from the counting wrappers, or
    // n_allocs would stay too high.
    free(po->po_frecs);
    if (po->po_side_copy)
        lsquic_mm_free(mm, po->po_side_copy);
    lsquic_mm_free(mm, po->po_data);
    lsquic_mm_free(mm, po);
}

void *
lsquic_mm_malloc (struct lsquic_mm *mm, size_t sz)
{
    void *p = malloc(sz);
    if (p)
        ++mm->n_allocs;
    return p;
}

void *
lsquic_mm_calloc (struct lsquic_mm *mm, size_t n, size_t sz)
{
    void *p = calloc(n, sz);
    if (p)
        ++mm->n_allocs;
    return p;
}

// Only for blocks from the two functions above, with the same mm; otherwise the count drifts.
void
lsquic_mm_free (struct lsquic_mm *mm, void *p)
{
    if (p)
    {
        --mm->n_allocs;
        free(p);
    }
}
