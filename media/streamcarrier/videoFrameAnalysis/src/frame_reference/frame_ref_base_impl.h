// Reference completeness tracker: the history of frames placed in the
// reference chain, by POC and by RTP timestamp.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <memory_resource>
#include <unordered_map>
#include <vector>

#include "FrameAnalysis.h"

struct RefFrameInfo {
    uint8_t* data = nullptr;  // Annex B bytes; the H.264 parser rewrites them in place
    uint32_t length = 0;
    uint32_t timeStamp = 0;
    uint32_t refFrameTs = 0;
    uint8_t complete = 0;
    uint8_t isKeyFrame = 0;
    uint32_t allowFarRef = 0;
    std::vector<uint32_t> nalOffsets;
};

struct PocState {
    uint32_t ts = 0;
    uint32_t refTs = 0;
    uint8_t complete = 0;
    int32_t poc = 0;
    int32_t refPoc = 0;
    uint8_t refComplete = 0;
};

enum : uint32_t {
    REF_ERR_INVALID_POC = 0xF0000001,
    REF_ERR_POC_REUSED = 0xF0000002,
    REF_ERR_REF_TOO_FAR = 0xF0000003,
    REF_ERR_REF_NOT_FOUND = 0xF0000004,
    REF_ERR_REF_LOST = 0xF0000005,
};

// Why the per-frame analysis refused a frame.
enum FrameRefusal : uint8_t {
    FRAME_REFUSAL_NONE = 0,
    FRAME_REFUSAL_BROKEN_CHAIN = 1,   // a picture it depends on was never sent
    FRAME_REFUSAL_UNSUPPORTED = 2,    // a stream the parsers do not follow
    FRAME_REFUSAL_TOO_MANY_REFS = 3,  // more current references than the parser holds
};

class FrameRefBase {
public:
    static std::unique_ptr<FrameRefBase> Create(bool encrypted, FrameAnalysisCodecType codec);
    FrameRefBase() = default;
    FrameRefBase(const FrameRefBase&) = delete;
    FrameRefBase& operator=(const FrameRefBase&) = delete;
    virtual ~FrameRefBase();

    virtual bool RefedFrameExist(const RefFrameInfo& info);
    virtual uint8_t AnalysisLayerId(const uint8_t* data, uint32_t len) = 0;
    virtual int32_t AnalysisPoc(const RefFrameInfo& info, int& poc, int& refPoc) = 0;
    virtual void UpdatePocDiff(int poc, int refPoc);

    // Per-frame analysis of the analyser: 0, or -1 with a log line.
    int32_t FrameRefAnalysis(const RefFrameInfo& info, FrameAnalysisResult& result);
    bool RefedFrameExistForKey(const RefFrameInfo& info);
    bool RefedFrameExistForNoneKey(const RefFrameInfo& info);
    bool FrameRefAnalysis(const RefFrameInfo& info);
    // 0 not applicable, 1 references complete, 2 incomplete.
    int32_t CheckFrameRefed(const RefFrameInfo& info);
    bool RefedFrameComplete(const RefFrameInfo& info);
    void Log4AnalysisError(const RefFrameInfo& info, int code, int, int);

    void ClearInvalidFrameInfo();
    void ClearAnalysisFrameInfo();
    void Reset();

    static int32_t FindNalStartOffset(const uint8_t* data, uint32_t len);
    static std::vector<uint32_t> FindAllNalStartCodes(const uint8_t* data, uint32_t len);
    // The same into a vector the caller keeps: cleared, never shrunk.
    static void FindAllNalStartCodes(const uint8_t* data, uint32_t len, std::vector<uint32_t>& out);

    // Read access for tests and diagnostics.
    int32_t PocDiff() const { return m_pocDiff; }
    size_t PocCount() const { return m_pocMap.size(); }
    size_t TsCount() const { return m_tsMap.size(); }
    size_t FrameListCount() const { return m_frameTsList.size(); }
    bool HoldsPoc(int32_t poc) const { return m_pocMap.count(poc) != 0; }
    uint32_t ErrorOf(uint32_t ts) const
    {
        auto it = m_errorMap.find(ts);
        return it == m_errorMap.end() ? 0 : it->second;
    }
    bool MissingRef(uint32_t ts, uint32_t* ref) const;

