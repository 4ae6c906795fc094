// Access units of an Annex B H.264 or HEVC clip, cut as a receiver would
// group NAL units into pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quelto_loop {

struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// NAL units as (offset of the start code, offset of the header).
inline std::vector<std::pair<size_t, size_t>> NalStarts(const std::vector<uint8_t>& d)
{
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t i = 0; i + 3 <= d.size(); ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            const size_t sc = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
            out.emplace_back(sc, i + 3);
            i += 2;
        }
    }
    return out;
}

inline bool IsHevc(const std::vector<uint8_t>& d, const std::vector<std::pair<size_t, size_t>>& nals)
{
    // An H.264 stream starts with an AUD (9), SPS (7) or SEI (6); an HEVC one
    // with an AUD (35), VPS (32) or SEI (39): the forbidden bit and the type
    // field tell them apart.
    for (const auto& n : nals) {
        if (n.second >= d.size()) {
            continue;
        }
        const uint8_t b = d[n.second];
        const uint32_t h265 = (b >> 1) & 0x3F;
        if (h265 == 32 || h265 == 35 || h265 == 39) {
            return true;
        }
        const uint32_t h264 = b & 0x1F;
        if (h264 == 7 || h264 == 9 || h264 == 6) {
            return false;
        }
    }
    return false;
}

inline std::vector<AccessUnit> CutAccessUnits(const std::vector<uint8_t>& d)
{
    const auto nals = NalStarts(d);
    const bool hevc = IsHevc(d, nals);
    std::vector<AccessUnit> units;
    AccessUnit cur;
    bool curHasVcl = false;
    for (size_t k = 0; k < nals.size(); ++k) {
        const size_t begin = nals[k].first;
        const size_t end = k + 1 < nals.size() ? nals[k + 1].first : d.size();
        const size_t h = nals[k].second;
        if (h >= d.size()) {
            break;
        }
        bool vcl = false;
        bool firstSlice = false;
        bool key = false;
        bool prefix = false;  // parameter sets, AUD, SEI: they open a new unit after a picture
        if (hevc) {
            const uint32_t t = (d[h] >> 1) & 0x3F;
            vcl = t < 32;
            firstSlice = vcl && h + 2 < d.size() && (d[h + 2] & 0x80) != 0;
            key = t >= 16 && t <= 23;
            prefix = t == 32 || t == 33 || t == 34 || t == 35 || t == 39;
        } else {
            const uint32_t t = d[h] & 0x1F;
            vcl = t == 1 || t == 5;
            firstSlice = vcl && h + 1 < d.size() && (d[h + 1] & 0x80) != 0;  // first_mb_in_slice == 0
            key = t == 5;
            prefix = t == 6 || t == 7 || t == 8 || t == 9;
        }
        if (curHasVcl && (prefix || firstSlice)) {
            units.push_back(std::move(cur));
            cur = AccessUnit();
            curHasVcl = false;
        }
        cur.bytes.insert(cur.bytes.end(), d.begin() + static_cast<long>(begin), d.begin() + static_cast<long>(end));
        cur.key = cur.key || key;
        curHasVcl = curHasVcl || vcl;
    }
    if (!cur.bytes.empty()) {
        units.push_back(std::move(cur));
    }
    return units;
}

}  // namespace quelto_loop
