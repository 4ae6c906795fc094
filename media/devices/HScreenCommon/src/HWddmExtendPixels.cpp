/*
 * Adds a padding to the width of screen 0, or takes it off again, directly in the caller's array,
 * when a later screen's size matches; the first match ends the search with true, and without a
 * match the array stays as it was.
 */
#include "HWddmExtendPixels.h"

#include "HJournal.h"

namespace {
// The lower bound of two matters because DecreasedPixels writes to screens[1].
bool LayoutOk(const HScreenInfo* screens, unsigned count) { return screens != nullptr && count >= 2 && count <= 4; }
}  // namespace

bool HWddmExtendPixels::ExtendPixels(HScreenInfo* screens, unsigned count, unsigned padding) {
  if (!LayoutOk(screens, count)) return false;
  for (unsigned i = 1; i < count; ++i) {
    if (screens[i].width == screens[0].width && screens[i].height == screens[0].height) {
      screens[0].width += static_cast<int32_t>(padding);
      HJournal::GetInstance()->Log(__FILE__, __LINE__, "ExtendPixels", " ", "", HLOG_INFO, "Use Padding %d",
                                   static_cast<int>(padding));
      return true;
    }
  }
  return false;
}

bool HWddmExtendPixels::DecreasedPixels(HScreenInfo* screens, unsigned count, unsigned padding) {
  if (!LayoutOk(screens, count)) return false;
  for (unsigned i = 1; i < count; ++i) {
    // With a padding of 8, widths of 1928 and 1920 at equal height match: screen 0 goes back to
    // 1920, and a left edge of 1928 on screen 1 becomes 1920.
    if (screens[i].width + static_cast<int32_t>(padding) == screens[0].width &&
        screens[i].height == screens[0].height) {
      screens[0].width -= static_cast<int32_t>(padding);
      screens[1].left -= static_cast<int32_t>(padding);
      HJournal::GetInstance()->Log(__FILE__, __LINE__, "DecreasedPixels", " ", "", HLOG_INFO, "Use Padding %d",
                                   static_cast<int>(padding));
      return true;
    }
  }
  return false;
}
