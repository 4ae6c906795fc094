/*
 * Tracks which frames have arrived, indexed by POC and by timestamp, and decides whether the
 * pictures a new frame refers to are among them. The codec subclass extracts the POCs through
 * AnalysisPoc. The FrameRefAnalysis overload with a result checks only that references are present
 * and may refuse frames until a key picture, while RefedFrameExist also passes completeness along
 * the chain and stores errors by timestamp. RefedFrameComplete does a similar job from timestamps
 * alone, without parsing. Accepted frames enter the shared history, which ClearInvalidFrameInfo
 * trims by age. The memory and log callbacks handed to the parsers stand at the end.
 */
#include "frame_ref_base_impl.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "StreamCarrierCommon.h"
#include "TransportLog.h"
#include "avc_frame_ref.h"
#include "hevc_frame_ref.h"

// When the level is off, the stream expression is the branch not taken, so nothing after
// FA_LOG(...) << is evaluated. The & binds looser than << but tighter than ?:, so the whole chain
// is built before it is turned into void.
#define FA_LOG(level)                                          \
    !TransportLogOn(level) ? static_cast<void>(0)              \
                           : TransportLogVoidify() &           \
                                 TrasnsportStream(level, TransportFileName(__FILE__), __LINE__, __FUNCTION__)

namespace {
// Timestamps that survive a trim; also the size above which the error and missing-reference maps
// are emptied whole.
constexpr size_t kHistory = 1000;
// Also the shortest interval between two log lines of the same refusal cause or the same parser
// call site.
constexpr int64_t kClearPeriodMs = 1000;
}  // namespace

// Encryption is tested before the codec, so an encrypted stream gets the stub tracker whatever its
// codec. Any other codec value yields null, which the caller must check for.
std::unique_ptr<FrameRefBase> FrameRefBase::Create(bool encrypted, FrameAnalysisCodecType codec)
{
    if (encrypted) {
        return std::make_unique<EncryptFrameRef>();
    }
    if (codec == FRAME_ANALYSIS_CODEC_H265) {
        return std::make_unique<HevcFrameRef>();
    }
    if (codec == FRAME_ANALYSIS_CODEC_H264) {
        return std::make_unique<AvcFrameRef>();
    }
    return nullptr;
}

FrameRefBase::~FrameRefBase()
{
    Reset();
    // Reset leaves this list alone, so it is emptied separately.
    m_frameTsList.clear();
}

// Keeps the smallest positive POC distance seen so far, with 0 meaning none yet: distances 4, 2, 8
// leave 2. A reference at or after the picture in output order gives a distance of zero or less
// and is ignored.
void FrameRefBase::UpdatePocDiff(int poc, int refPoc)
{
    int diff = poc - refPoc;
    if (diff > 0 && (m_pocDiff == 0 || diff < m_pocDiff)) {
        m_pocDiff = diff;
    }
}

void FrameRefBase::Record(const RefFrameInfo& info, int32_t poc, int32_t refPoc, uint32_t refTs, uint8_t refComplete)
{
    // Record and reference count share one block from m_nodes, which returns to the pool when the
    // last index entry lets go.
    auto st = std::allocate_shared<PocState>(std::pmr::polymorphic_allocator<PocState>(&m_nodes));
    st->ts = info.timeStamp;
    st->refTs = refTs;
    st->complete = info.complete;
    st->poc = poc;
    st->refPoc = refPoc;
    st->refComplete = refComplete;
    // emplace keeps an entry that already exists, so for a repeated POC or timestamp the older
    // record stays in that index. The timestamp list below still grows by one each time.
    m_pocMap.emplace(poc, st);
    m_tsMap.emplace(info.timeStamp, st);
    m_frameTsList.push_back(info.timeStamp);
}

// The scan keeps the order of first appearance. Once kMaxRefPocs different values are held,
// further ones are dropped, which keeps the write inside the array.
void FrameRefBase::AddRefPoc(int32_t poc)
{
    for (uint32_t i = 0; i < m_refPocNum; ++i) {
        if (m_refPocs[i] == poc) {
            return;
        }
    }
    if (m_refPocNum < kMaxRefPocs) {
        m_refPocs[m_refPocNum++] = poc;
    }
}

// One code is kept per timestamp and the latest wins; ErrorOf reads it back.
void FrameRefBase::StoreError(uint32_t ts, uint32_t code)
{
    auto it = m_errorMap.find(ts);
    if (it == m_errorMap.end() || it->second != code) {
        m_errorMap[ts] = code;
    }
}

