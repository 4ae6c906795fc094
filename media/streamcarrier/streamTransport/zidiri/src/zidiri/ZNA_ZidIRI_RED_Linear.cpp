/*
 * Adds redundancy to outgoing RTP packets in the RFC 2198 layout and takes such packets apart
 * again on reception. When sending, ZNA_ZidIRI_RED_RedundancyPack keeps plain copies in a history
 * pool, puts recent payloads in front of the current one and has the header extension rebuilt with
 * one value per block. When receiving, ZNA_ZidIRI_RED_RFC2198Parse turns each block back into a
 * whole RTP packet and hands it to stDA, which ZNA_ZidIRI_RED_GetPkt reads from. Both directions
 * rely on the same RED payload type and the same block order, oldest first and primary last.
 * ZNA_RED_Init has to run before either, since it sets up the history and stDA.
 */
#include "zidiri/ZNA_ZidIRI_RED_Linear.h"

#include <cstring>

#include "rtp/ZNA_RTP.h"
#include "zidiri/ZNA_ZidIRI_String.h"

namespace {

// The history's entries, oldest first.
uint32_t HistoryEntries(ZNA_ZIDIRI_PKTPOOL_STRU* h, ZNA_ZIDIRI_PKT_STRU** out)
{
    uint32_t n = 0;
    // The bound protects out, which callers size to ZIDIRI_RED_HISTORY. The entries stay in the
    // queue, so the pointers hold only until the history is next changed.
    for (ZNA_ZIDIRI_PKT_STRU* e = h->stUsed.pHead; e != nullptr && n < ZIDIRI_RED_HISTORY; e = e->pNext) {
        out[n++] = e;
    }
    return n;
}

// Takes entry out of the history and gives it back to the free queue.
void DropFromHistory(ZNA_ZIDIRI_PKTPOOL_STRU* h, ZNA_ZIDIRI_PKT_STRU* entry)
{
    ZNA_ZIDIRI_PKT_STRU* kept[ZIDIRI_RED_HISTORY];
    uint32_t n = 0;
    // Empties the whole queue and puts the others back in the order they came out, so the history
    // stays oldest first.
    for (ZNA_ZIDIRI_PKT_STRU* e = nullptr; ZNA_ZidIRI_PacketPool_GetPack(h, &e) == 0;) {
        if (e != entry) {
            kept[n++] = e;
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        ZNA_ZidIRI_PacketPool_PutPack(h, kept[i]);
    }
    ZNA_ZidIRI_PacketPool_RecyclePack(entry);
}

// Keeps a copy of the plain packet as the history's newest entry: a free
// entry while there is one, else the oldest is reused.
void StoreInHistory(ZNA_ZIDIRI_RED_STRU* red, const ZNA_ZIDIRI_RTP_INFO_STRU* info, uint32_t length)
{
    ZNA_ZIDIRI_PKT_STRU* e = nullptr;
    // Both calls leave e holding an entry that is in neither queue, so each path below has to put
    // it into the history or recycle it.
    if (ZNA_ZidIRI_PacketPool_GetEmptyPack(red->pHistory, &e) != 0) {
        if (ZNA_ZidIRI_PacketPool_GetPack(red->pHistory, &e) != 0) {
            return;
        }
    }
    if (length > ZIDIRI_PACKET_MAX) {
        ZIDIRI_LOG(1, "cpy fail");
        ZNA_ZidIRI_PacketPool_RecyclePack(e);
        return;
    }
    memcpy(e->aucData, info->pucPacket, length);
    ZNA_ZIDIRI_RTP_INFO_STRU copy = *info;
    // The stored length is the one passed in, whatever info itself carries.
    copy.ulPacketLen = length;
    ZNA_ZIDIRI_RTP_INFO_CONVERT_TO_RTPPACKET_INFO(e, &copy);
    ZNA_ZidIRI_PacketPool_PutPack(red->pHistory, e);
}

// The packet as a RED packet holding its primary only (one byte longer).
void PrimaryOnly(ZNA_ZIDIRI_RED_STRU* red, ZNA_ZIDIRI_RTP_INFO_STRU* info, uint32_t* length)
{
    uint8_t* p = info->pucPacket;
    const uint32_t hl = static_cast<uint32_t>(info->pucPayload - p);
    if (*length + 1 > ZIDIRI_PACKET_MAX) {
        return;
    }
    // The payload moves before p[hl] is written, because that byte is still the first payload
    // byte. With a 12-byte header the payload goes from offset 12 to 13 and the one-byte primary
    // header takes offset 12. info is not updated and keeps describing the plain packet.
    memmove(p + hl + 1, p + hl, info->ulPayloadLen);
    p[hl] = info->ucPayloadType & 0x7F;
    p[1] = static_cast<uint8_t>((p[1] & 0x80) | (red->ucRedPt & 0x7F));
    *length += 1;
}

}  // namespace

// Copies the parsed fields only; the packet bytes must be put into aucData separately. Pointers
// into the source packet are turned into the same offsets within aucData, so a payload at offset
// 20 of the packet becomes aucData + 20 and survives reuse of the caller's buffer.
void ZNA_ZIDIRI_RTP_INFO_CONVERT_TO_RTPPACKET_INFO(ZNA_ZIDIRI_PKT_STRU* entry, const ZNA_ZIDIRI_RTP_INFO_STRU* info)
{
    entry->ulPacketLen = info->ulPacketLen;
    entry->pucPayload = entry->aucData + (info->pucPayload - info->pucPacket);
    entry->ulPayloadLen = info->ulPayloadLen;
    entry->ucVersion = info->ucVersion;
    entry->ucPadding = info->ucPadding;
    entry->ucExtension = info->ucExtension;
    entry->ucCsrcCount = info->ucCsrcCount;
    entry->ucMarker = info->ucMarker;
    entry->ucPayloadType = info->ucPayloadType;
    entry->usSeq = info->usSeq;
    entry->ulTimestamp = info->ulTimestamp;
    entry->ulArrivalTime = info->ulRecvTime;
    entry->ulSSRC = info->ulSSRC;
    memcpy(entry->aucCSRC, info->aulCSRC, sizeof(entry->aucCSRC));
    entry->usExtProfile = info->usExtProfile;
    entry->usExtLen = info->usExtLen;
    entry->pucExtData = info->pucExtData != nullptr ? entry->aucData + (info->pucExtData - info->pucPacket) : nullptr;
    memset(entry->aucInfo, 0, sizeof(entry->aucInfo));
    entry->stExtInfo = info->stExtInfo;
    // The SEI pieces point into the packet handed in, which is reused; the copy keeps no pointer to it.
    entry->stExtInfo.pucSei1 = nullptr;
    entry->stExtInfo.pucSei2 = nullptr;
}

uint32_t ZNA_RED_Init(ZNA_ZIDIRI_RED_STRU* red, ZNA_ZIDIRI_CLOCK_FUNC clock)
{
    if (red == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    red->ucRedPt = 127;
    // With depth 0 and plain mode, packing returns packets unchanged until a depth or the
    // always-framed mode is set.
    red->iRedDepth = 0;
    red->iMaxRedDepth = 0;
    red->eRedMode = ZNA_ZIDIRI_RED_MODE_PLAIN;
    if (ZNA_ZidIRI_PacketPool_Init(&red->pHistory, ZIDIRI_RED_HISTORY, &red->stHistoryPool, red->astHistory) != 0) {
        return ZIDIRI_ERR_APP;
    }
    return ZNA_ZidIRI_DA_Init(&red->stDA, clock);
}

uint32_t ZNA_RED_SetREDPt(ZNA_ZIDIRI_RED_STRU* red, uint8_t pt)
{
    if (red == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    // Stored as given; packing and parsing both mask it to seven bits when they use it.
    red->ucRedPt = pt;
    return ZIDIRI_OK;
}

uint32_t ZNA_RED_GetREDPt(ZNA_ZIDIRI_RED_STRU* red, uint8_t* pt)
{
    if (red == nullptr || pt == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    *pt = red->ucRedPt;
    return ZIDIRI_OK;
}

uint32_t ZNA_RED_SetREDMode(ZNA_ZIDIRI_RED_STRU* red, int32_t mode)
{
    if (red == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    // The value is not checked. Packing compares it only with ZNA_ZIDIRI_RED_MODE_ALWAYS, so any
    // other value acts as plain mode.
    red->eRedMode = mode;
    return ZIDIRI_OK;
}

uint32_t ZNA_RED_SetREDParams(ZNA_ZIDIRI_RED_STRU* red, int32_t depth)
{
    if (red == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    // No more copies than the history holds.
    if (depth < 0) {
        depth = 0;
    } else if (depth > ZIDIRI_RED_HISTORY) {
        depth = ZIDIRI_RED_HISTORY;
    }
    red->iRedDepth = depth;
    // iMaxRedDepth is a high-water mark of the clamped depths: setting 3 and then 1 leaves it at
    // 3.
    if (depth > red->iMaxRedDepth) {
        red->iMaxRedDepth = depth;
    }
    return ZIDIRI_OK;
}

uint32_t ZNA_RED_GetREDParams(ZNA_ZIDIRI_RED_STRU* red, int32_t* maxDepth, int32_t* depth)
{
    if (red == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (maxDepth != nullptr) {
        *maxDepth = red->iMaxRedDepth;
    }
    if (depth != nullptr) {
        *depth = red->iRedDepth;
    }
    return ZIDIRI_OK;
}

uint32_t ZNA_RED_GetRecvREDParams(ZNA_ZIDIRI_DA_STRU* da, int32_t* depth)
{
    if (da == nullptr || depth == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    *depth = static_cast<int32_t>(da->ulLastRedNum);
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_RED_SetPacketDelay(ZNA_ZIDIRI_RED_STRU* red, uint32_t ms)
{
    return red == nullptr ? ZIDIRI_ERR_NULL : ZNA_ZidIRI_DA_SetPacketDelay(&red->stDA, ms);
}

uint32_t ZNA_ZidIRI_RED_GetPkt(ZNA_ZIDIRI_RED_STRU* red, uint8_t* out, uint32_t* length, uint32_t* got)
{
    return red == nullptr ? ZIDIRI_ERR_NULL : ZNA_ZidIRI_DA_GetPkt(&red->stDA, out, length, got);
}

uint32_t ZNA_RED_InitDAPool(ZNA_ZIDIRI_RED_STRU* red)
{
    return red == nullptr ? ZIDIRI_ERR_NULL : ZNA_ZidIRI_DA_InitPool(&red->stDA);
}

// Returns how many of the newest payloads, at most wanted, fit into ZIDIRI_RED_BUDGET along with a
// packet of length bytes. It tries the largest number first and charges each block its payload
// plus 8 bytes. For a 200-byte packet and two 60-byte payloads, two blocks need 200 + 1 + 8 + 128
// = 337 and one needs 269, so a budget between these gives 1. An empty history or wanted 0 gives
// 0.
uint32_t GetMaxRedNum(ZNA_ZIDIRI_PKTPOOL_STRU* history, uint32_t count, uint32_t length, uint32_t wanted)
{
    if (history == nullptr) {
        return 0;
    }
    ZNA_ZIDIRI_PKT_STRU* e[ZIDIRI_RED_HISTORY];
    const uint32_t n = HistoryEntries(history, e);
    if (count > n) {
        count = n;
    }
    if (wanted > count) {
        wanted = count;
    }
    for (uint32_t r = wanted; r >= 1; --r) {
        uint32_t s = 0;
        for (uint32_t j = 0; j < r; ++j) {
            s += e[count - 1 - j]->ulPayloadLen + 4;
        }
        if (length + 1 + 4 * r + s <= ZIDIRI_RED_BUDGET) {
            return r;
        }
    }
    return 0;
}

uint32_t ZNA_ZidIRI_RED_RedundancyPack(ZNA_ZIDIRI_CTX_STRU* ctx, ZNA_ZIDIRI_RED_STRU* red,
                                       ZNA_ZIDIRI_RTP_INFO_STRU* info, uint32_t* length)
{
    (void)ctx;
    if (red == nullptr || info == nullptr || length == nullptr || info->pucPacket == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    const int32_t depth = red->iRedDepth;
    const bool framed = red->eRedMode == ZNA_ZIDIRI_RED_MODE_ALWAYS;
    if (depth == 0 && !framed) {
        return ZIDIRI_OK;
    }
    int32_t n = 0;
    ZNA_ZidIRI_PacketPool_GetNum(red->pHistory, &n);
    const uint32_t plainLen = *length;
    // Redundancy starts only once the history is full, even if the depth is smaller. The plain
    // packet is stored first because PrimaryOnly rewrites it in place, and the history must hold
    // plain payloads.
    if (n < ZIDIRI_RED_HISTORY || depth == 0) {
        StoreInHistory(red, info, plainLen);
        if (framed) {
            PrimaryOnly(red, info, length);
        }
        return ZIDIRI_OK;
    }

    uint8_t* p = info->pucPacket;
    const uint32_t hl = static_cast<uint32_t>(info->pucPayload - p);
    const uint32_t k = GetMaxRedNum(red->pHistory, static_cast<uint32_t>(n), plainLen, static_cast<uint32_t>(depth));
    // Not an error: the packet still goes out in RED form, with the primary as its only block.
    if (k == 0) {
        ZIDIRI_LOG(2, "iRedDepth %u len %u", depth, plainLen);
    }
    ZNA_ZIDIRI_PKT_STRU* e[ZIDIRI_RED_HISTORY];
    const uint32_t count = HistoryEntries(red->pHistory, e);
    // Blocks are always the newest packets, each exactly one sequence number
    // before the next: the receiver numbers block i as primary - m + i.
    ZNA_ZIDIRI_PKT_STRU* chosen[ZIDIRI_RED_HISTORY];
    ZNA_ZIDIRI_PKT_STRU* tooOld[ZIDIRI_RED_HISTORY];
    uint32_t m = 0;
    uint32_t nOld = 0;
    uint32_t blockBytes = 0;
    for (uint32_t j = 0; j < k && j < count; ++j) {
        ZNA_ZIDIRI_PKT_STRU* b = e[count - 1 - j];
        // Unsigned subtraction gives the right distance across a timestamp wrap. A block stamped
        // later than the primary yields a huge offset and counts as too old.
        const uint32_t offset = info->ulTimestamp - b->ulTimestamp;
        if (offset >= ZIDIRI_RED_MAX_OFFSET) {
            // Blocks are visited newest first, so the rest of the candidates are checked here too
            // and noted for removal. They are dropped only after packing, as e is still in use.
            for (uint32_t r = j; r < k && r < count; ++r) {
                if (info->ulTimestamp - e[count - 1 - r]->ulTimestamp >= ZIDIRI_RED_MAX_OFFSET) {
                    tooOld[nOld++] = e[count - 1 - r];
                }
            }
            break;
        }
        // The cast makes the sequence check wrap, so primary 0 expects 65535 as its newest block.
        // The size sum counts all block headers including the new one: header 12, one block of 40
        // chosen, another of 40 and a primary of 100 give 12 + 8 + 1 + 40 + 40 + 100 = 201.
        if (b->usSeq != static_cast<uint16_t>(info->usSeq - (j + 1)) || b->ulPayloadLen >= ZIDIRI_RED_MAX_BLOCK ||
            hl + 4 * (m + 1) + 1 + blockBytes + b->ulPayloadLen + info->ulPayloadLen > ZIDIRI_PACKET_MAX) {
            break;
        }
        chosen[m++] = b;
        blockBytes += b->ulPayloadLen;
    }

    // The packet is built in aucWork because the plain original is still needed, both as the
    // source of the primary payload and for the history copy.
    uint8_t* w = red->aucWork;
    memcpy(w, p, hl);
    w[1] = static_cast<uint8_t>((p[1] & 0x80) | (red->ucRedPt & 0x7F));
    uint32_t at = hl;
    ZNA_ZIDIRI_EXT_INFO blockExt[ZIDIRI_RED_HISTORY];
    for (uint32_t i = 0; i < m; ++i) {
        // chosen runs newest first, so it is read backwards to write the blocks oldest first;
        // headers, payloads and blockExt must all use this order.
        const ZNA_ZIDIRI_PKT_STRU* b = chosen[m - 1 - i];
        const uint32_t offset = info->ulTimestamp - b->ulTimestamp;
        // Top bit set means another header follows, then 7 bits payload type, 14 bits timestamp
        // offset and 10 bits length. Payload type 96, offset 960 and length 40 give 0xE00F0028.
        // The limits checked when choosing must keep offset and length within their fields, or an
        // offset would spill into the payload type.
        ZidPut32(w + at, 0x80000000u | (static_cast<uint32_t>(b->ucPayloadType & 0x7F) << 24) | (offset << 10) |
                             (b->ulPayloadLen & 0x3FF));
        at += 4;
        // Copied by value, since storing the current packet below may reuse the very entry this
        // block came from.
        blockExt[i] = b->stExtInfo;
    }
    // The primary's header is one byte with the top bit clear, which ends the header list; its
    // length is whatever remains.
    w[at++] = info->ucPayloadType & 0x7F;
    for (uint32_t i = 0; i < m; ++i) {
        const ZNA_ZIDIRI_PKT_STRU* b = chosen[m - 1 - i];
        memcpy(w + at, b->pucPayload, b->ulPayloadLen);
        at += b->ulPayloadLen;
    }
    memcpy(w + at, info->pucPayload, info->ulPayloadLen);
    at += info->ulPayloadLen;

    // Dropping entries can leave the history short. With three dropped and one stored it is two
    // below full, so the next two packets carry no redundancy while it refills.
    for (uint32_t i = 0; i < nOld; ++i) {
        DropFromHistory(red->pHistory, tooOld[i]);
    }
    StoreInHistory(red, info, plainLen);
    memcpy(p, w, at);
    *length = at;
    // Comes after the new packet and length are in place, since the rebuilt extension shifts
    // everything behind it. If it returns an error, p and length are untouched and the packet
    // keeps its original extension.
    if (info->ucExtension != 0) {
        ZNA_ZidIRI_RTPExtHeaderPack(p, length, info, blockExt, m);
    }
    if (m != static_cast<uint32_t>(depth)) {
        ZIDIRI_LOG(2, "Pack.ulLen %u iRedDepth %u iRedDepthBefore %u", *length, m, depth);
    }
    return ZIDIRI_OK;
}

// Replaces the RTP extension's contents with elements of one id byte, one length byte and the
// data. Per-block values stand oldest first with the primary last, the order
// ZNA_Zidiri_ExtensionHeaderParse indexes. Old elements other than id 1 are not carried over; the
// profile field stays. With n = 2, ids 16, 17 and 19 take 5 + 10 + 4 = 19 bytes, and id 15 adds 26
// for 45, padded to 48 or 12 words.
uint32_t ZNA_ZidIRI_RTPExtHeaderPack(uint8_t* p, uint32_t* length, const ZNA_ZIDIRI_RTP_INFO_STRU* info,
                                     const ZNA_ZIDIRI_EXT_INFO* blocks, uint32_t n)
{
    if (p == nullptr || length == nullptr || info == nullptr || (blocks == nullptr && n != 0)) {
        return ZIDIRI_ERR_NULL;
    }
    // Fixed header plus four bytes per CSRC; the extension's profile and length words start here.
    const uint32_t x = 12u + 4u * (p[0] & 0x0F);
    if ((p[0] & 0x10) == 0 || x + 4 > *length) {
        return ZIDIRI_ERR_RTP;
    }
    const uint32_t oldBytes = 4u * ZidGet16(p + x + 2);
    if (x + 4 + oldBytes > *length) {
        return ZIDIRI_ERR_RTP;
    }
    const ZNA_ZIDIRI_EXT_INFO& pri = info->stExtInfo;
    uint8_t area[ZIDIRI_RED_EXT_MAX];
    uint32_t a = 0;
    area[a++] = 16;
    area[a++] = static_cast<uint8_t>(n + 1);
    for (uint32_t i = 0; i < n; ++i) {
        area[a++] = blocks[i].ucExt16;
    }
    area[a++] = pri.ucExt16;
    area[a++] = 17;
    area[a++] = 8;
    for (int s = 56; s >= 0; s -= 8) {
        area[a++] = static_cast<uint8_t>(pri.ullExt17 >> s);
    }
    area[a++] = 19;
    area[a++] = 2;
    ZidPut16(area + a, info->usSeq);
    a += 2;
    if (pri.ucExt20 == 1 || pri.ucExt20 == 2) {
        area[a++] = 20;
        area[a++] = 1;
        area[a++] = pri.ucExt20;
    }
    if (ZNA_RtpIsStreamSync() != 0) {
        area[a++] = 15;
        // The length must fit one byte, so n may be at most 30 here (8 * 31 = 248).
        area[a++] = static_cast<uint8_t>(8 * (n + 1));
        for (uint32_t i = 0; i <= n; ++i) {
            const uint64_t v = i < n ? blocks[i].ullExt15 : pri.ullExt15;
            for (int s = 56; s >= 0; s -= 8) {
                area[a++] = static_cast<uint8_t>(v >> s);
            }
        }
    }
    // The primary's SEI pieces, as its own extension carries them.
    const uint8_t* old = p + x + 4;
    for (uint32_t i = 0; i + 1 < oldBytes;) {
        // A zero id is a single padding byte with no length after it.
        if (old[i] == 0) {
            i++;
            continue;
        }
        const uint32_t len = old[i + 1];
        if (i + 2 + len > oldBytes) {
            break;
        }
        if (old[i] == 1) {
            // Three bytes stay reserved for the zero padding below, which may need that many to
            // reach a whole word.
            if (a + 2 + len > sizeof(area) - 3) {
                ZIDIRI_LOG(1, "ulPacketLength %u uiMainPayloadLen %u uiRedHdrOffset %u", *length, len, a);
                break;
            }
            memcpy(area + a, old + i, 2 + len);
            a += 2 + len;
        }
        i += 2 + len;
    }
    while (a % 4 != 0) {
        area[a++] = 0;
    }
    const uint32_t rest = *length - (x + 4 + oldBytes);
    if (x + 4 + a + rest > ZIDIRI_PACKET_MAX) {
        ZIDIRI_LOG(1, "tmpOffset %u cpyLen %u", x + 4 + a, rest);
        return ZIDIRI_ERR_RANGE;
    }
    // The tail moves before the new area is written, as a longer extension would otherwise
    // overwrite the RED headers and payloads behind it. All checks are done by now, so a failed
    // call changes nothing.
    memmove(p + x + 4 + a, p + x + 4 + oldBytes, rest);
    ZidPut16(p + x + 2, static_cast<uint16_t>(a / 4));
    memcpy(p + x + 4, area, a);
    *length = x + 4 + a + rest;
    return ZIDIRI_OK;
}

// Makes a rebuilt packet's extension speak for block index by moving that block's value to the
// front of elements 15 and 16. Element lengths do not change, so the packet keeps its size and the
// other values stay behind the first. rebuilt must start with the same header bytes as info's
// packet, because the extension is found at the same offset.
void ZNA_Zidiri_ExtensionHeaderParse(uint8_t* rebuilt, uint32_t length, const ZNA_ZIDIRI_RTP_INFO_STRU* info,
                                     uint32_t index)
{
    if (rebuilt == nullptr || info == nullptr || info->ucExtension == 0 || info->usExtProfile != 0x1000 ||
        info->usExtLen == 0 || info->pucExtData == nullptr) {
        return;
    }
    const uint32_t start = static_cast<uint32_t>(info->pucExtData - info->pucPacket);
    uint32_t size = 4u * info->usExtLen;
    if (start >= length) {
        return;
    }
    if (start + size > length) {
        size = length - start;
    }
    uint8_t* area = rebuilt + start;
    for (uint32_t i = 0; i + 1 < size;) {
        if (area[i] == 0) {
            i++;
            continue;
        }
        const uint32_t len = area[i + 1];
        if (i + 2 + len > size) {
            return;  // runs past the extension: nothing more to take
        }
        uint8_t* v = area + i + 2;
        if (area[i] == 15) {
            // Block index needs bytes index * 8 to index * 8 + 7: index 2 needs a length of at
            // least 24. A shorter element is logged and left alone; index 0 is already in front.
            if (len < index * 8 + 8) {
                ZIDIRI_LOG(1, "ucIndex %u not match ucExtLen %u", index, len);
            } else if (index != 0) {
                memmove(v, v + index * 8, 8);
            }
        } else if (area[i] == 16 && index < len) {
            v[0] = v[index];
        }
        i += 2 + len;
    }
}

uint32_t ZNA_ZidIRI_RED_RFC2198Parse(ZNA_ZIDIRI_RED_STRU* red, ZNA_ZIDIRI_RTP_INFO_STRU* info, uint32_t length,
                                     uint32_t arrival)
{
    if (red == nullptr || info == nullptr || info->pucPacket == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    // A packet that is not RED goes on unchanged, with redundancy distance 0 like a primary.
    if (info->ucPayloadType != (red->ucRedPt & 0x7F)) {
        ZNA_ZidIRI_DA_PutPkt(&red->stDA, info->pucPacket, length, 0, arrival);
        return ZIDIRI_OK;
    }
    const uint8_t* pl = info->pucPayload;
    const uint32_t plen = info->ulPayloadLen;
    uint32_t off = 0;
    uint32_t m = 0;
    uint32_t sum = 0;
    // First pass: counts the block headers and adds up their lengths, so the whole layout is
    // checked before any block is handed on.
    while (off < plen && (pl[off] & 0x80) != 0) {
        if (off + 4 > plen) {
            ZIDIRI_LOG(2, " uiREDPayloadLen %u uiPayloadOffSet %u", plen, off);
            return ZIDIRI_ERR_RTP;
        }
        sum += ZidGet32(pl + off) & 0x3FF;
        m++;
        off += 4;
    }
    // The primary must have at least one byte left after headers and blocks. This also rejects an
    // empty payload, so reading pl[off] below stays in range.
    if (plen <= 4 * m + 1 + sum) {
        ZIDIRI_LOG(2, " uiREDPayloadLen %u uiPayloadOffSet %u", plen, 4 * m + 1 + sum);
        return ZIDIRI_ERR_RTP;
    }
    const uint32_t hl = static_cast<uint32_t>(pl - info->pucPacket);
    const uint8_t primaryPt = pl[off] & 0x7F;
    uint32_t data = off + 1;
    uint8_t* r = red->aucRebuilt;
    // Blocks 0 to m - 1 are redundant and block m is the primary. For sequence 100 with m = 2 the
    // packets get 98, 99 and 100, with distances 2, 1 and 0 passed on. This numbering holds only
    // if the sender packs consecutive packets.
    for (uint32_t i = 0; i <= m; ++i) {
        uint8_t pt = primaryPt;
        uint32_t tsOffset = 0;
        // On the last pass data has moved past all redundant blocks, so this is the primary's
        // length.
        uint32_t blen = plen - data;
        if (i < m) {
            const uint32_t h = ZidGet32(pl + 4 * i);
            pt = static_cast<uint8_t>((h >> 24) & 0x7F);
            tsOffset = (h >> 10) & 0x3FFF;
            blen = h & 0x3FF;
        }
        // Each block gets the whole received RTP header, CSRCs and extension included, and then
        // its own payload type, sequence number and timestamp; the marker bit is the received
        // packet's.
        memcpy(r, info->pucPacket, hl);
        r[1] = static_cast<uint8_t>((r[1] & 0x80) | pt);
        ZidPut16(r + 2, static_cast<uint16_t>(info->usSeq - m + i));
        ZidPut32(r + 4, info->ulTimestamp - tsOffset);
        memcpy(r + hl, pl + data, blen);
        data += blen;
        ZNA_Zidiri_ExtensionHeaderParse(r, hl + blen, info, i);
        ZNA_ZidIRI_DA_PutPkt(&red->stDA, r, hl + blen, m - i, arrival);
    }
    ZNA_ZidIRI_DA_SetRedPktNum(&red->stDA, m, 0);
    return ZIDIRI_OK;
}
