// Shared pieces of the audio and command stream tests: a table of the engine
// functions that records what the streams hand over before passing it on.
#ifndef SC_STREAM_TEST_SUPPORT_H
#define SC_STREAM_TEST_SUPPORT_H

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "queltoAdapter/QueltoAdapter.h"

namespace sctest {

// Puts a copy of the engine's function table in front of the adapter, with four entries replaced
// by static functions that copy their arguments before calling the engine or, for real-time sends
// and audio pulls, a test's override. These functions have no object argument, so they find the
// recorder through s_self. Recording and reading share m_mu, and the readers return copies, so a
// test may look while streams are running. The overrides are read without the lock, so set them
// while no such call is in progress.
struct SentAudio {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> padding;
    QueltoAudioDataInfo info;
};

// One recorder at a time; installed by its constructor, removed by its destructor.
class EngineRecorder {
public:
    EngineRecorder()
    {
        // The whole table is copied first, so the entries not replaced below still lead to the
        // engine.
        m_table = QueltoEngineApiTable();
        m_table.StreamInputAudioData = &InputAudio;
        m_table.StreamSetParams = &SetParams;
        m_table.StreamInputRealTimeData = &InputRealTime;
        m_table.StreamGetAudioData = &GetAudio;
        // Set before the table goes in, because a hook may run as soon as the adapter uses it.
        s_self = this;
        QueltoAdapterSetTableForTest(&m_table);
    }
    ~EngineRecorder()
    {
        // Reverse of the constructor's order: a hook reached after s_self is null would
        // dereference it.
        QueltoAdapterSetTableForTest(nullptr);
        s_self = nullptr;
    }

    std::vector<SentAudio> Audio()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_audio;
    }
    // Values given for one stream parameter key, as raw bytes.
    std::vector<std::vector<uint8_t>> Params(uint32_t key)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        std::vector<std::vector<uint8_t>> out;
        for (const auto& p : m_params) {
            if (p.first == key) {
                out.push_back(p.second);
            }
        }
        return out;
    }
    std::vector<std::pair<std::vector<uint8_t>, QueltoRealTimeDataInfo>> RealTime()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_realTime;
    }
    std::vector<QueltoAudioOutParams> Pulls()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_pulls;
    }
    // When set, answers real-time sends in place of the engine.
    std::function<int32_t(const uint8_t*, uint32_t, const QueltoRealTimeDataInfo*)> realTimeOverride;
    // When set, answers audio pulls in place of the engine.
    std::function<int32_t(uint8_t*, uint32_t*, QueltoAudioDataInfo*)> pullOverride;

private:
    static int32_t InputAudio(const QueltoStreamHandle* s, uint8_t* data, uint32_t len, const QueltoAudioDataInfo* info)
    {
        {
            // The lock ends with this block; held across the engine call, it would deadlock if
            // that call came back into a hook.
            std::lock_guard<std::mutex> lk(s_self->m_mu);
            SentAudio a;
            a.payload.assign(data, data + len);
            if (info->paddingData != nullptr) {
                a.padding.assign(info->paddingData, info->paddingData + info->paddingLen);
            }
            // Copies the struct alone. Its paddingData still points at the caller's memory, so
            // read the bytes from a.padding later.
            a.info = *info;
            s_self->m_audio.push_back(std::move(a));
        }
        return QueltoEngineApiTable().StreamInputAudioData(s, data, len, info);
    }
    static int32_t SetParams(const QueltoStreamHandle* s, uint32_t key, const void* value)
    {
        // Value size by key, since the call passes an untyped pointer without a length. Key 0
        // copies a bitrate struct and key 2 an error correction struct; a key of size 0 is
        // recorded with an empty value.
        static const size_t kSizes[] = {sizeof(QueltoStreamBitrateParams), 4, sizeof(QueltoErrorCorrectionParams),
                                        sizeof(QueltoRTPExtHeadParams), sizeof(QueltoJitterBufferParams), 0, 4, 0,
                                        0, 4, 0, 4};
        // Without a value or a known size nothing is recorded, but the call still goes on to the
        // engine.
        if (value != nullptr && key < 12) {
            std::lock_guard<std::mutex> lk(s_self->m_mu);
            const auto* p = static_cast<const uint8_t*>(value);
            s_self->m_params.emplace_back(key, std::vector<uint8_t>(p, p + kSizes[key]));
        }
        return QueltoEngineApiTable().StreamSetParams(s, key, value);
    }
    static int32_t InputRealTime(const QueltoStreamHandle* s, uint8_t* data, uint32_t len,
                                 const QueltoRealTimeDataInfo* info)
    {
        {
            std::lock_guard<std::mutex> lk(s_self->m_mu);
            s_self->m_realTime.emplace_back(std::vector<uint8_t>(data, data + len), *info);
        }
        // Called after the lock is released, so an override may itself use the recorder's readers.
        if (s_self->realTimeOverride) {
            return s_self->realTimeOverride(data, len, info);
        }
        return QueltoEngineApiTable().StreamInputRealTimeData(s, data, len, info);
    }
    static int32_t GetAudio(const QueltoStreamHandle* s, uint8_t* buf, uint32_t* len, const QueltoAudioOutParams* out,
                            QueltoAudioDataInfo* info)
    {
        {
            std::lock_guard<std::mutex> lk(s_self->m_mu);
            s_self->m_pulls.push_back(*out);
        }
        if (s_self->pullOverride) {
            return s_self->pullOverride(buf, len, info);
        }
        return QueltoEngineApiTable().StreamGetAudioData(s, buf, len, out, info);
    }

    static inline EngineRecorder* s_self = nullptr;
    QueltoApiTable m_table;
    std::mutex m_mu;
    std::vector<SentAudio> m_audio;
    // Kept in call order, so the last entry Params returns for a key is the newest value.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> m_params;
    std::vector<QueltoAudioOutParams> m_pulls;
    std::vector<std::pair<std::vector<uint8_t>, QueltoRealTimeDataInfo>> m_realTime;
};

}  // namespace sctest

#endif