FrameRefusal FrameRefBase::RefusalOf(int32_t) const
{
    return FRAME_REFUSAL_UNSUPPORTED;
}

bool FrameRefBase::RefusalLogDue(FrameRefusal cause)
{
    const int64_t now = GetTickCount();
    // The mask keeps the index inside the four-entry arrays; causes 0 to 3 each get their own
    // slot.
    const uint32_t k = static_cast<uint32_t>(cause) & 3u;
    // The flag tells a cause that was never logged from one logged at tick 0.
    if (m_refusalLogged[k] && now - m_refusalLogMs[k] < kClearPeriodMs) {
        return false;
    }
    m_refusalLogged[k] = true;
    m_refusalLogMs[k] = now;
    return true;
}

// Notes the cause and, if the codec says it lasts, holds it until a key picture. A hold already in
// place is not overwritten, so the first cause survives. The constant -1 lets callers return this
// call directly.
int32_t FrameRefBase::Refuse(FrameRefusal cause)
{
    m_lastRefusal = cause;
    if (RefusalHoldsUntilKey(cause) && m_refusedUntilKey == FRAME_REFUSAL_NONE) {
        m_refusedUntilKey = cause;
    }
    return -1;
}

// Resets the per-frame fields, parses, then checks that every listed reference is in the history.
// A refused frame leaves result unwritten and is not recorded, so later frames that name it are
// refused as well.
int32_t FrameRefBase::FrameRefAnalysis(const RefFrameInfo& info, FrameAnalysisResult& result)
{
    ClearInvalidFrameInfo();
    int poc = -1;
    int refPoc = -1;
    // -1 stands for unknown and is treated below like a picture with references; only a reported 0
    // skips the lookup.
    m_lastRefCount = -1;
    m_refPocNum = 0;
    m_keyPicture = false;
    m_lastRefusal = FRAME_REFUSAL_NONE;
    int32_t err = AnalysisPoc(info, poc, refPoc);
    m_lastPocError = err;
    if (err != 0) {
        // Up to the next key picture the first cause stands for what follows from it.
        const FrameRefusal cause =
            m_refusedUntilKey != FRAME_REFUSAL_NONE && !m_keyPicture ? m_refusedUntilKey : RefusalOf(err);
        if (RefusalLogDue(cause)) {
            char text[128] = {0};
            // The dump needs 16 readable bytes. It is taken after AnalysisPoc, so for H.264 it may
            // show bytes the parser has already rewritten.
            if (info.length >= 16 && info.data != nullptr) {
                const uint8_t* b = info.data;
                std::snprintf(text, sizeof text,
                              " buf 0-15: %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x "
                              "%02x %02x",
                              b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                              b[14], b[15]);
            }
            FA_LOG(TRANS_LOG_ERROR) << "analysis poc failed. ret:" << err << text;
        }
        return Refuse(cause);
    }
    // The frame parsed correctly, but an earlier refusal is still held. Only a key picture lifts
    // it; other frames are refused with the original cause.
    if (m_refusedUntilKey != FRAME_REFUSAL_NONE) {
        if (!m_keyPicture) {
            // The picture buffer has not started over since the chain broke:
            // whatever this frame names, it may stand on a picture never sent.
            m_refPocNum = 0;
            return Refuse(m_refusedUntilKey);
        }
        m_refusedUntilKey = FRAME_REFUSAL_NONE;
    }
    // A frame that needs no reference reports its own timestamp as the reference timestamp.
    uint32_t refTs = info.timeStamp;
    // POC 0 restarts the numbering, so the old history goes first; otherwise later frames could
    // match POCs from before the restart.
    if (poc == 0) {
        ClearAnalysisFrameInfo();
        m_refPocNum = 0;
    } else if (m_lastRefCount != 0) {
        // A picture without references (an intra picture that is not IDR) stands on its own.
        auto it = m_pocMap.find(refPoc);
        if (it == m_pocMap.end()) {
            if (RefusalLogDue(FRAME_REFUSAL_BROKEN_CHAIN)) {
                FA_LOG(TRANS_LOG_ERROR) << "refpoc not found.";
            }
            m_refPocNum = 0;
            return Refuse(FRAME_REFUSAL_BROKEN_CHAIN);
        }
        // The timestamp comes from the history, not from the caller: if refPoc 4 was recorded with
        // timestamp 9000, refFrameTs becomes 9000.
        refTs = it->second->ts;
        // A B picture needs its other references as much as the first one.
        for (uint32_t i = 0; i < m_refPocNum; ++i) {
            if (m_pocMap.find(m_refPocs[i]) == m_pocMap.end()) {
                if (RefusalLogDue(FRAME_REFUSAL_BROKEN_CHAIN)) {
                    FA_LOG(TRANS_LOG_ERROR) << "refpoc not found. poc:" << m_refPocs[i];
                }
                m_refPocNum = 0;
                return Refuse(FRAME_REFUSAL_BROKEN_CHAIN);
            }
        }
    } else {
        m_refPocNum = 0;
    }
    // This path asks only whether references are present, so the record names itself as its
    // reference and takes its own completeness.
    Record(info, poc, poc, 0, info.complete);
    result.poc = poc;
    result.refPoc = refPoc;
    result.refFrameTs = refTs;
    return 0;
}

