/*
 * Provides intrusive doubly linked lists, walks over type-length-value buffers, one process-wide
 * timer service, and byte-order and identifier text helpers. A list head doubles as the node in
 * front of the first element, so insertion and removal need no special case at the front, and both
 * kinds of add end in hlist_add_after. The timer calls pass g_qln_timers on to util_timer, so
 * qln_timer_init has to succeed before a timer is started and qln_timer_uinit ends that use. The
 * list code takes no lock, so threads sharing a list must serialise access themselves.
 */
#include "qln_list.h"

#include <stdlib.h>
#include <string.h>

#include "qln_util.h"

/* ---- lists ---- */

void hlist_init(hlist_head* list) {
    list->first = nullptr;
    // An empty list counts its own head as the last node, which lets hlist_add_tail insert after
    // last without testing for emptiness.
    list->last = hlist_as_node(list);
    list->unused_owner = nullptr;
    list->count = 0;
}

// The node must not be on a list already: its old neighbours are not unlinked here and would keep
// pointing at it.
void hlist_add_after(hlist_head* list, hlist_node* after, hlist_node* node) {
    if (list == nullptr || after == nullptr || node == nullptr) return;
    node->prev = after;
    node->next = after->next;
    if (after->next != nullptr) {
        after->next->prev = node;
    } else {
        list->last = node;
    }
    after->next = node;
    node->owner = list;
    ++list->count;
}

void hlist_add_head(hlist_head* list, hlist_node* node) {
    if (list == nullptr || node == nullptr) return;
    node->next = node->prev = nullptr;
    node->owner = nullptr;
    hlist_add_after(list, hlist_as_node(list), node);
}

void hlist_add_tail(hlist_head* list, hlist_node* node) {
    if (list == nullptr || node == nullptr) return;
    node->next = node->prev = nullptr;
    node->owner = nullptr;
    hlist_add_after(list, list->last, node);
}

// A null prev marks a node as unlinked, since even the first node has the head as its prev;
// deleting twice is therefore a no-op. The list must be the one holding the node, because its last
// and count are adjusted.
void hlist_del(hlist_head* list, hlist_node* node) {
    if (list == nullptr || node == nullptr || node->prev == nullptr) return;
    node->prev->next = node->next;
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->last = node->prev;
    }
    node->next = node->prev = nullptr;
    node->owner = nullptr;
    if (list->count > 0) --list->count;
}

void hlist_del_node(hlist_node* node) {
    if (node != nullptr && node->owner != nullptr) hlist_del(node->owner, node);
}

hlist_node* hlist_pop_head(hlist_head* list) {
    if (list == nullptr || list->first == nullptr) return nullptr;
    hlist_node* n = list->first;
    hlist_del(list, n);
    return n;
}

// The splice takes constant time, but renaming the owners walks all of src. Afterwards src is
// empty and can be reused.
void hlist_join(hlist_head* dst, hlist_head* src) {
    if (dst == nullptr || src == nullptr || src->first == nullptr) return;
    // Moved nodes name their new list, so a later hlist_del_node unlinks them from it.
    for (hlist_node* n = src->first; n != nullptr; n = n->next) n->owner = dst;
    src->first->prev = dst->last;
    // When dst is empty its last is the head itself, so this write sets dst->first.
    dst->last->next = src->first;
    dst->last = src->last;
    dst->count += src->count;
    hlist_init(src);
}

/* ---- TLVs ---- */

int qln_tlv_invalid(const uint8_t* buf, uint16_t len) {
    // The length byte includes the two header bytes and must be even, and the records must end
    // exactly at len. Lengths 4 and 6 pass for len 10, but fail for len 9 because off reaches 10.
    if (buf == nullptr || len == 0) return 1;
    uint32_t off = 0;
    while (off < len) {
        if (len - off < 2) return 1;
        uint8_t l = buf[off + 1];
        if (l < 2 || (l & 1) != 0) return 1;
        off += l;
    }
    return off == len ? 0 : 1;
}

// Only the two header bytes are known to lie inside len. The stated length is not compared with
// the end, so a caller reading the value checks that itself.
uint8_t* qln_tlv_get(uint8_t* buf, uint16_t len, uint8_t type) {
    if (buf == nullptr || len < 2) return nullptr;
    uint32_t off = 0;
    while (len - off >= 2) {
        uint8_t l = buf[off + 1];
        if (l < 2) return nullptr;
        if (buf[off] == type) return buf + off;
        off += l;
        // The subtraction in the loop test is unsigned and would wrap to a huge value once off
        // passed len.
        if (off >= len) break;
    }
    return nullptr;
}

