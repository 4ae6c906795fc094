// Widens or narrows the first screen of a layout of two to four screens by a
// padding, when another screen has its size.
#pragma once

#include "HScreenClient.h"

#define HSCREENCOMMON_API __attribute__((visibility("default")))

class HSCREENCOMMON_API HWddmExtendPixels {
public:
  // Screen 0 gets `padding` more width when a later screen has its width and height.
  static bool ExtendPixels(HScreenInfo* screens, unsigned count, unsigned padding);
  // Undoes that: screen 0 loses `padding` of width when a later screen is that
  // much narrower at the same height, and screen 1's left edge moves back.
  static bool DecreasedPixels(HScreenInfo* screens, unsigned count, unsigned padding);
};