bool FrameRefBase::RefedFrameExist(const RefFrameInfo& info)
{
    ClearInvalidFrameInfo();
    return info.isKeyFrame ? RefedFrameExistForKey(info) : RefedFrameExistForNoneKey(info);
}

// The history and errors are dropped before parsing, so even a key frame that fails to parse cuts
// off everything before it; only its own error remains.
bool FrameRefBase::RefedFrameExistForKey(const RefFrameInfo& info)
{
    ClearAnalysisFrameInfo();
    m_errorMap.clear();
    int poc = -1;
    int refPoc = -1;
    int32_t err = AnalysisPoc(info, poc, refPoc);
    if (err != 0) {
        m_errorMap[info.timeStamp] = static_cast<uint32_t>(err);
        return false;
    }
    Record(info, poc, refPoc, info.refFrameTs, info.complete);
    return info.complete != 0;
}

bool FrameRefBase::RefedFrameExistForNoneKey(const RefFrameInfo& info)
{
    return FrameRefAnalysis(info);
}

// The checks run from parser error to invalid POC, reused POC, distance and missing reference, and
// the first to fail stores its code. A frame that passes them is recorded even when incomplete, so
// CheckFrameRefed can settle it later.
bool FrameRefBase::FrameRefAnalysis(const RefFrameInfo& info)
{
    int poc = -1;
    int refPoc = -1;
    int32_t err = AnalysisPoc(info, poc, refPoc);
    if (err != 0) {
        StoreError(info.timeStamp, static_cast<uint32_t>(err));
        return false;
    }
    if (poc < 0 || refPoc < 0) {
        StoreError(info.timeStamp, REF_ERR_INVALID_POC);
        return false;
    }
    auto held = m_pocMap.find(poc);
    // The same POC with the same timestamp is the same frame again and passes; with another
    // timestamp it is a clash.
    if (held != m_pocMap.end() && held->second->ts != info.timeStamp) {
        StoreError(info.timeStamp, REF_ERR_POC_REUSED);
        return false;
    }
    UpdatePocDiff(poc, refPoc);
    int gap = poc - refPoc;
    if (m_pocDiff != 0 && gap > 0) {
        // The soft limit is twice the usual distance, capped at 4, and allowFarRef lifts it; four
        // times the distance is the hard limit. With m_pocDiff 1, a gap of 3 passes only with
        // allowFarRef and a gap of 5 never does.
        int relaxed = 2 * m_pocDiff < 4 ? 2 * m_pocDiff : 4;
        if (gap > 4 * m_pocDiff || (gap > relaxed && info.allowFarRef == 0)) {
            StoreError(info.timeStamp, REF_ERR_REF_TOO_FAR);
            return false;
        }
    }
    auto ref = m_pocMap.find(refPoc);
    if (ref == m_pocMap.end()) {
        StoreError(info.timeStamp, REF_ERR_REF_NOT_FOUND);
        return false;
    }
    // Incompleteness is inherited: one damaged frame makes every frame that builds on it
    // incomplete, however whole those are themselves.
    uint8_t refComplete = (info.complete && ref->second->refComplete) ? 1 : 0;
    Record(info, poc, refPoc, info.refFrameTs, refComplete);
    return refComplete != 0;
}

