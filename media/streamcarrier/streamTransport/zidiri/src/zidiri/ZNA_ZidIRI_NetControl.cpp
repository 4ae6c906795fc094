/*
 * Steers the sender's Opus bit rate, packet size and redundancy depth from loss reports, delay
 * samples and blocking times. PutNetModelInfo stores a report, then Apply acts on it: peers from
 * version 30 on go to a mode chosen by bandwidth, which ends in CODEC_Control, while older peers
 * go through BandWidthCtrl and SetCodecAndRed at checkpoints. Both routes change the codec through
 * SetCodecInfo, which calls the registered hook and refreshes the cached codec. The state is
 * shared in one struct, so Init, RegisterCallback and SetParams come first, and Apply does nothing
 * unless autoEnable is 1.
 */
#include "zidiri/ZNA_ZidIRI_NetControl.h"

#include <cstdlib>
#include <cstring>

#include "osbase/ZNA_String.h"
#include "zidiri/ZNA_ZidIRI_String.h"

// Rates rise with the index in each table. Searches, index clamps and steps such as h - ucStep
// depend on that order.
const int32_t OPUS16KBitRate[ZIDIRI_RATE_TABLE] = {7000, 10000, 12000, 15000, 18000, 20000, 23000, 25000, 28000, 30000};
const int32_t OPUS24KBitRate[ZIDIRI_RATE_TABLE] = {22000, 23000, 24000, 25000, 26000, 27000, 28000, 29000, 30000, 31000};
const int32_t OPUS48KBitRate[ZIDIRI_RATE_TABLE] = {32000, 35000, 38000, 41000, 44000, 48000, 52000, 56000, 60000, 64000};
const uint8_t lossrate[3] = {25, 15, 5};  // rate index 4, 5, 6 and above

// Columns are send rate up medium, up big, down medium, down big and small change; BandWidthCtrl
// picks them by the sign of the rate change. The last row gives the redundancy depth for quality 1
// to 5.
const ZNA_ZIDIRI_NETCTRL_TABLE_STRU NetCtrl_Table = {
    {
        {-1, -1, 2, 2, 1},  // loss up or equal, medium change
        {-1, -1, 2, 2, 2},  // loss up or equal, big change
        {2, 2, -1, -1, 2},  // loss down, medium change
        {2, 2, -1, -1, 2},  // loss down, big change
    },
    {1, 1, 2, 3, 3},
};

