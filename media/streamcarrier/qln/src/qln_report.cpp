/*
 * Builds reports as parallel arrays of key and text value and hands them to one registered
 * callback. There are two kinds: a periodic state report with the round trip to the SFU, and a
 * diagnosis report made from a caller's ha_smp_info, whose nodes are packed into a JSON array.
 * Both start with the same common items, are filled through add_item_to_msg, delivered by
 * ha_report_result_set and then freed. Nothing is built while no callback is set. The callback
 * pointer is guarded by a read-write lock, which ha_report_init has to set up first.
 */
#include "qln_report.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qln_endpoint.h"

qln_ha_callback_func g_ha_callback_func = nullptr;
util_rwlock_t g_ha_callback_lock = PTHREAD_RWLOCK_INITIALIZER;
int64_t g_ha_next_state_ms = 0;

namespace {

// These three helpers supply the values of a message, which free_ha_report_msg later releases with
// free.
char* text_of(const char* s) { return str_dump(s); }
char* num_u(unsigned long long v) { return ulong_to_char(v, nullptr, 0); }
char* num_s(long long v) { return long_to_char(v, nullptr, 0); }

// Length of the valid UTF-8 sequence starting at p, or 0.
size_t utf8_len(const unsigned char* p, size_t left) {
    unsigned char c = p[0];
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop so that a sequence cut off at the end of the input is not read past
    // its end.
    if (n > left) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9, a
        // valid two-byte sequence.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, values above 0x10FFFF and surrogates. C0 80, for example, decodes to
    // 0, which is below 0x80 and so does not belong in two bytes.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// A JSON string literal of the bytes: no node's bytes can change the array's structure.
void json_string(std::string& out, const char* s, size_t len) {
    out += '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    for (size_t i = 0; i < len;) {
        unsigned char c = p[i];
        // An escape is six characters plus the terminator, so 8 bytes are enough.
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else {
            size_t n = utf8_len(p + i, len - i);
            if (n == 0) {
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
                ++i;
            } else {
                out.append(s + i, n);
                i += n;
            }
        }
    }
    out += '"';
}

// Writes the key as it is, without escaping, so it has to be a plain literal. The value is always
// a quoted string, numbers included, as in "edge_id":"7". The trailing comma is left for the
// caller to deal with.
void pair(std::string& out, const char* key, const std::string& value) {
    out += '"';
    out += key;
    out += "\":";
    json_string(out, value.data(), value.size());
    out += ',';
}

char* meta_infos(const ha_smp_info* info) {
    if (info->meta_num <= 0 || info->meta_infos == nullptr) return text_of("[]");
    std::string out = "[";
    for (int32_t i = 0; i < info->meta_num; ++i) {
        const ha_smp_node& n = info->meta_infos[i];
        if (i > 0) out += ',';
        out += '{';
        // strnlen stops at the end of the array, so a node_id that fills it without a terminator
        // is not read beyond it.
        pair(out, "node_id", std::string(n.node_id, strnlen(n.node_id, sizeof n.node_id)));
        pair(out, "edge_id", std::to_string(n.edge_id));
        pair(out, "type", std::to_string(n.type));
        pair(out, "process1_time", std::to_string(n.process1_time));
        pair(out, "process1_jitter", std::to_string(n.process1_jitter));
        pair(out, "process1_loss_rate", std::to_string(n.process1_loss_rate));
        pair(out, "process2_time", std::to_string(n.process2_time));
        pair(out, "process2_jitter", std::to_string(n.process2_jitter));
        pair(out, "process2_loss_rate", std::to_string(n.process2_loss_rate));
        pair(out, "clock_offset", std::to_string(n.clock_offset));
        pair(out, "delay", std::to_string(n.delay));
        pair(out, "jitter", std::to_string(n.jitter));
        pair(out, "loss_rate", std::to_string(n.loss_rate));
        pair(out, "line_src_net_type", std::to_string(n.line_src_net_type));
        pair(out, "line_dst_net_type", std::to_string(n.line_dst_net_type));
        // Turns the comma left by the last pair into the closing brace, so each object needs at
        // least one pair.
        out.back() = '}';
    }
    out += ']';
    return text_of(out.c_str());
}

}  // namespace

int ha_report_init(void) {
    QLN_LOG(UTIL_LOG_DBG, "ha report init");
    int rc = util_rwlock_init(&g_ha_callback_lock);
    if (rc != 0) QLN_LOG(UTIL_LOG_ERR, "failed to init ha_callback lock");
    // Zero makes the first state report due at once.
    g_ha_next_state_ms = 0;
    return rc;
}

void ha_report_uninit(void) {
    QLN_LOG(UTIL_LOG_DBG, "ha report uninit");
    if (util_rwlock_destroy(&g_ha_callback_lock) != 0) QLN_LOG(UTIL_LOG_ERR, "failed to destroy ha_callback lock");
}

void set_ha_callback_func(qln_ha_callback_func f) {
    util_rwlock_wrlock(&g_ha_callback_lock);
    g_ha_callback_func = f;
    util_rwlock_unlock(&g_ha_callback_lock);
    util_mgmt_wake();  // a first report may be due at once
}

// INT64_MAX without a callback means that no report is ever due.
int64_t ha_report_next_state_ms(void) { return is_ha_callback_set() ? g_ha_next_state_ms : INT64_MAX; }