// Answers for a frame already recorded, and settles one that was incomplete by looking again at
// its reference's present state. Key frames and unknown timestamps give 0.
int32_t FrameRefBase::CheckFrameRefed(const RefFrameInfo& info)
{
    if (info.isKeyFrame) {
        return 0;
    }
    auto it = m_tsMap.find(info.timeStamp);
    if (it == m_tsMap.end()) {
        return 0;
    }
    if (!info.complete) {
        return 2;
    }
    std::shared_ptr<PocState> rec = it->second;
    if (rec->refComplete) {
        return 1;
    }
    rec->complete = info.complete;
    auto ref = m_pocMap.find(rec->refPoc);
    if (ref == m_pocMap.end()) {
        StoreError(info.timeStamp, REF_ERR_REF_LOST);
        return 2;
    }
    rec->refComplete = ref->second->refComplete;
    // Record may have left another frame's entry under this POC; the assignment makes this record
    // the one later lookups find.
    m_pocMap[rec->poc] = rec;
    return rec->refComplete ? 1 : 2;
}

// Only frames that pass here enter m_tsStateMap, so finding refFrameTs there means the chain is
// whole back to a key frame. A key frame empties the map and starts a new chain.
bool FrameRefBase::RefedFrameComplete(const RefFrameInfo& info)
{
    if (!info.complete) {
        return false;
    }
    ClearInvalidFrameInfo();
    PocState st;
    st.ts = info.timeStamp;
    st.refTs = info.refFrameTs;
    st.complete = info.complete;
    st.poc = -1;
    st.refPoc = -1;
    st.refComplete = info.complete;
    if (info.isKeyFrame) {
        m_tsStateMap.clear();
        m_missingRefMap.clear();
    } else if (m_tsStateMap.find(info.refFrameTs) == m_tsStateMap.end()) {
        // Kept so that MissingRef can name the timestamp this frame was waiting for.
        m_missingRefMap[info.timeStamp] = info.refFrameTs;
        return false;
    }
    m_tsStateMap[info.timeStamp] = st;
    m_frameTsList.push_back(info.timeStamp);
    return true;
}

// Writes *ref only when it returns true.
bool FrameRefBase::MissingRef(uint32_t ts, uint32_t* ref) const
{
    auto it = m_missingRefMap.find(ts);
    if (it == m_missingRefMap.end()) {
        return false;
    }
    *ref = it->second;
    return true;
}

void FrameRefBase::Log4AnalysisError(const RefFrameInfo& info, int code, int, int)
{
    m_errorMap[info.timeStamp] = static_cast<uint32_t>(code);
}

// Trims at most once per period, so the history can exceed kHistory in between. The first call
// only starts the clock. With 1200 timestamps listed, the oldest 200 go.
void FrameRefBase::ClearInvalidFrameInfo()
{
    int64_t now = GetTickCount();
    if (m_lastClearMs == 0) {
        m_lastClearMs = now;
        return;
    }
    if (now - m_lastClearMs < kClearPeriodMs) {
        return;
    }
    m_lastClearMs = now;
    if (m_frameTsList.size() > kHistory) {
        size_t drop = m_frameTsList.size() - kHistory;
        for (size_t i = 0; i < drop; ++i) {
            uint32_t ts = m_frameTsList.front();
            m_tsStateMap.erase(ts);
            // The timestamp may already be gone from this index, since a key frame or POC 0 clears
            // the maps but not the list.
            auto it = m_tsMap.find(ts);
            if (it != m_tsMap.end()) {
                auto p = m_pocMap.find(it->second->poc);
                // The POC may by now belong to a newer frame; only an entry pointing to this same
                // record is removed.
                if (p != m_pocMap.end() && p->second == it->second) {
                    m_pocMap.erase(p);
                }
                m_tsMap.erase(it);
            }
            m_frameTsList.pop_front();
        }
    }
    // These two maps carry no age order, so they are emptied whole instead of trimmed.
    if (m_errorMap.size() > kHistory) {
        m_errorMap.clear();
    }
    if (m_missingRefMap.size() > kHistory) {
        m_missingRefMap.clear();
    }
}

void FrameRefBase::ClearAnalysisFrameInfo()
{
    m_tsMap.clear();
    m_pocMap.clear();
}

void FrameRefBase::Reset()
{
    ClearAnalysisFrameInfo();
    m_tsStateMap.clear();
    m_errorMap.clear();
    m_missingRefMap.clear();
}

// Looks only at the very beginning of data and returns the length of the start code there: 00 00
// 01 gives 3, 00 00 00 01 gives 4, anything else -1.
int32_t FrameRefBase::FindNalStartOffset(const uint8_t* data, uint32_t len)
{
    if (data == nullptr || len < 3 || data[0] != 0 || data[1] != 0) {
        return -1;
    }
    if (data[2] == 1) {
        return 3;
    }
    if (len >= 4 && data[2] == 0 && data[3] == 1) {
        return 4;
    }
    return -1;
}