namespace {

// Copied as raw bytes into stParam by Init, so the order here has to match the order of the
// struct's fields.
const int32_t kDefaults[10] = {0, 30000, 7000, 150000, 640, 320, 0, 6, 950, 50};

int32_t Max(int32_t a, int32_t b)
{
    return a > b ? a : b;
}
int32_t Min(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

bool IsOpus(const _ZNA_ZIDIRI_CODEC_PARAMS_STRU& c)
{
    return strncmp(c.name, "opus", sizeof(c.name)) == 0;
}

// Highest index whose rate is at most v (0 when none), searched from 'from'.
int32_t HighestAtMost(const int32_t* t, int32_t v, int32_t from = 0)
{
    // Stays -1 when no entry qualifies, which is why callers wrap the result in Max(..., 0) or
    // test it for a negative value.
    int32_t idx = -1;
    for (int32_t i = from; i < ZIDIRI_RATE_TABLE; ++i) {
        if (t[i] <= v) {
            idx = i;
        }
    }
    return idx;
}

void LogCodec(const _ZNA_ZIDIRI_CODEC_PARAMS_STRU& c)
{
    ZIDIRI_LOG(2, "name %s sampe %u size %u rate %u fec %u loss %u channel %u payload %u res %u", c.name,
               c.sampleRate, c.packetSize, c.bitRate, c.fec, c.lossHint, c.channels, c.payloadType, c.res);
}

// Grades a loss figure from 0 (up to 20) to 5 (above 600). The upper bounds belong to the better
// grade: 100 is grade 1, 101 is grade 2.
int32_t Quality(int32_t v)
{
    if (v <= 20) {
        return 0;
    }
    if (v <= 100) {
        return 1;
    }
    if (v <= 200) {
        return 2;
    }
    if (v <= 350) {
        return 3;
    }
    if (v <= 600) {
        return 4;
    }
    return 5;
}

// Starts from a zeroed decision, so ucFloor 0 allows the lowest rate. The minimum packet is 20 ms,
// 960 samples at 48000; with no codec cached yet it is 0 and CODEC_Control falls back to its own
// 20 ms value.
ZNA_ZIDIRI_CODEC_DECISION_STRU Decision(uint32_t sampleRate)
{
    ZNA_ZIDIRI_CODEC_DECISION_STRU d;
    memset(&d, 0, sizeof(d));
    d.iMinPacketSize = static_cast<int32_t>(sampleRate / 50);
    return d;
}

// The send rate fell below 0.8 of what the codec should produce: the source is silent.
bool Silent(ZNA_ZIDIRI_NETCTRL_STRU* nc, const char* line)
{
    // The write index points at the slot to be overwritten next, which is the oldest once the ring
    // has filled. With iHopeBW at 4000, a value below 3200 counts as silence and the modes then
    // skip their raise at quality 0.
    const ZNA_ZIDIRI_SEND_INFO_STRU& oldest = nc->astSendInfo[nc->iSendInfoIdx];
    if (0.8 * nc->iHopeBW > static_cast<double>(oldest.ulValue)) {
        ZIDIRI_LOG(0, "%s,silence,%d", line, static_cast<int32_t>(oldest.ulValue));
        return true;
    }
    return false;
}

// Memberships of |x|: big, medium, small.
void Membership(int32_t x, int32_t m[3])
{
    // Big and medium overlap between 21 and 149 so that neighbouring rules blend: 100 gives big 80
    // and medium 50, while 20 or less is purely small.
    x = abs(x);
    m[0] = m[1] = m[2] = 0;
    if (x > 149) {
        m[0] = 150;
    } else if (x > 20) {
        m[0] = x - 20;
        m[1] = 150 - x;
    } else {
        m[2] = 150;
    }
}

// Extends the sums that BandWidthCtrl uses as its reference while no step is taken; a step
// replaces them with the current values.
void Accumulate(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t f)
{
    nc->iLossAcc += nc->iCurLoss;
    nc->iBwAcc += f;
    nc->iAccSteps++;
}

}  // namespace

// Sample rates without a table yield null, so callers have to test the result before indexing.
const int32_t* ZNA_ZidIRI_NetCtrl_RateTable(uint32_t sampleRate)
{
    switch (sampleRate) {
        case 16000:
            return OPUS16KBitRate;
        case 24000:
            return OPUS24KBitRate;
        case 48000:
            return OPUS48KBitRate;
        default:
            return nullptr;
    }
}

// Clears the hooks as well, so callbacks must be registered afterwards. The control count starts
// at 5 in its range of 0 to 6, which makes the first downward steps slow to pass.
uint32_t ZNA_ZidIRI_NetCtrl_Init(ZNA_ZIDIRI_NETCTRL_STRU* nc)
{
    if (nc == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    memset(nc, 0, sizeof(*nc));
    memcpy(&nc->stParam, kDefaults, sizeof(nc->stParam));
    nc->iCtrlCnt = 5;
    nc->ucDelaySampled = 0;
    return ZIDIRI_OK;
}

// Releases nothing; the struct's storage stays with the caller.
uint32_t ZNA_ZidIRI_NetCtrl_Delete(ZNA_ZIDIRI_NETCTRL_STRU* nc)
{
    (void)nc;
    ZIDIRI_LOG(2, ". ZNA_ZidIRI_NetCtrl_Delete");
    return ZIDIRI_OK;
}

// The pointers are stored unchecked: without a getter GetCodecInfo reports ZIDIRI_ERR_GETCODEC
// until a codec is cached, and without a setter SetCodecInfo fails with hook result -1.
uint32_t ZNA_ZidIRI_NetCtrl_RegisterCallback(ZNA_ZIDIRI_NETCTRL_STRU* nc, ZNA_ZIDIRI_CODEC_HOOK setCodec,
                                             ZNA_ZIDIRI_CODEC_HOOK getCodec, void* user)
{
    if (nc == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    nc->pfnSetCodec = setCodec;
    nc->pfnGetCodec = getCodec;
    nc->pUser = user;
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_NetCtrl_GetCodecInfo(ZNA_ZIDIRI_NETCTRL_STRU* nc, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* out)
{
    if (nc == nullptr || out == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (nc->pfnGetCodec == nullptr) {
        ZIDIRI_LOG(1, ". ZNA_ZidIRI_NetCtrl_GetCodecInfo,GetCurrentSendCodec is NULL");
        return ZIDIRI_ERR_GETCODEC;
    }
    // A zero sample rate marks an empty cache. Once it is filled the hook is not asked again here,
    // so a codec change made elsewhere goes unseen.
    if (nc->stCodec.sampleRate == 0) {
        _ZNA_ZIDIRI_CODEC_PARAMS_STRU read;
        memset(&read, 0, sizeof(read));
        const int32_t rc = nc->pfnGetCodec(nc->pUser, &read);
        if (rc != 0) {
            ZIDIRI_LOG(1, ". ZNA_ZidIRI_NetCtrl_GetCodecInfo,Get Codec err %d", rc);
            return ZIDIRI_ERR_GETCODEC;
        }
        // The name is later compared and logged as a string, so it is terminated even if the hook
        // filled the whole field.
        read.name[sizeof(read.name) - 1] = '\0';
        nc->stCodec = read;
        ZIDIRI_LOG(2, "name %s sampe %u size %u rate %u ", read.name, read.sampleRate, read.packetSize, read.bitRate);
    }
    *out = nc->stCodec;
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_NetCtrl_SetCodecInfo(ZNA_ZIDIRI_NETCTRL_STRU* nc, const _ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec,
                                         int32_t* hookResult)
{
    if (nc == nullptr || codec == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    // The hook works on its own copy. The cache takes the caller's values, and just on success, so
    // after a refusal it still describes the previous codec.
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU c = *codec;
    const int32_t rc = nc->pfnSetCodec != nullptr ? nc->pfnSetCodec(nc->pUser, &c) : -1;
    if (hookResult != nullptr) {
        *hookResult = rc;
    }
    if (rc != 0) {
        return ZIDIRI_ERR_SETCODEC;
    }
    nc->stCodec = *codec;
    return ZIDIRI_OK;
}

// Checks the limits, maps them to table indexes, moves the running codec into range if needed and
// stores the parameters last, so an error leaves the old stParam in place.
uint32_t ZNA_ZidIRI_NetCtrl_SetParams(ZNA_ZIDIRI_NETCTRL_STRU* nc, const ZidIRIParam* in)
{
    if (nc == nullptr || in == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    // Switching off keeps the other stored parameters; just the enable flag changes.
    if (in->autoEnable != 1) {
        nc->stParam.autoEnable = 0;
        return ZIDIRI_OK;
    }
    ZidIRIParam p = *in;
    if (p.maxBitRate < p.minBitRate || p.maxPacketSamples < p.minPacketSamples || p.bandwidth < p.maxBitRate ||
        p.maxBitRate < 1 || p.minBitRate < 1 || p.maxPacketSamples < 1 || p.minPacketSamples < 1 || p.bandwidth < 1) {
        return ZIDIRI_ERR_RANGE;
    }
    // Tuning values outside their range are replaced by defaults rather than refused, unlike the
    // rates and sizes above.
    if (p.maxRedDepth < 3 || p.maxRedDepth > 10) {
        p.maxRedDepth = 6;
    }
    if (p.lossCoverage < 800 || p.lossCoverage > 1000) {
        p.lossCoverage = 950;
    }
    if (p.lossThreshold < 10 || p.lossThreshold > 500) {
        p.lossThreshold = 50;
    }
    p.redDepth = Min(Max(p.redDepth, 0), p.maxRedDepth);
    nc->iCurRed = p.redDepth;
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU c;
    const uint32_t rc = ZNA_ZidIRI_NetCtrl_GetCodecInfo(nc, &c);
    if (rc != ZIDIRI_OK) {
        ZIDIRI_LOG(1, ". ZNA_ZidIRI_NetCtrl_SetParams,Get Codec err %d", rc);
        return ZIDIRI_ERR_GETCODEC;
    }
    const int32_t* t = ZNA_ZidIRI_NetCtrl_RateTable(c.sampleRate);
    if (!IsOpus(c) || t == nullptr) {
        return ZIDIRI_ERR_NOINFO;
    }
    // Packet limits must be exactly 20, 40 or 60 ms; at 48000 that is 960, 1920 or 2880 samples.
    const int32_t sr = static_cast<int32_t>(c.sampleRate);
    const int32_t s20 = sr / 50;
    const int32_t s40 = sr / 25;
    const int32_t s60 = sr * 60 / 1000;
    auto sizeOk = [&](int32_t s) { return s == s20 || s == s40 || s == s60; };
    if (!sizeOk(p.minPacketSamples) || !sizeOk(p.maxPacketSamples)) {
        return ZIDIRI_ERR_RANGE;
    }
    // A minimum at or above the top table rate pins both indexes to the last entry, which leaves
    // no room for rate changes.
    if (p.minBitRate >= t[ZIDIRI_RATE_TABLE - 1]) {
        nc->iLowerIdx = ZIDIRI_RATE_TABLE - 1;
        nc->iUpperIdx = ZIDIRI_RATE_TABLE - 1;
        nc->stParam = p;
        return ZIDIRI_OK;
    }
    // Limits round down to table rates: at 16000 a range of 11000 to 24000 becomes 10000 to 23000,
    // indexes 1 and 6. The upper search starts one above lower; if it finds nothing, both limits
    // are the same index.
    const int32_t lower = Max(HighestAtMost(t, p.minBitRate), 0);
    int32_t upper = HighestAtMost(t, p.maxBitRate, lower + 1);
    if (upper < 0) {
        upper = lower;
    }
    nc->iLowerIdx = lower;
    nc->iUpperIdx = upper;
    // A codec outside the allowed range is moved to the top allowed rate with the shortest allowed
    // packet.
    if (static_cast<int32_t>(c.bitRate) > t[upper] || static_cast<int32_t>(c.bitRate) < t[lower] ||
        static_cast<int32_t>(c.packetSize) < p.minPacketSamples ||
        static_cast<int32_t>(c.packetSize) > p.maxPacketSamples) {
        _ZNA_ZIDIRI_CODEC_PARAMS_STRU n = c;
        n.bitRate = static_cast<uint32_t>(t[upper]);
        n.packetSize = static_cast<uint32_t>(p.minPacketSamples);
        LogCodec(n);
        int32_t hook = 0;
        if (ZNA_ZidIRI_NetCtrl_SetCodecInfo(nc, &n, &hook) != ZIDIRI_OK) {
            ZIDIRI_LOG(1, ". ZNA_ZidIRI_NetCtrl_SetParams,Set Codec err %d", hook);
            return ZIDIRI_ERR_SETCODEC;
        }
    }
    // A maximum of 60 ms is kept just when the minimum is 60 ms too; otherwise growth stops at 40
    // ms.
    if (p.maxPacketSamples == s60 && p.minPacketSamples != s60) {
        p.maxPacketSamples = s40;
    }
    nc->stParam = p;
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_NetCtrl_GetParams(ZNA_ZIDIRI_NETCTRL_STRU* nc, ZidIRIParam* out)
{
    if (nc == nullptr || out == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    *out = nc->stParam;
    return ZIDIRI_OK;
}

// Ring of recent send rates, tagged with the report number under which BandWidthCtrl later looks
// them up.
uint32_t ZNA_ZidIRI_NetCtrl_SetSendInfo(ZNA_ZIDIRI_NETCTRL_STRU* nc, uint32_t value, uint16_t appSeq)
{
    if (nc == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    nc->astSendInfo[nc->iSendInfoIdx].ulValue = value;
    nc->astSendInfo[nc->iSendInfoIdx].usAppSeq = appSeq;
    nc->iSendInfoIdx = (nc->iSendInfoIdx + 1) % ZIDIRI_NC_SEND_INFO;
    return ZIDIRI_OK;
}

// The depth pointer is required, the flag pointer may be null.
uint32_t ZNA_ZidIRI_NetCtrl_GetRedInfo(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t* depth, int32_t* flag)
{
    if (nc == nullptr || depth == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    *depth = nc->iCurRed;
    if (flag != nullptr) {
        *flag = nc->iNetStatus;
    }
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_NetCtrl_SetRemoteZidIRI(ZNA_ZIDIRI_NETCTRL_STRU* nc, uint8_t version)
{
    if (nc == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    nc->ucPeerVersion = version;
    // Writes into stParam, so a later SetParams replaces this cap with its own maxRedDepth.
    if (version > 26) {
        nc->stParam.maxRedDepth = 3;
    }
    return ZIDIRI_OK;
}

// Must run before Apply for the same report, since the modes read the loss, class counts and
// window average stored here.
uint32_t ZNA_ZidIRI_NetCtrl_PutNetModelInfo(ZNA_ZIDIRI_NETCTRL_STRU* nc, const ZNA_ZIDIRI_NET_REPORT_STRU* report,
                                            int32_t lossRate)
{
    if (nc == nullptr || report == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    nc->stLastReport = *report;
    nc->iCurLoss = lossRate;
    nc->ulLossSum += static_cast<uint32_t>(lossRate);
    nc->ulReportCount++;
    // These counts grow over the whole session; SetCodecAndRed uses them to find the depth that
    // covers the required share of losses.
    for (uint32_t k = 0; k < ZIDIRI_NC_CLASSES; ++k) {
        nc->aulClassCum[k] += report->astLoss[k].ulCount;
        nc->ulCumTotal += report->astLoss[k].ulCount;
    }
    if (nc->ulCumTotal != nc->ulCumLogged) {
        nc->ulCumLogged = nc->ulCumTotal;
        const uint32_t* c = nc->aulClassCum;
        ZIDIRI_LOG(2, "recv PacketLoss  %d,%d,%d,%d,%d,%d,%d,%d,%d,%d", c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7],
                   c[8], c[9]);
    }
    nc->aiLossHistory[nc->iLossHistoryIdx] = lossRate;
    nc->iLossHistoryIdx = (nc->iLossHistoryIdx + 1) % ZIDIRI_NC_LOSS_HISTORY;
    nc->aiWinLoss[nc->iWinPos++] = lossRate;
    // The average is renewed when the window is full, and iWinPos returns to 0. The modes take
    // that 0 as the sign of a fresh average and otherwise leave the codec alone.
    if (nc->iWinPos >= ZIDIRI_NC_WINDOW) {
        int32_t sum = 0;
        for (int32_t v : nc->aiWinLoss) {
            sum += v;
        }
        nc->iWinAvg = sum / ZIDIRI_NC_WINDOW;
        nc->iWinPos = 0;
        nc->iMinWinAvg = Min(nc->iWinAvg, nc->iMinWinAvg);
    }
    return ZIDIRI_OK;
}

// Entry point after a report. For older peers it acts at checkpoints about 50 report numbers
// apart, and reports in between return early.
uint32_t ZNA_ZidIRI_NetCtrl_Apply(ZNA_ZIDIRI_NETCTRL_STRU* nc, uint8_t peerVersion, uint16_t appSeq,
                                  uint16_t lastSentSeq)
{
    if (nc == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (nc->stParam.autoEnable != 1) {
        return ZIDIRI_OK;
    }
    // Bandwidth from 140000 uses HIGHMode, below 56000 LOWMode; in between, version 30 gets
    // MIDMode2 and later versions MIDMode.
    if (peerVersion >= 30) {
        if (nc->stParam.bandwidth >= 140000) {
            ZNA_ZidIRI_NetCtrl_HIGHMode(nc);
        } else if (nc->stParam.bandwidth < 56000) {
            ZNA_ZidIRI_NetCtrl_LOWMode(nc);
        } else if (peerVersion == 30) {
            ZNA_ZidIRI_NetCtrl_MIDMode2(nc);
        } else {
            ZNA_ZidIRI_NetCtrl_MIDMode(nc);
        }
        return ZIDIRI_OK;
    }
    if (nc->ucCheckpointSet == 0) {
        nc->ucCheckpointSet = 1;
        nc->usLastAppSeq = appSeq;
        // Rounds up to the last number of the current block of 50: report 123 sets the checkpoint
        // to 149, so nothing is decided before then.
        nc->usCheckpoint = static_cast<uint16_t>(appSeq - appSeq % 50 + 50 - 1);
        nc->iLossAcc = nc->iCurLoss;
    }
    if (ZNA_ZidIRI_Base_SeqNumberDif(nc->usCheckpoint, appSeq) > 0) {
        return ZIDIRI_OK;
    }
    // BandWidthCtrl looks up the send rate under usCheckpoint, so it must hold the current
    // report's number before the call; the callee then sets the next checkpoint.
    nc->usCheckpoint = appSeq;
    nc->usLastAppSeq = static_cast<uint16_t>(appSeq - appSeq % 50 - 1);
    int8_t out = 0;
    const uint32_t rc = ZNA_NetAT_NetCtrl_BandWidthCtrl(nc, lastSentSeq, &out);
    // Taken before the decrement so that a penalty of 1 still blocks one raise. BlockProc adds 10,
    // and each checkpoint handled uses up one.
    const int32_t penalty = nc->iBlockPenalty;
    if (nc->iBlockPenalty > 0) {
        nc->iBlockPenalty--;
    }
    if (rc != ZIDIRI_OK) {
        return rc;
    }
    // Just raises are held back; steps down and the depth update still go through.
    if (out > 0 && penalty > 0) {
        out = 0;
    }
    return ZNA_ZidIRI_ZidIRI_NetCtrl_SetCodecAndRed(nc, out);
}

// Redundancy is recalculated on each report, whereas the codec changes just at the end of a loss
// window.
uint32_t ZNA_ZidIRI_NetCtrl_HIGHMode(ZNA_ZIDIRI_NETCTRL_STRU* nc)
{
    ZNA_ZIDIRI_Redundancy_Control(nc);
    nc->iCurRed = nc->iTargetRed;
    if (nc->aiWinLoss[nc->iWinPos] > 699) {
        nc->iCurRed = 0;
        nc->iNetStatus = 0;
    }
    if (nc->iWinPos != 0) {
        return ZIDIRI_OK;
    }
    const int32_t q = Quality(nc->iWinAvg);
    ZIDIRI_LOG(0, ". ZNA_ZidIRI_NetCtrl_HIGHMode,last quilty%d,qulity%d,netstatus%d,TESTFLAG%d", nc->iLastQuality, q,
               nc->iNetStatus, nc->iTestFlag);
    ZNA_ZIDIRI_CODEC_DECISION_STRU d = Decision(nc->stCodec.sampleRate);
    d.iQuality = q;
    if (q == 0) {
        // With quality 0 the codec is raised if loss is already handled by redundancy (iNetStatus
        // 1) or is exactly zero, and the source is not silent.
        if (!Silent(nc, ". ZNA_ZidIRI_NetCtrl_HIGHMode") && (nc->iNetStatus == 1 || nc->iWinAvg == 0)) {
            d.ucDegrade = 0;
            d.ucStep = 1;
            ZNA_ZIDIRI_CODEC_Control(nc, 3, &d);
        }
        nc->iLastQuality = 0;
        return ZIDIRI_OK;
    }
    // Quality 5 drops redundancy and forces the lowest rate; step 255 is the marker for that in
    // CODEC_Control.
    if (q == 5) {
        nc->iCurRed = 0;
        nc->iNetStatus = 0;
        d.ucDegrade = 1;
        d.ucStep = 255;
    } else if (nc->iNetStatus == 1) {
        d.ucDegrade = 0;
        d.ucStep = 1;
    } else {
        // The depth is cleared before the codec call because CODEC_Control divides the bandwidth
        // by depth + 1.
        nc->iCurRed = 0;
        d.ucDegrade = 1;
        d.ucStep = 2;
    }
    // Loss that stays above grade 2 when the codec can give no more sets iNetStatus, so the next
    // window turns to raising with redundancy instead of lowering further.
    if (ZNA_ZIDIRI_CODEC_Control(nc, 3, &d) == ZIDIRI_LIMIT && q > 2) {
        nc->iNetStatus = 1;
    }
    nc->iLastQuality = q;
    return ZIDIRI_OK;
}

// Lowers the rate as a trial, marked by iTestFlag, and decides in the next window whether to carry
// on lowering or to switch to redundancy (iNetStatus 1).
uint32_t ZNA_ZidIRI_NetCtrl_MIDMode(ZNA_ZIDIRI_NETCTRL_STRU* nc)
{
    if (nc->iWinPos != 0) {
        return ZIDIRI_OK;
    }
    const int32_t q = Quality(nc->iWinAvg);
    ZIDIRI_LOG(0, ". ZNA_ZidIRI_NetCtrl_MIDMode,last qulity%d,qulity%d,netstatus%d,TESTFLAG%d", nc->iLastQuality, q,
               nc->iNetStatus, nc->iTestFlag);
    const uint32_t sr = nc->stCodec.sampleRate;
    ZNA_ZIDIRI_CODEC_DECISION_STRU d = Decision(sr);
    d.iQuality = q;
    // Lowers two steps; at the codec's limit it also gives up redundancy and the redundancy state.
    auto degrade = [&]() {
        d.ucDegrade = 1;
        d.ucStep = 2;
        if (ZNA_ZIDIRI_CODEC_Control(nc, 3, &d) == ZIDIRI_LIMIT) {
            nc->iCurRed = 0;
            nc->iNetStatus = 0;
        }
    };
    // Sets the depth from the quality table first, so the raise that follows shares the bandwidth
    // among the right number of copies.
    auto recover = [&]() {
        nc->iCurRed = NetCtrl_Table.aiRedByQuality[Min(Max(q, 1), 5) - 1];
        d.ucDegrade = 0;
        d.ucStep = 1;
        ZNA_ZIDIRI_CODEC_Control(nc, 3, &d);
    };
    auto plainDegrade = [&]() {
        d.ucDegrade = 1;
        d.ucStep = 2;
        const uint32_t rc = ZNA_ZIDIRI_CODEC_Control(nc, 3, &d);
        if (rc != ZIDIRI_OK && rc != ZIDIRI_LIMIT) {
            ZIDIRI_LOG(1, ". ZNA_ZidIRI_NetCtrl_MIDMode, ZNA_ZIDIRI_CODEC_Control failed, err = 0x%x", rc);
        }
    };
    if (q == 0) {
        if (!Silent(nc, ". ZNA_ZidIRI_NetCtrl_MIDMode")) {
            nc->iCurRed = 0;
            nc->iTestFlag = 0;
            nc->iNetStatus = 0;
            d.ucDegrade = 0;
            d.ucStep = 1;
            // Good quality keeps packets at 40 ms or more, 1920 samples at 48000, which costs less
            // header overhead than 20 ms.
            d.iMinPacketSize = static_cast<int32_t>(sr / 25);
            ZNA_ZIDIRI_CODEC_Control(nc, 3, &d);
        }
        nc->iLastQuality = 0;
    } else if (nc->iTestFlag == 1) {
        // Judges the trial: a current loss at most 40 above the window average switches to
        // redundancy and a raise; a larger one keeps lowering.
        if (nc->iCurLoss - nc->iWinAvg <= 40) {
            nc->iNetStatus = 1;
            nc->iTestFlag = 0;
            recover();
        } else if (nc->iNetStatus == 1) {
            degrade();
        } else {
            nc->iNetStatus = 0;
            nc->iTestFlag = 0;
            plainDegrade();
        }
        nc->iLastQuality = q;
    } else {
        // Worse quality starts a trial. Unless redundancy is already in use, an unchanged grade
        // also starts one, while a better but nonzero grade just lowers again.
        if (q > nc->iLastQuality) {
            nc->iTestFlag = 1;
            degrade();
        } else if (nc->iNetStatus == 1) {
            recover();
        } else if (q < nc->iLastQuality) {
            plainDegrade();
        } else {
            nc->iTestFlag = 1;
            plainDegrade();
        }
        nc->iLastQuality = q;
    }
    nc->iCurLoss = nc->iWinAvg;
    return ZIDIRI_OK;
}

// Needs at least one delay sample besides a finished window. It lowers the rate first and turns to
// one redundant copy with a higher rate when lowering stops reducing loss.
uint32_t ZNA_ZidIRI_NetCtrl_MIDMode2(ZNA_ZIDIRI_NETCTRL_STRU* nc)
{
    if (nc->ucDelaySampled == 0 || nc->iWinPos != 0) {
        return ZIDIRI_OK;
    }
    const int32_t q = Quality(nc->iWinAvg);
    ZIDIRI_LOG(0, ". ZNA_ZidIRI_NetCtrl_MIDMode2,last qulity%d,qulity%d,netstatus%d,TESTFLAG%d", nc->iLastQuality, q,
               nc->iNetStatus, nc->iTestFlag);
    // After the drop to the lowest rate one window is passed over, so the next decision rests on
    // loss measured at the new setting.
    if (nc->iTestFlag == 1 && q > 0) {
        nc->iTestFlag = 2;
        return ZIDIRI_OK;
    }
    const uint32_t sr = nc->stCodec.sampleRate;
    ZNA_ZIDIRI_CODEC_DECISION_STRU d = Decision(sr);
    d.iQuality = q;
    const bool good = nc->iNetStatus == 1;
    // Uses one redundant copy in both cases. With iNetStatus 1 the rate is raised unless loss is
    // more than 150 above its recorded minimum; otherwise it drops three steps.
    auto asTwo = [&](uint8_t hint) {
        if (good) {
            d.ucDegrade = nc->iWinAvg - nc->iMinWinAvg > 150 ? 1 : 0;
            d.ucStep = 2;
        } else {
            d.ucDegrade = 1;
            d.ucStep = 3;
        }
        nc->iCurRed = 1;
        d.ucLossHint = hint;
    };
    switch (q) {
        case 0:
            nc->iCurRed = 0;
            if (nc->iTestFlag != 0) {
                nc->iNetStatus = 0;
                nc->iTestFlag = 0;
            }
            if (!Silent(nc, ". ZNA_ZidIRI_NetCtrl_MIDMode2")) {
                d.ucDegrade = 0;
                d.ucStep = 1;
                d.iMinPacketSize = static_cast<int32_t>(sr / 25);
                ZNA_ZIDIRI_CODEC_Control(nc, 3, &d);
            }
            nc->iLastQuality = 0;
            nc->iPrevWinAvg = nc->iWinAvg;
            return ZIDIRI_OK;
        case 1:
            // At light loss a copy is spent just in the redundancy state and at 24000 or 48000.
            // The hint scales the average down: 85 becomes 8.
            nc->iCurRed = (good && (sr == 48000 || sr == 24000)) ? 1 : 0;
            d.ucDegrade = good ? 0 : 1;
            d.ucStep = good ? 2 : 3;
            d.ucLossHint = static_cast<uint8_t>(nc->iWinAvg / 10);
            break;
        case 2:
            asTwo(5);
            break;
        case 3:
            asTwo(12);
            break;
        case 4:
            asTwo(20);
            break;
        default:
            // Takes three windows for lasting quality 5: the first forces the lowest rate and sets
            // the flag to 1, the second just changes it to 2, the third adds redundancy.
            if (nc->iTestFlag != 0) {
                asTwo(25);
            } else {
                nc->iCurRed = 0;
                d.ucDegrade = 1;
                d.ucStep = 255;
                d.ucLossHint = 25;
                nc->iTestFlag = 1;
            }
            break;
    }
    // At the codec's limit with loss down by 4 or less since the last window, lowering has stopped
    // helping. The present average becomes the reference for the 150 margin above.
    if (ZNA_ZIDIRI_CODEC_Control(nc, 3, &d) == ZIDIRI_LIMIT && nc->iPrevWinAvg - nc->iWinAvg <= 4) {
        nc->iNetStatus = 1;
        nc->iMinWinAvg = nc->iWinAvg;
    }
    nc->iPrevWinAvg = nc->iWinAvg;
    nc->iLastQuality = q;
    return ZIDIRI_OK;
}

// Low bandwidth carries no redundant copies. The minimum packet of 60 ms keeps header overhead
// small, and CODEC_Control restores it if its raise path shortens the packet.
uint32_t ZNA_ZidIRI_NetCtrl_LOWMode(ZNA_ZIDIRI_NETCTRL_STRU* nc)
{
    nc->iCurRed = 0;
    if (nc->iWinPos != 0) {
        return ZIDIRI_OK;
    }
    const int32_t q = Quality(nc->iWinAvg);
    ZIDIRI_LOG(0, ". ZNA_ZidIRI_NetCtrl_LOWMode,last qulity%d,qulity%d,netstatus%d,TESTFLAG%d", nc->iLastQuality, q,
               nc->iNetStatus, nc->iTestFlag);
    nc->iTestFlag = 0;
    const uint32_t sr = nc->stCodec.sampleRate;
    ZNA_ZIDIRI_CODEC_DECISION_STRU d = Decision(sr);
    d.iQuality = q;
    d.iMinPacketSize = static_cast<int32_t>(sr * 60 / 1000);
    d.ucLossHint = static_cast<uint8_t>(nc->iWinAvg / 10);
    d.ucStep = 1;
    if (q > 0) {
        // Lowers just when the grade got worse since the last window; an equal or better grade
        // takes the highest affordable rate.
        d.ucDegrade = nc->iLastQuality < q ? 1 : 0;
        ZNA_ZIDIRI_CODEC_Control(nc, 3, &d);
    } else if (!Silent(nc, ". ZNA_ZidIRI_NetCtrl_LOWMode")) {
        d.ucDegrade = 0;
        ZNA_ZIDIRI_CODEC_Control(nc, 3, &d);
    }
    nc->iLastQuality = q;
    return ZIDIRI_OK;
}

// Turns a decision into rate, packet size and loss hint. Steps count down from the highest rate
// the bandwidth can carry with the current depth, not from the rate in use, so iCurRed must be set
// before the call.
uint32_t ZNA_ZIDIRI_CODEC_Control(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t kind,
                                  const ZNA_ZIDIRI_CODEC_DECISION_STRU* dec)
{
    if (nc == nullptr || dec == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (kind == 0) {
        return ZIDIRI_OK;
    }
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU c;
    const uint32_t rd = ZNA_ZidIRI_NetCtrl_GetCodecInfo(nc, &c);
    if (rd != ZIDIRI_OK) {
        ZIDIRI_LOG(1, ". ZNA_ZIDIRI_CODEC_Control,Get Codec err %d", rd);
        return ZIDIRI_ERR_GETCODEC;
    }
    const _ZNA_ZIDIRI_CODEC_PARAMS_STRU old = c;
    if (!IsOpus(c)) {
        return ZIDIRI_ERR_APP;
    }
    const int32_t* t = ZNA_ZidIRI_NetCtrl_RateTable(c.sampleRate);
    if (t == nullptr) {
        return ZIDIRI_ERR_NOINFO;
    }
    const int32_t sr = static_cast<int32_t>(c.sampleRate);
    // Checked before the division by the packet size below.
    if (c.packetSize == 0) {
        ZIDIRI_LOG(1, ". ZNA_ZidIRI_ZidIRI_NetCtrl_SetCodecAndRed Sampling rate switching");
        return ZIDIRI_ERR_APP;
    }
    const int32_t s20 = sr / 8000 * 160;
    const int32_t s60 = sr * 60 / 1000;
    const int32_t minSize = dec->iMinPacketSize != 0 ? dec->iMinPacketSize : s20;
    c.fec = 1;
    int32_t size = static_cast<int32_t>(c.packetSize);
    // Share of one copy after 320 bits per packet are taken off. With 150000 at 48000, 960 samples
    // and depth 1: (150000 - 16000) / 2 = 67000.
    const int32_t g = (nc->stParam.bandwidth - sr * 320 / size) / (nc->iCurRed + 1);
    int32_t h = 0;
    for (int32_t i = 0; i < ZIDIRI_RATE_TABLE; ++i) {
        h += t[i] <= g ? 1 : 0;
    }
    const int32_t m = Max(HighestAtMost(t, g), 0);
    uint32_t result = ZIDIRI_OK;
    int32_t idx = m;
    // While delay drives the codec, the decision's step and size change are ignored and the rate
    // stays at the highest affordable one.
    if (nc->ucDelayDriven != 0) {
        // h counts the rates (up to 10); the index is the last of them.
        idx = m;
    } else if (dec->ucDegrade != 0 && dec->ucStep == 255) {
        // A fixed sample count, so its duration depends on the sample rate: 20 ms at 48000, 40 ms
        // at 24000, 60 ms at 16000.
        size = 960;
        idx = 0;
    } else if (dec->ucDegrade != 0) {
        // With 10 affordable rates, step 2 gives index 8. When nothing above the floor is
        // affordable, the packet grows by 20 ms per call instead, and at 60 ms ZIDIRI_LIMIT tells
        // the caller that nothing is left to give.
        if (dec->ucFloor < h) {
            idx = Max(dec->ucFloor, h - dec->ucStep);
        } else {
            idx = dec->ucFloor;
            if (size < s60) {
                size += s20;
            } else {
                result = ZIDIRI_LIMIT;
            }
        }
    } else {
        idx = m;
        // A raise also shortens the packet by 20 ms; the clamp below stops it at the minimum, so
        // 2880 with a minimum of 1920 becomes 1920.
        if (size == s60 || size > minSize) {
            size -= s20;
        }
    }
    idx = Min(Max(idx, 0), ZIDIRI_RATE_TABLE - 1);
    if (size < minSize) {
        size = minSize;
    }
    c.packetSize = static_cast<uint32_t>(size);
    c.bitRate = static_cast<uint32_t>(t[idx]);
    // The hint is used just for 20 ms packets from index 4 up, and the table gives its lower
    // bound: a hint of 12 becomes 15 at index 5 and stays 12 at index 7.
    if (dec->ucLossHint != 0 && idx > 3 && size == s20) {
        const uint8_t tableHint = lossrate[idx == 4 ? 0 : (idx == 5 ? 1 : 2)];
        c.lossHint = dec->ucLossHint > tableHint ? dec->ucLossHint : tableHint;
    } else {
        c.lossHint = 0;
    }
    // The hook is called just when a field changed, so an unchanged decision does not disturb the
    // encoder.
    if (memcmp(&c, &old, sizeof(c)) != 0) {
        ZIDIRI_LOG(2, "name %s sampe %u size %u rate %u  fec %u loss %u channel %u payload %u res %u", old.name,
                   old.sampleRate, old.packetSize, old.bitRate, old.fec, old.lossHint, old.channels, old.payloadType,
                   old.res);
        LogCodec(c);
        int32_t hook = 0;
        if (ZNA_ZidIRI_NetCtrl_SetCodecInfo(nc, &c, &hook) != ZIDIRI_OK) {
            ZIDIRI_LOG(1, ". ZNA_ZIDIRI_CODEC_Control,Set Codec err %d Set iRate %d stEncInst.iSampleFreq %d", hook,
                       c.bitRate, sr);
            return ZIDIRI_ERR_SETCODEC;
        }
    } else {
        LogCodec(c);
    }
    if (size == 0) {
        ZIDIRI_LOG(1, ". ZNA_ZidIRI_ZidIRI_NetCtrl_SetCodecAndRed Sampling rate switching");
        return ZIDIRI_ERR_APP;
    }
    // Expected send rate in bytes per second, which Silent compares with the real one: at 48000
    // with 960 samples, 32000 and depth 1 it is 600 + 8000 = 8600.
    nc->iHopeBW = sr * 12 / size + (nc->iCurRed + 1) * t[idx] / 8;
    return result;
}

// Samples above 100000 are ignored. The running mean weighs a new sample by half, and peers from
// version 30 on also get a codec reaction to sudden rises.
uint32_t ZNA_ZidIRICrl_SetNetDelay(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t delay, uint8_t peerVersion)
{
    if (nc == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (delay > 100000) {
        return ZIDIRI_OK;
    }
    nc->iCurDelay = delay;
    // The old mean is saved because averaging would hide half of the jump: mean 100 and sample 500
    // give a rise of 400, not 200. The first sample is its own mean, so its rise is 0.
    const int32_t before = nc->ucDelaySampled != 0 ? nc->iDelayMean : delay;
    nc->iDelayMean = nc->ucDelaySampled != 0 ? (delay + nc->iDelayMean) / 2 : delay;
    nc->ucDelaySampled = 1;
    if (peerVersion >= 30) {
        return ZNA_ZidIRICrl_TimeDelay_Process(nc, before);
    }
    return ZIDIRI_OK;
}

// The step is set by how far the delay rose above its mean before this sample.
uint32_t ZNA_ZidIRICrl_TimeDelay_Process(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t meanBefore)
{
    if (nc == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (nc->stParam.autoEnable == 0) {
        return ZIDIRI_OK;
    }
    const int32_t d = nc->iCurDelay - meanBefore;
    // A rise of 200 or less hands control back to the modes.
    if (d <= 200) {
        nc->ucDelayDriven = 0;
        return ZIDIRI_OK;
    }
    ZNA_ZIDIRI_CODEC_DECISION_STRU dec = Decision(nc->stCodec.sampleRate);
    dec.ucDegrade = 1;
    // The step grows with the rise: 201 to 399 gives 1, up to 699 gives 2, up to 1499 gives 3, and
    // beyond that 5.
    dec.ucStep = d < 400 ? 1 : (d < 700 ? 2 : (d < 1500 ? 3 : 5));
    // The flag is off during the call, or CODEC_Control would ignore this very decision;
    // afterwards it is set so that later mode calls cannot step or resize.
    nc->ucDelayDriven = 0;
    const uint32_t rc = ZNA_ZIDIRI_CODEC_Control(nc, 3, &dec);
    nc->ucDelayDriven = 1;
    // After 16 results at the limit the present delay is taken as the new mean, so a path that
    // stays slow no longer counts as a rise.
    if (rc == ZIDIRI_LIMIT && ++nc->iDelayCnt >= 16) {
        nc->iDelayMean = nc->iCurDelay;
        nc->iDelayCnt = 0;
    }
    return rc == ZIDIRI_LIMIT ? ZIDIRI_OK : rc;
}

// Reacts to a reported blocking time with an immediate step down, and after repeated blocking adds
// a penalty that makes Apply hold back raises.
uint32_t ZNA_ZidIRI_NetCtrl_BlockProc(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t blockTime, uint32_t arrival)
{
    if (nc == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (nc->stParam.autoEnable != 1) {
        return ZIDIRI_OK;
    }
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU c;
    const uint32_t rd = ZNA_ZidIRI_NetCtrl_GetCodecInfo(nc, &c);
    if (rd != ZIDIRI_OK || c.sampleRate == 0) {
        ZIDIRI_LOG(1, ". ZNA_ZidIRI_NetCtrl_BlockProc,Get Codec err %d", rd);
        return ZIDIRI_ERR_GETCODEC;
    }
    const int32_t p = static_cast<int32_t>(c.packetSize * 1000 / c.sampleRate);
    int8_t out = 0;
    // With 20 ms packets, version 29 steps down by 2 from 140 and by 3 above 151. Versions 26 to
    // 28 step by 1 from 24, by 2 from 40 and by 3 above 60. Other versions give no step.
    if (nc->ucPeerVersion == 29) {
        const int32_t x = blockTime - 7 * p;
        out = x > 11 ? -3 : (x < 0 ? 0 : -2);
    } else if (nc->ucPeerVersion >= 26 && nc->ucPeerVersion <= 28) {
        out = blockTime > 3 * p ? -3 : (blockTime >= 2 * p ? -2 : (blockTime < 24 ? 0 : -1));
    }
    nc->ucBlockFlag = out != 0 ? 1 : 0;
    ZIDIRI_LOG(2, ". zidIRI BlockProc,packetLen %5d,blocktime %5d,cout %2d", c.packetSize, blockTime, out);
    const uint32_t rc = ZNA_ZidIRI_ZidIRI_NetCtrl_SetCodecAndRed(nc, out);
    if (out != 0) {
        // Blocks less than 500 apart are counted together; a longer pause restarts the count. The
        // unsigned difference stays correct when the arrival time wraps.
        if (nc->ucBlockTimeSet != 0 && arrival - nc->ulBlockTime >= 500) {
            nc->iBlockCnt = 0;
        } else {
            nc->iBlockCnt++;
        }
        nc->ulBlockTime = arrival;
        nc->ucBlockTimeSet = 1;
    }
    // The fifth block in a series adds ten checkpoints without raises and starts a new series.
    if (nc->iBlockCnt > 4) {
        nc->iBlockPenalty += 10;
        nc->iBlockCnt = 0;
        nc->ulBlockTime = 0;
        nc->ucBlockTimeSet = 0;
    }
    return rc;
}

// Compares the current loss and send rate with their reference since the last step and returns a
// signed step: positive raises, negative lowers, 0 holds.
uint32_t ZNA_NetAT_NetCtrl_BandWidthCtrl(ZNA_ZIDIRI_NETCTRL_STRU* nc, uint16_t lastSentSeq, int8_t* outp)
{
    if (nc == nullptr || outp == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    int8_t out = 0;
    *outp = 0;
    int32_t found = -1;
    for (int32_t i = 0; i < ZIDIRI_NC_SEND_INFO; ++i) {
        if (nc->astSendInfo[i].usAppSeq == nc->usCheckpoint) {
            found = i;
            break;
        }
    }
    // Plans the next checkpoint well past what is already sent: 310 leads to 349, while 320 skips
    // that one and leads to 399. It happens before the lookup result is tested, so a missing entry
    // does not stall the control.
    const uint32_t base = lastSentSeq % 50 < 16 ? lastSentSeq + 50u : lastSentSeq + 100u;
    nc->usCheckpoint = static_cast<uint16_t>(base - base % 50 - 1);
    if (found < 0) {
        ZIDIRI_LOG(1, ". zidIRI ctrl,No Send Info,LastAPPSN %d,CurrentAPPSN %d", nc->usLastAppSeq, nc->usCheckpoint);
        return ZIDIRI_ERR_NOINFO;
    }
    const int32_t f = static_cast<int32_t>(nc->astSendInfo[found].ulValue);
    // Without a reference the first sample just becomes one, and no step is taken.
    if (nc->iBwAcc == 0) {
        nc->iBwAcc = f;
        nc->iLossAcc = nc->iCurLoss;
        nc->cLastOut = 0;
        nc->iAccSteps = 0;
        return ZIDIRI_OK;
    }
    const int32_t mBw = nc->iAccSteps >= 2 ? nc->iBwAcc / nc->iAccSteps : nc->iBwAcc;
    const int32_t lLoss = nc->iAccSteps >= 2 ? nc->iLossAcc / nc->iAccSteps : nc->iLossAcc;
    // Relative rate change in thousandths, widened to 64 bits so the product cannot overflow: 4400
    // against 4000 gives 100.
    const int32_t o = mBw != 0 ? static_cast<int32_t>(static_cast<int64_t>(f - mBw) * 1000 / mBw) : 0;
    const int32_t d = nc->iCurLoss - lLoss;
    if (nc->iLogCnt++ % 5 == 0) {
        ZIDIRI_LOG(2,
                   ". zidIRI ctrl,iCtrlCnt %2d,difRate %5d,difLoss %5d, sendBW %7d,lastBW %7d,hopeBW %7d,lossR %5d,"
                   "lastout %2d",
                   nc->iCtrlCnt, o, d, f, mBw, nc->iHopeBW, nc->iCurLoss, nc->cLastOut);
    }
    // After a raise the sender has to use at least 85 % of the expected rate; below that the raise
    // has not been tested, so another one is withheld.
    if (nc->cLastOut > 0 && f < 0.85 * nc->iHopeBW) {
        nc->cLastOut = 0;
        Accumulate(nc, f);
        return ZIDIRI_OK;
    }
    // Zero loss raises at once without the rules, unless the last step went down.
    if (nc->iCurLoss == 0 && nc->cLastOut >= 0) {
        *outp = 1;
        nc->cLastOut = 1;
        nc->iCtrlCnt = Min(nc->iCtrlCnt + 1, 6);
        nc->iLossAcc = 0;
        nc->iBwAcc = f;
        nc->iAccSteps = 0;
        return ZIDIRI_OK;
    }
    // Rate and loss both fell, the rate by at least 201 more: a rate change of -300 with a loss
    // change of -50 gives 250 and raises.
    if (o < 0 && d < 0 && d - o >= 201) {
        *outp = 1;
        nc->iCtrlCnt = Min(nc->iCtrlCnt + 1, 6);
        nc->cLastOut = 1;
        nc->iBwAcc = f;
        nc->iLossAcc = nc->iCurLoss;
        return ZIDIRI_OK;
    }
    int32_t mo[3];
    int32_t md[3];
    Membership(o, mo);
    Membership(d, md);
    const int32_t row = d >= 0 ? 0 : 2;  // + 0 medium, + 1 big
    const int32_t colMedium = o >= 0 ? 0 : 2;
    const int32_t colBig = o >= 0 ? 1 : 3;
    const int8_t(*r)[5] = NetCtrl_Table.acRule;
    const bool opposite = static_cast<int64_t>(d) * o <= 0;
    // A rule's strength is the smaller of its two memberships; the order of the entries must match
    // the weights below.
    const int32_t strength[9] = {Min(mo[0], md[0]), Min(mo[0], md[1]), Min(mo[1], md[0]),
                                 Min(mo[1], md[1]), Min(mo[2], md[0]), Min(mo[2], md[1]),
                                 Min(mo[1], md[2]), Min(mo[0], md[2]), Min(mo[2], md[2])};
    // The first six weights come from the rule table. The last three cover a small loss change and
    // favour a raise when rate and loss move in opposite directions or one stands still.
    const int32_t weight[9] = {r[row + 1][colBig],
                               r[row][colBig],
                               r[row + 1][colMedium],
                               r[row][colMedium],
                               r[row + 1][4],
                               r[row][4],
                               opposite ? 1 : 0,
                               opposite ? 2 : 0,
                               o == 0 ? 0 : ((opposite && nc->iCurLoss < 601) ? 1 : -1)};
    float num = 0.0f;
    float den = 0.0f;
    for (int32_t i = 0; i < 9; ++i) {
        num += static_cast<float>(weight[i] * strength[i]);
        den += static_cast<float>(strength[i]);
    }
    // The weighted mean is cut towards zero, so -0.9 means no step.
    out = den > 0.0f ? static_cast<int8_t>(num / den) : 0;
    // Steps down must first use up the count: from 5, four results of -1 are turned into 0 while
    // the count falls to 1, and the fifth passes. Raises pass at once and refill it up to 6.
    const int32_t cnt = nc->iCtrlCnt + out;
    if ((out > 0 && cnt < 0) || (out < 0 && cnt > 0)) {
        out = 0;
    }
    nc->iCtrlCnt = Min(Max(cnt, 0), 6);
    nc->cLastOut = out;
    if (out != 0) {
        nc->iLossAcc = nc->iCurLoss;
        nc->iBwAcc = f;
        nc->iAccSteps = 0;
    } else {
        Accumulate(nc, f);
        // Restarts the reference after a long time without a step, which keeps the sums bounded.
        if (nc->iAccSteps > 60000) {
            nc->iLossAcc = nc->iCurLoss;
            nc->iBwAcc = f;
            nc->iAccSteps = 0;
        }
    }
    *outp = out;
    return ZIDIRI_OK;
}

// Derives iTargetRed from the class counts of the last report: a level is found first, then
// smoothed into iRedScore, and the target follows with hysteresis.
uint32_t ZNA_ZIDIRI_Redundancy_Control(ZNA_ZIDIRI_NETCTRL_STRU* nc)
{
    if (nc == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    const ZNA_ZIDIRI_CV_PAIR_STRU* c = nc->stLastReport.astLoss;
    int32_t prev = 0;
    int32_t level = 0;
    // Scores depth n, with class k counting at most k + 1 times, and keeps the deepest n that
    // still adds 40. Counts 5, 2, 1 with nonzero values score 160, 220, 240; depth 2 adds 60,
    // depth 3 just 20, so the level is 200.
    for (int32_t n = 1; n <= ZIDIRI_NC_CLASSES; ++n) {
        int32_t s = 0;
        for (int32_t k = 0; k < ZIDIRI_NC_CLASSES; ++k) {
            if (k < n) {
                s += 20 * (k + 1) * static_cast<int32_t>(c[k].ulCount);
            } else if (c[k].ulValue != 0) {
                s += 20 * n * static_cast<int32_t>(c[k].ulCount);
            }
        }
        if (s - prev >= 40) {
            level = 100 * n;
        }
        prev = s;
    }
    // From no redundancy the target goes to 1 at once, without smoothing, and the score starts at
    // the level found.
    if (nc->iTargetRed == 0) {
        nc->iTargetRed = level >= 100 ? 1 : 0;
        nc->iRedScore = level;
        return ZIDIRI_OK;
    }
    int32_t& k = nc->iRedScore;
    // A level far below the score lowers it by a fixed 20; otherwise it moves a fifth of the gap.
    // From 100 towards 200 it reads 120, 136, 148, 158, 166, 172.
    if (level + 100 < k) {
        k -= 20;
    } else {
        k += (level - k) / 5;
    }
    // The two thresholds lie apart to stop flapping: a target of 2 falls at 110 or less and rises
    // at 270 or more.
    if (k <= 100 * nc->iTargetRed - 90) {
        nc->iTargetRed--;
    } else if (k >= 100 * nc->iTargetRed + 70) {
        nc->iTargetRed++;
    }
    return ZIDIRI_OK;
}

// Applies a signed step to the total send rate, then splits that total into packet size,
// redundancy depth and rate per copy, within the limits from SetParams.
uint32_t ZNA_ZidIRI_ZidIRI_NetCtrl_SetCodecAndRed(ZNA_ZIDIRI_NETCTRL_STRU* nc, int8_t ctrl)
{
    if (nc == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU c;
    if (ZNA_ZidIRI_NetCtrl_GetCodecInfo(nc, &c) != ZIDIRI_OK) {
        return ZIDIRI_ERR_GETCODEC;
    }
    const _ZNA_ZIDIRI_CODEC_PARAMS_STRU old = c;
    const ZidIRIParam& p = nc->stParam;
    if (!IsOpus(c)) {
        nc->iCurRed = 0;
        return ZIDIRI_ERR_NOINFO;
    }
    nc->iCurRed = Max(nc->iCurRed, p.redDepth);
    const int32_t* t = ZNA_ZidIRI_NetCtrl_RateTable(c.sampleRate);
    if (t == nullptr) {
        return ZIDIRI_ERR_NOINFO;
    }
    ZNA_ZIDIRI_Redundancy_Control(nc);

    bool need = false;
    // Decides whether loss justifies depth from the session's class counts. Fewer than 10 reports
    // count as no loss; once the history is full, several entries above the threshold or a high
    // session mean are needed.
    if (nc->ulReportCount < ZIDIRI_NC_LOSS_HISTORY) {
        const int32_t avg = nc->ulReportCount < 10 ? 0 : static_cast<int32_t>(nc->ulLossSum / nc->ulReportCount);
        need = avg >= p.lossThreshold;
    } else {
        int32_t sum = 0;
        int32_t above = 0;
        for (int32_t v : nc->aiLossHistory) {
            sum += v;
            above += v >= p.lossThreshold ? 1 : 0;
        }
        const int32_t avg = static_cast<int32_t>(nc->ulLossSum / nc->ulReportCount);
        need = (sum > ZIDIRI_NC_LOSS_HISTORY * p.lossThreshold && above > 4) || (above >= 1 && avg >= p.lossThreshold);
    }
    int32_t longRed = 0;
    if (need && nc->ulCumTotal != 0) {
        longRed = 11;
        uint64_t cum = 0;
        // Finds the smallest depth whose classes hold the required share of losses: counts 80, 15,
        // 5 with coverage 950 reach 95 of 100 at the second class, so the depth is 2.
        for (int32_t k = 0; k < ZIDIRI_NC_CLASSES; ++k) {
            cum += nc->aulClassCum[k];
            if (cum * 1000 >= static_cast<uint64_t>(p.lossCoverage) * nc->ulCumTotal) {
                longRed = k + 1;
                break;
            }
        }
    }
    // The configured redDepth is applied last and wins even over maxRedDepth.
    nc->iTargetRed = Max(p.redDepth, Min(p.maxRedDepth, Max(nc->iTargetRed, longRed)));
    if (nc->iSetCodecLogCnt++ % 5 == 0) {
        ZIDIRI_LOG(2,
                   ". zidIRI SetCodecAndRed,ctrl %4d,get rate %6d pks %5d,lossR %4d ired %3d,needRed %3d,tmpRed %5d,"
                   "longRed %3d,maxRedDepth %3d,lastOut %3d",
                   ctrl, c.bitRate, c.packetSize, nc->iCurLoss, nc->iCurRed, need ? 1 : 0, nc->iTargetRed, longRed,
                   p.maxRedDepth, nc->cLastOut);
    }
    const int32_t o = GetBitRateIndex(static_cast<int32_t>(c.bitRate), t);
    // GetBitRateIndex returns 0 for an unknown rate too, so the entry is compared again to tell
    // that from a real index 0.
    if (t[o] != static_cast<int32_t>(c.bitRate)) {
        return ZIDIRI_ERR_NOINFO;
    }
    const int32_t sr = static_cast<int32_t>(c.sampleRate);
    int32_t size = static_cast<int32_t>(c.packetSize);
    if (size == 0) {
        ZIDIRI_LOG(1, ". ZNA_ZidIRI_ZidIRI_NetCtrl_SetCodecAndRed Sampling rate switching");
        return ZIDIRI_ERR_APP;
    }
    // A reference into the shared state: changes to depth last even when the function returns
    // early below.
    int32_t& depth = nc->iCurRed;
    // Present total for all copies plus 320 bits per packet. At 48000 with 960 samples, 32000 and
    // depth 1 it is 80000; a step of -2 then aims at 64000.
    const int32_t u = sr * 320 / size + static_cast<int32_t>(c.bitRate) * (depth + 1);
    const int32_t unit = sr == 16000 ? (ctrl > 0 ? 3000 : 2000) : (sr == 24000 ? 1000 : 4000);
    const int32_t w = u + ctrl * unit * (depth + 1);
    bool best = false;
    if (ctrl > 0) {
        bool shrunk = false;
        // High rates are followed by shorter packets: from index 6, or at the upper limit, a raise
        // takes 20 ms off the packet.
        if ((o >= 6 || o >= nc->iUpperIdx) && size > p.minPacketSamples) {
            size -= sr / 50;
            shrunk = true;
            if (size <= 0) {
                ZIDIRI_LOG(1, ". ZNA_ZidIRI_ZidIRI_NetCtrl_SetCodecAndRed Sampling rate switching");
                return ZIDIRI_ERR_APP;
            }
        }
        best = !shrunk && o == nc->iUpperIdx && size == p.minPacketSamples;
    } else if (ctrl < 0) {
        // With the lowest rate and the longest packet in use, the remaining way down is to give up
        // one redundant copy.
        if (o == nc->iLowerIdx && size == p.maxPacketSamples) {
            nc->ucFloorFlag = 1;
            depth = Max(p.redDepth, depth - 1);
        }
        // At low rates headers weigh more, so a step down also lengthens the packet by 20 ms.
        if ((o < 5 || o <= nc->iLowerIdx) && size < p.maxPacketSamples) {
            size += sr / 50;
        }
    }
    // Many redundant copies go with the shortest packet allowed.
    if (depth > 6 && size > p.minPacketSamples) {
        size = p.minPacketSamples;
    }
    // Near a ceiling, or with no loss, raises are collected first: steps of 1 return here four
    // times, and the fifth goes on. A recent block lifts that hold.
    if ((static_cast<int32_t>(c.bitRate) == t[nc->iUpperIdx] && depth == nc->iTargetRed) || nc->iCurLoss == 0 ||
        (u < p.bandwidth && p.bandwidth < w)) {
        nc->cStepAcc = static_cast<int8_t>(nc->cStepAcc + ctrl);
        if (ctrl > 0 && nc->cStepAcc < 5 && u < p.bandwidth && nc->ucBlockFlag == 0) {
            nc->cLastOut = 0;
            return ZIDIRI_OK;
        }
    } else {
        nc->ucBlockFlag = 0;
        nc->cStepAcc = 0;
    }
    const int32_t floorRate = t[nc->iLowerIdx];
    // What is left for payload after the header cost at the new packet size; cap is the number of
    // extra copies that fit at the lowest allowed rate.
    const int32_t avail = Min(p.bandwidth, w) - sr * 320 / size;
    const int32_t y = sr == 24000 ? Min(p.bandwidth / floorRate, 11) : Max(avail / floorRate, 1);
    const int32_t cap = Max(p.redDepth, Min(p.maxRedDepth, y - 1));
    int32_t per = 0;
    bool capped = false;
    if (ctrl < 0) {
        // A step down keeps the depth and takes the reduction from the rate of the copies.
        per = avail / (depth + 1);
    } else {
        const int32_t target = nc->iTargetRed;
        per = avail / (target + 1);
        // Trades depth for rate at 16000: with 50000 available and a target of 3, a copy would get
        // 12500, below 15000, so the depth becomes 2 and a copy gets 16666.
        if (sr == 16000 && nc->iUpperIdx == 9 && p.bandwidth > 142000 && per < t[3] && nc->ucFloorFlag == 0 &&
            target <= 3) {
            depth = Max(p.redDepth, avail / t[3] - 1);
            per = avail / (depth + 1);
        } else if (per < floorRate) {
            // At 24000 the depth grows by at most one per call and just from the upper rate; at
            // other sample rates it goes straight to the affordable cap.
            if (sr == 24000) {
                if (o == nc->iUpperIdx && depth < target) {
                    depth++;
                }
                per = avail / (depth + 1);
            } else {
                depth = cap;
                per = avail / (cap + 1);
                capped = true;
            }
        } else {
            depth = target;
        }
    }
    // Limits depths set by the other branches to what the bandwidth can carry and recalculates the
    // share to match.
    if (!capped && cap < depth) {
        depth = cap;
        per = avail / (cap + 1);
    }
    int32_t idx = per < t[1] ? 0 : Max(HighestAtMost(t, per), 0);
    // With the upper rate and shortest packet already in use, the step is added to the index; the
    // clamp below keeps it within the configured range.
    if (best) {
        idx = Min(nc->iUpperIdx, ctrl + idx);
    }
    idx = Min(Max(idx, nc->iLowerIdx), nc->iUpperIdx);
    c.bitRate = static_cast<uint32_t>(t[idx]);
    c.packetSize = static_cast<uint32_t>(size);
    nc->iHopeBW = sr * 12 / size + t[idx] * (depth + 1) / 8;
    // An unchanged codec needs no hook call; the depth and iHopeBW above are already updated.
    if (memcmp(&c, &old, sizeof(c)) == 0) {
        return ZIDIRI_OK;
    }
    ZIDIRI_LOG(2, "name %s sampe %u size %u rate %u  fec %u loss %u channel %u payload %u res %u", old.name,
               old.sampleRate, old.packetSize, old.bitRate, old.fec, old.lossHint, old.channels, old.payloadType,
               old.res);
    ZIDIRI_LOG(2, "name %s sampe %u size %u rate %u fec %d loss %d channel %u payload %u res %u", c.name, c.sampleRate,
               c.packetSize, c.bitRate, c.fec, c.lossHint, c.channels, c.payloadType, c.res);
    int32_t hook = 0;
    if (ZNA_ZidIRI_NetCtrl_SetCodecInfo(nc, &c, &hook) != ZIDIRI_OK) {
        ZIDIRI_LOG(1, ". ZNA_ZidIRI_ZidIRI_NetCtrl_SetCodecAndRed,Set Codec err %d,rate %d ps %d", hook, c.bitRate,
                   c.packetSize);
        return ZIDIRI_ERR_SETCODEC;
    }
    return ZIDIRI_OK;
}

// Keeps the last five reports in a ring; ulIndex names the slot written next, which is the oldest
// once the ring is full.
uint32_t ZNA_ZidIRI_NetCtrl_UpdateRedState(ZNA_ZIDIRI_NETCTRL_STRU* nc, const ZNA_ZIDIRI_NET_REPORT_STRU* report,
                                           int32_t lossRate, int32_t depth)
{
    if (nc == nullptr || report == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    ZNA_ZIDIRI_RED_STATE_STRU& s = nc->stRedState;
    const uint32_t i = s.ulIndex % 5;
    s.aucLossRate[i] = static_cast<uint8_t>(lossRate);
    s.aucDepth[i] = static_cast<uint8_t>(depth);
    for (uint32_t k = 0; k < ZIDIRI_NC_CLASSES; ++k) {
        s.aucClass[i][k] = static_cast<uint8_t>(report->astLoss[k].ulCount);
    }
    s.ulIndex = (i + 1) % 5;
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_NetCtrl_GetRedState(ZNA_ZIDIRI_NETCTRL_STRU* nc, ZNA_ZIDIRI_RED_STATE_STRU* out)
{
    if (nc == nullptr || out == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    *out = nc->stRedState;
    return ZIDIRI_OK;
}

// Returns the highest table rate that is at most the target and less than 30000 below it, or 0. At
// 48000 a target of 90000 gives 64000, but 100000 gives 0; targets below 1 come back unchanged.
int32_t GetMatchBitRate(int32_t target, const int32_t* table)
{
    if (target < 1) {
        return target;
    }
    int32_t best = 0;
    for (int32_t i = 0; i < ZIDIRI_RATE_TABLE; ++i) {
        if (table[i] <= target && target - table[i] < 30000 && table[i] > best) {
            best = table[i];
        }
    }
    return best;
}

int32_t GetBitRateIndex(int32_t rate, const int32_t* table)
{
    for (int32_t i = 0; i < ZIDIRI_RATE_TABLE; ++i) {
        if (table[i] == rate) {
            return i;
        }
    }
    return 0;
}

// Splits a fixed budget among three streams, less 12000 for each redundant copy. With depth 1 a
// copy has 88000, so the 16000 table gives 30000, 23000 and 12000, and iAssignedBW is 130000.
uint32_t ZNA_ZidIRI_NetCtrl_Assign_BandWidth(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t unused, const int32_t* table,
                                             int32_t* r1, int32_t* r2, int32_t* r3)
{
    (void)unused;
    if (nc == nullptr || table == nullptr || r1 == nullptr || r2 == nullptr || r3 == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    const int32_t a = nc->iTargetRed;
    const int32_t b = 188000 - 12000 * a;
    const int32_t share = b / (a + 1);
    const int32_t fifth = share / 5;
    const int32_t e = fifth >= 10000 ? 30000 : 3 * fifth;
    const int32_t d2 = fifth >= 11500 ? 23000 : 2 * fifth;
    const bool split = e > 12002 && d2 < e;
    if (split) {
        *r1 = GetMatchBitRate(e, table);
        *r2 = GetMatchBitRate(d2, table);
    } else {
        *r1 = GetMatchBitRate(0, table);
        *r2 = GetMatchBitRate(share, table);
    }
    *r3 = GetMatchBitRate(12000, table);
    // If the third rate is not below the second, the first two are merged: 15000 and 10000 become
    // a single 25000. Without a first rate the second is dropped as well.
    if (*r3 >= *r2) {
        *r2 = *r1 != 0 ? GetMatchBitRate(split ? e + d2 : share, table) : 0;
        *r1 = 0;
    }
    nc->iAssignedBW = (*r1 + *r2 + *r3) * (a + 1);
    return ZIDIRI_OK;
}

uint32_t ZNA_ZIDIRI_3GRedundancy_Control(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t quality)
{
    if (nc == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    // Grades 1 to 5 give depths 1, 1, 2, 3, 3; anything else turns redundancy off.
    nc->iCurRed = quality >= 1 && quality <= 5 ? NetCtrl_Table.aiRedByQuality[quality - 1] : 0;
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_NetCtrl_GetNetQulity(int32_t value, int32_t* out)
{
    if (out == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    *out = Quality(value);
    return ZIDIRI_OK;
}
