/* Intrusive lists, TLV walks, the SDK timer, byte order and identifier text. */
#ifndef QLN_LIST_H
#define QLN_LIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct hlist_head;

/* Embedded in the caller's own structure: the list code links nodes but never allocates or frees
   them. */
typedef struct hlist_node {
    struct hlist_node* next;
    struct hlist_node* prev;
    /* Null while the node is on no list; hlist_del_node relies on it to find the list to adjust. */
    struct hlist_head* owner;
} hlist_node;

/* Laid out like a node: first, last (the head itself when empty), then the count. */
typedef struct hlist_head {
    /* Must stay at the same offset as a node's next, because hlist_add_after and hlist_del write
       it through the head cast to a node. */
    hlist_node* first;
    hlist_node* last;
    /* Occupies the place of a node's owner and stays null. */
    struct hlist_head* unused_owner;
    uint32_t count;
} hlist_head;

void hlist_init(hlist_head* list);
void hlist_add_head(hlist_head* list, hlist_node* node);
void hlist_add_tail(hlist_head* list, hlist_node* node);
void hlist_add_after(hlist_head* list, hlist_node* after, hlist_node* node);
void hlist_del(hlist_head* list, hlist_node* node);
void hlist_del_node(hlist_node* node);
hlist_node* hlist_pop_head(hlist_head* list);
void hlist_join(hlist_head* dst, hlist_head* src);
/* The head seen as the node in front of the first one. */
static inline hlist_node* hlist_as_node(hlist_head* list) { return (hlist_node*)(void*)list; }

/* Zero means well formed; null or empty input counts as malformed. */
int qln_tlv_invalid(const uint8_t* buf, uint16_t len);
/* The result points into buf, so it lives no longer than the buffer. */
uint8_t* qln_tlv_get(uint8_t* buf, uint16_t len, uint8_t type);
uint8_t* qln_tlv_get_tail(uint8_t* buf, uint16_t len);
uint8_t* qln_tlv_append(uint8_t* buf, uint16_t offset, uint8_t type, uint8_t len);

struct util_timer;
typedef void (*util_timer_cb)(void* arg);
struct util_timer_service;
/* Null before qln_timer_init and after qln_timer_uinit. */
extern struct util_timer_service* g_qln_timers;

int qln_timer_init(void);
void qln_timer_uinit(void);
struct util_timer* qln_timer_create(util_timer_cb cb, void* arg);
void qln_timer_start(struct util_timer* timer, int64_t period_us);
void qln_timer_reset(struct util_timer* timer, int64_t period_us);
void qln_timer_stop(struct util_timer* timer);
void qln_timer_destroy(struct util_timer* timer);
void qln_timer_cycle(void);
int64_t qln_timer_next_due_us(void);

uint64_t qln_htonll(uint64_t v);
uint64_t qln_ntohll(uint64_t v);
void qln_chk_host_endian(void);
void qln_uuid_to_str(const uint8_t* bytes, size_t count, char* text, size_t size);
/* A size below 36 leaves text untouched. */
void qln_generate_uuid(char* text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