bool is_ha_callback_set(void) {
    util_rwlock_rdlock(&g_ha_callback_lock);
    bool set = g_ha_callback_func != nullptr;
    util_rwlock_unlock(&g_ha_callback_lock);
    return set;
}

// Takes over value in every case: it is stored, or freed when the message is full or an argument
// is null. The key is not copied and has to outlive the message; the callers here pass literals.
void add_item_to_msg(ha_report_msg* msg, const char* key, char* value) {
    if (msg == nullptr || key == nullptr || msg->count >= HA_REPORT_MAX_ITEMS) {
        free(value);
        return;
    }
    if (value == nullptr) return;  // an item whose text could not be made is left out
    msg->keys[msg->count] = const_cast<char*>(key);
    msg->values[msg->count] = value;
    ++msg->count;
}

void add_ha_report_common_msg(ha_report_msg* msg) {
    add_item_to_msg(msg, "app_id", num_u(qln_get_appid()));
    add_item_to_msg(msg, "sdk_name", text_of("QLN-SDK"));
    add_item_to_msg(msg, "sdk_version", text_of("7.2.0.304"));
}

// Frees the values only, since the keys are not owned. Setting the count to 0 makes a second call
// harmless.
void free_ha_report_msg(ha_report_msg* msg) {
    if (msg == nullptr) return;
    for (int32_t i = 0; i < msg->count; ++i) free(msg->values[i]);
    msg->count = 0;
}

void ha_report_result_set(ha_report_msg* msg) {
    util_rwlock_rdlock(&g_ha_callback_lock);
    // The read lock is held during the call, so set_ha_callback_func returns only after a running
    // callback has finished. For the same reason the callback must not call set_ha_callback_func
    // itself.
    if (g_ha_callback_func != nullptr)
        g_ha_callback_func(msg->keys, msg->values, msg->count);
    util_rwlock_unlock(&g_ha_callback_lock);
}

void ha_report_state(int64_t now_ms) {
    if (now_ms < g_ha_next_state_ms || !is_ha_callback_set()) return;
    QLN_LOG(UTIL_LOG_DBG, "start ha_report state");
    // Counted from now, not from the time it was due: a report due at 20,000 but made at 20,300
    // puts the next one at 30,300.
    g_ha_next_state_ms = now_ms + 10000;
    ha_report_msg msg;
    // The message is on the stack and uninitialised, so the count must be zeroed before the first
    // item is added.
    msg.count = 0;
    add_ha_report_common_msg(&msg);
    add_item_to_msg(&msg, "event", text_of("state"));
    uint32_t ip = 0, rtt = 0;
    if (qln_get_rtt_to_sfu(&ip, &rtt) == 0) {
        char buf[INET_ADDRSTRLEN];
        in_addr a;
        // The address arrives in host byte order, while inet_ntop expects network order.
        a.s_addr = htonl(ip);
        if (inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr) add_item_to_msg(&msg, "probe_sfu_ip", text_of(buf));
        add_item_to_msg(&msg, "probe_sfu_rtt", num_u(rtt));
    }
    ha_report_result_set(&msg);
    free_ha_report_msg(&msg);
}

// Sends at once, independent of the ten-second period of the state report. With the three common
// items it adds up to 18 items, so a smaller HA_REPORT_MAX_ITEMS would drop the last ones,
// meta_infos first.
void ha_report_smp_info(const ha_smp_info* info) {
    if (info == nullptr || !is_ha_callback_set()) return;
    QLN_LOG(UTIL_LOG_DBG, "start ha_report smp info");
    ha_report_msg msg;
    msg.count = 0;
    add_ha_report_common_msg(&msg);
    add_item_to_msg(&msg, "event", text_of("diagnosis"));
    add_item_to_msg(&msg, "stream_type", num_u(info->stream_type));
    add_item_to_msg(&msg, "stream_uid", num_u(info->stream_uid));
    add_item_to_msg(&msg, "stream_instance_id",
                    text_of(std::string(info->stream_instance_id,
                                        strnlen(info->stream_instance_id, sizeof info->stream_instance_id))
                                .c_str()));
    add_item_to_msg(&msg, "start_timestamp", num_u(info->start_timestamp));
    add_item_to_msg(&msg, "block_period", num_u(info->block_period));
    add_item_to_msg(&msg, "group_num", num_u(info->group_num));
    add_item_to_msg(&msg, "e2e_delay", num_s(info->e2e_delay));
    add_item_to_msg(&msg, "e2e_jitter", num_s(info->e2e_jitter));
    add_item_to_msg(&msg, "e2e_loss_rate", num_u(info->e2e_loss_rate));
    add_item_to_msg(&msg, "e2e_network_delay", num_s(info->e2e_network_delay));
    add_item_to_msg(&msg, "e2e_network_jitter", num_s(info->e2e_network_jitter));
    add_item_to_msg(&msg, "e2e_network_loss_rate", num_u(info->e2e_network_loss_rate));
    add_item_to_msg(&msg, "meta_num", num_s(info->meta_num));
    add_item_to_msg(&msg, "meta_infos", meta_infos(info));
    ha_report_result_set(&msg);
    free_ha_report_msg(&msg);
}