std::vector<uint32_t> FrameRefBase::FindAllNalStartCodes(const uint8_t* data, uint32_t len)
{
    std::vector<uint32_t> out;
    FindAllNalStartCodes(data, len, out);
    return out;
}

// Collects the offset of each start code's first zero, not of the NAL byte after it: 00 00 00 01
// 65 gives the single entry 0. A code with no byte after it is not reported.
void FrameRefBase::FindAllNalStartCodes(const uint8_t* data, uint32_t len, std::vector<uint32_t>& out)
{
    out.clear();
    if (data == nullptr || len < 5) {
        return;
    }
    uint32_t i = 0;
    while (i + 4 < len) {
        // Only a zero byte can start a start code.
        const void* z = std::memchr(data + i, 0, len - 4 - i);
        if (z == nullptr) {
            break;
        }
        // The search window ends at len - 5, so the reads up to i + 3 stay inside the buffer.
        i = static_cast<uint32_t>(static_cast<const uint8_t*>(z) - data);
        if (data[i + 1] == 0) {
            if (data[i + 2] == 0 && data[i + 3] == 1) {
                out.push_back(i);
                i += 4;
                continue;
            }
            if (data[i + 2] == 1) {
                out.push_back(i);
                i += 3;
                continue;
            }
        }
        ++i;
    }
}

// ----------------------------------------------------------- parser callbacks

namespace {
// Relaxed order is enough because the counter guards no other data.
std::atomic<int64_t> g_codecBlocks{0};

void* CountedMalloc(uint32_t size)
{
    void* p = std::malloc(size);
    if (p != nullptr) {
        g_codecBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

// Null is not counted, matching CountedMalloc, which counts only successful allocations.
void CountedFree(void* p)
{
    if (p != nullptr) {
        g_codecBlocks.fetch_sub(1, std::memory_order_relaxed);
    }
    std::free(p);
}
}  // namespace

int64_t CodecLiveBlocks()
{
    return g_codecBlocks.load(std::memory_order_relaxed);
}

void* CodecMalloc(uint64_t, uint32_t size)
{
    return CountedMalloc(size);
}

void CodecFree(uint64_t, void* p)
{
    CountedFree(p);
}

namespace {
// A parser that refuses every frame of a broken chain would say so per frame:
// each of its messages (by call site) is written at most once a second. The
// call sites are few, so the table stays small.
std::mutex g_codecLogMu;
std::map<std::pair<const void*, int>, int64_t> g_codecLogMs;

// The key holds the address of the function name, not its text, so lookups compare no strings. The
// mutex covers the table because all parser instances share it.
bool CodecLogDue(const char* func, int line)
{
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::lock_guard<std::mutex> lock(g_codecLogMu);
    auto it = g_codecLogMs.find({func, line});
    if (it != g_codecLogMs.end() && now - it->second < kClearPeriodMs) {
        return false;
    }
    g_codecLogMs[{func, line}] = now;
    return true;
}

void CodecLogV(int level, const char* func, int line, const char* fmt, va_list ap)
{
    if (level != 1 && level != 2) {
        return;
    }
    // Checked before formatting, so a suppressed message costs only the table lookup.
    if (!CodecLogDue(func, line)) {
        return;
    }
    char msg[1024];
    // Longer messages are cut to 1023 characters; a null format is printed as an empty one.
    int n = std::vsnprintf(msg, sizeof msg, fmt != nullptr ? fmt : "", ap);
    if (n < 0) {
        FA_LOG(TRANS_LOG_ERROR) << "vsnprintf_s log buf fail";
        msg[0] = '\0';
    }
    TransportLogLevel out = level == 1 ? TRANS_LOG_ERROR : TRANS_LOG_WARN;
    FA_LOG(out) << "[" << line << ":" << (func != nullptr ? func : "nullptr") << "]" << msg;
}
}  // namespace

void CodecLog(uint64_t, int level, const char*, const char* func, int line, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    CodecLogV(level, func, line, fmt, ap);
    va_end(ap);
}

void* CodecMalloc(uint32_t, uint32_t size)
{
    return CountedMalloc(size);
}

void CodecFree(uint32_t, void* p)
{
    CountedFree(p);
}

void CodecLog(uint32_t, int level, const char*, const char* func, int line, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    CodecLogV(level, func, line, fmt, ap);
    va_end(ap);
}
