// Reference frame ids of a frame or packet. The standalone library keeps 16
// fixed entries; the stream carrier's build keeps a list without a limit.
#ifndef TARN_BASE_TARN_REFLIST_H
#define TARN_BASE_TARN_REFLIST_H

#include <cstdint>
#if defined(TARN_BUILD_CARRIER)
#include <vector>
#endif

namespace tarn {

constexpr uint32_t kMaxRefFrames = 16;

class RefIdList {
public:
#if defined(TARN_BUILD_CARRIER)
    uint32_t Capacity() const { return 0xFFFFFFFFu; }
    uint32_t Size() const { return static_cast<uint32_t>(m_ids.size()); }
    void Clear() { m_ids.clear(); }
    bool Push(uint32_t id)
    {
        m_ids.push_back(id);
        return true;
    }
    uint32_t operator[](uint32_t i) const { return i < m_ids.size() ? m_ids[i] : 0; }

private:
    std::vector<uint32_t> m_ids;
#else
    uint32_t Capacity() const { return kMaxRefFrames; }
    uint32_t Size() const { return m_size; }
    void Clear() { m_size = 0; }
    bool Push(uint32_t id)
    {
        if (m_size >= kMaxRefFrames) {
            return false;
        }
        m_ids[m_size++] = id;
        return true;
    }
    uint32_t operator[](uint32_t i) const { return i < m_size ? m_ids[i] : 0; }

private:
    uint32_t m_ids[kMaxRefFrames] = {};
    uint32_t m_size = 0;
#endif
public:
    // Copies at most the given count (and at most the capacity) from another list.
    void AssignFrom(const RefIdList& other, uint32_t count)
    {
        Clear();
        for (uint32_t i = 0; i < count && i < other.Size(); ++i) {
            if (!Push(other[i])) {
                break;
            }
        }
    }
};

}  // namespace tarn

#endif