uint8_t* qln_tlv_get_tail(uint8_t* buf, uint16_t len) {
    if (buf == nullptr || len == 0) return nullptr;
    uint32_t off = 0;
    while (off + 2 <= len) {
        uint8_t l = buf[off + 1];
        if (l < 2 || off + l > len) return nullptr;
        if (off + l == len) return buf + off;
        off += l;
    }
    return nullptr;
}

// Writes the header alone; the caller fills the value and guarantees room, as no buffer size is
// passed.
uint8_t* qln_tlv_append(uint8_t* buf, uint16_t offset, uint8_t type, uint8_t len) {
    if (buf == nullptr || len < 2 || (len & 1) != 0) return nullptr;
    buf[offset] = type;
    buf[offset + 1] = len;
    return buf + offset;
}

/* ---- the SDK timer ---- */

util_timer_service* g_qln_timers = nullptr;

int qln_timer_init(void) {
    if (g_qln_timers != nullptr) return 0;
    util_timer_service* svc = static_cast<util_timer_service*>(calloc(1, sizeof(util_timer_service)));
    if (svc == nullptr) {
        QLN_LOG(UTIL_LOG_ERR, "qln timer malloc failed");
        return -1;
    }
    if (util_timer_init(svc, UTIL_TIMER_SORTED) != 0) {
        QLN_LOG(UTIL_LOG_ERR, "qln timer create failed");
        free(svc);
        return -1;
    }
    // Published only after initialisation succeeded, so a failed attempt leaves the pointer null
    // and can be repeated.
    g_qln_timers = svc;
    return 0;
}

void qln_timer_uinit(void) {
    if (g_qln_timers == nullptr) return;
    util_timer_deinit(g_qln_timers);
    free(g_qln_timers);
    g_qln_timers = nullptr;
}

util_timer* qln_timer_create(util_timer_cb cb, void* arg) { return util_timer_create(cb, arg); }
void qln_timer_start(util_timer* timer, int64_t period_us) { util_timer_start(g_qln_timers, timer, period_us); }
void qln_timer_reset(util_timer* timer, int64_t period_us) { util_timer_reset(g_qln_timers, timer, period_us); }
void qln_timer_stop(util_timer* timer) { util_timer_stop(g_qln_timers, timer); }
void qln_timer_destroy(util_timer* timer) { util_timer_destroy(g_qln_timers, timer); }
void qln_timer_cycle(void) { util_timer_cycle(g_qln_timers); }
int64_t qln_timer_next_due_us(void) { return util_timer_next_due_us(g_qln_timers); }

/* ---- byte order and identifiers ---- */

uint64_t qln_htonll(uint64_t v) { return __builtin_bswap64(v); }
// Swapping is its own inverse, so both directions use the same operation; it is unconditional and
// thus fits a little-endian host.
uint64_t qln_ntohll(uint64_t v) { return __builtin_bswap64(v); }
void qln_chk_host_endian(void) {}

// Sixteen bytes give 32 digits and 4 hyphens, 36 characters in all. No terminating zero is
// written, so the caller supplies one if it needs a C string.
void qln_uuid_to_str(const uint8_t* bytes, size_t count, char* text, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    if (bytes == nullptr || text == nullptr) return;
    size_t pos = 0;
    for (size_t i = 0; i < count && pos + 2 <= size; ++i) {
        text[pos++] = kHex[bytes[i] >> 4];
        text[pos++] = kHex[bytes[i] & 0x0F];
        if ((i == 3 || i == 5 || i == 7 || i == 9) && i + 1 < count) {
            if (pos >= size) break;
            text[pos++] = '-';
        }
    }
}

// Built from two clock readings, not random bits. Swapping puts the most significant byte first,
// so each half reads as a hexadecimal number.
void qln_generate_uuid(char* text, size_t size) {
    if (text == nullptr || size < 36) return;
    uint8_t bytes[16];
    uint64_t wall = qln_htonll((uint64_t)util_get_cur_time_us(0));
    uint64_t mono = qln_htonll((uint64_t)util_get_cur_time_us(1));
    memcpy(bytes, &wall, 8);
    memcpy(bytes + 8, &mono, 8);
    qln_uuid_to_str(bytes, sizeof bytes, text, size);
}