    // Every picture the last analysed frame references (both lists, each POC
    // once, list 0 first); valid after a successful per-frame analysis.
    static constexpr uint32_t kMaxRefPocs = 32;
    const int32_t* RefPocs(uint32_t& count) const
    {
        count = m_refPocNum;
        return m_refPocs;
    }
    // The parser's code of the last failed analysis (0 after a success).
    int32_t LastPocError() const { return m_lastPocError; }
    // Why the last per-frame analysis refused its frame (NONE after a success).
    FrameRefusal LastRefusal() const { return m_lastRefusal; }
    // The refusal every frame gets until the next key picture, NONE when the chain is whole.
    FrameRefusal RefusedUntilKey() const { return m_refusedUntilKey; }

protected:
    // What a parser's code means for the stream.
    virtual FrameRefusal RefusalOf(int32_t parserCode) const;
    // Whether a refusal for this cause holds for every frame up to the next key
    // picture. Where the parser cannot name every picture a later frame uses,
    // nothing after a refusal can be trusted until the picture buffer starts over.
    virtual bool RefusalHoldsUntilKey(FrameRefusal) const { return false; }
    // Rate-limits the tracker's refusal lines: one per cause and second.
    bool RefusalLogDue(FrameRefusal cause);
    int32_t Refuse(FrameRefusal cause);

    void Record(const RefFrameInfo& info, int32_t poc, int32_t refPoc, uint32_t refTs, uint8_t refComplete);
    void StoreError(uint32_t ts, uint32_t code);
    // Adds a referenced POC unless it is already listed.
    void AddRefPoc(int32_t poc);

    // Records, map nodes and list nodes come back to this pool as the history
    // moves on, so a running stream allocates nothing per frame. Declared
    // before the containers that draw on it.
    std::pmr::unsynchronized_pool_resource m_nodes;
    // Records are shared by the two indexes, so a frame whose timestamp or POC
    // is already held is still released exactly once.
    std::pmr::unordered_map<int32_t, std::shared_ptr<PocState>> m_pocMap{&m_nodes};
    std::pmr::unordered_map<uint32_t, std::shared_ptr<PocState>> m_tsMap{&m_nodes};
    std::pmr::unordered_map<uint32_t, PocState> m_tsStateMap{&m_nodes};
    std::pmr::unordered_map<uint32_t, uint32_t> m_errorMap{&m_nodes};
    std::pmr::unordered_map<uint32_t, uint32_t> m_missingRefMap{&m_nodes};
    int32_t m_pocDiff = 0;
    int64_t m_lastClearMs = 0;
    std::pmr::list<uint32_t> m_frameTsList{&m_nodes};
    // Entries of reference list 0 the parser reported for the last frame; -1 unknown.
    int32_t m_lastRefCount = -1;
    int32_t m_refPocs[kMaxRefPocs] = {};
    uint32_t m_refPocNum = 0;
    int32_t m_lastPocError = 0;
    // Set by AnalysisPoc: the parsed picture starts a new picture buffer (IDR,
    // or a random-access point for HEVC).
    bool m_keyPicture = false;
    FrameRefusal m_lastRefusal = FRAME_REFUSAL_NONE;
    FrameRefusal m_refusedUntilKey = FRAME_REFUSAL_NONE;
    int64_t m_refusalLogMs[4] = {0, 0, 0, 0};
    bool m_refusalLogged[4] = {false, false, false, false};
};

class EncryptFrameRef : public FrameRefBase {
public:
    bool RefedFrameExist(const RefFrameInfo&) override { return false; }
    uint8_t AnalysisLayerId(const uint8_t*, uint32_t) override { return 0; }
    int32_t AnalysisPoc(const RefFrameInfo&, int&, int&) override { return 0; }
};

// Parser callbacks, one set per codec. CodecLiveBlocks counts the blocks they hold.
int64_t CodecLiveBlocks();
void* CodecMalloc(uint64_t channel, uint32_t size);
void CodecFree(uint64_t channel, void* p);
void CodecLog(uint64_t channel, int level, const char* file, const char* func, int line, const char* fmt, ...);
void* CodecMalloc(uint32_t channel, uint32_t size);
void CodecFree(uint32_t channel, void* p);
void CodecLog(uint32_t channel, int level, const char* file, const char* func, int line, const char* fmt, ...);
