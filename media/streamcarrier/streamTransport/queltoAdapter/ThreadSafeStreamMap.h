// A frame connection's streams by SSRC, with the filtered snapshots that its
// processing threads walk. Results are copies: a stream removed meanwhile
// stays alive while a caller holds it.
#ifndef THREAD_SAFE_STREAM_MAP_H
#define THREAD_SAFE_STREAM_MAP_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "queltoAdapter/QueltoStreamBase.h"

namespace streamCarrier {

class ThreadSafeStreamMap {
public:
    void Insert(uint32_t ssrc, std::shared_ptr<QueltoStreamBase> stream);
    std::shared_ptr<QueltoStreamBase> GetValueIfExist(uint32_t ssrc);
    // 0 when there is no entry.
    uint32_t GetStreamDirection(uint32_t ssrc);
    std::shared_ptr<QueltoStreamBase> PopValue(uint32_t ssrc);
    void Delete(const uint32_t& ssrc);
    void Delete(const std::shared_ptr<QueltoStreamBase>& stream);
    size_t Size();
    void Clear();
    // Ascending SSRC order; the validity checks run under the map's mutex.
    std::vector<std::shared_ptr<QueltoStreamBase>> GetAll();
    std::vector<std::shared_ptr<QueltoStreamBase>> GetAllValid();
    std::vector<std::shared_ptr<QueltoStreamBase>> GetAllVideoValid();
    std::vector<std::shared_ptr<QueltoStreamBase>> GetAllNotVideoValid();

private:
    template <typename Pred>
    std::vector<std::shared_ptr<QueltoStreamBase>> Select(Pred pred);

    std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<QueltoStreamBase>> m_streams;
};

}  // namespace streamCarrier

#endif
