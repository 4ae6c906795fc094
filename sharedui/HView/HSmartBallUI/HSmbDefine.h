// Values shared by the floating-ball panels.
#ifndef HSMB_DEFINE_H
#define HSMB_DEFINE_H

#include <QMetaType>
#include <cstdint>
#include <string>

// Screen edge of the ball and of its docked handle; any other value is no edge.
enum HDirect : int32_t { HDIRECT_LEFT = 1, HDIRECT_TOP = 2, HDIRECT_RIGHT = 3, HDIRECT_BOTTOM = 4 };

// Network quality shown by the ball.
enum HWireKitState : int32_t {
  HWIREKIT_EXCELLENT = 0,
  HWIREKIT_GOOD = 1,
  HWIREKIT_MEDIUM = 2,
  HWIREKIT_POOR = 3,
};

// Arrangement of the ball: bubble and tool bar in a row, or in a column.
enum HLayoutType : int32_t { HLAYOUT_HORIZONTAL = 0, HLAYOUT_VERTICAL = 1 };

Q_DECLARE_METATYPE(HDirect)
Q_DECLARE_METATYPE(HWireKitState)
Q_DECLARE_METATYPE(HLayoutType)

namespace HSmb {

// Limits of one load figure: above medium it is medium, above high it is high.
struct UsageLimit {
  double medium;
  double high;
};

struct UsageLimits {
  UsageLimit cpu;  // fraction
  UsageLimit mem;  // fraction
  UsageLimit gpu;  // percent
};

constexpr UsageLimits USAGE{{0.2, 0.5}, {0.5, 0.8}, {50.0, 80.0}};

// The comparisons use the single-precision 1e-6, widened.
constexpr double kEpsilon = static_cast<double>(1e-6f);

constexpr const char* kGreen = "#64BB5C";
constexpr const char* kOrange = "#ED6F21";
constexpr const char* kRed = "#D94838";

// Registers the edge and network types for queued connections; safe to call repeatedly.
inline void RegisterMetaTypes()
{
  qRegisterMetaType<HDirect>("HDirect");
  qRegisterMetaType<HWireKitState>("HWireKitState");
  qRegisterMetaType<HLayoutType>("HLayoutType");
  qRegisterMetaType<std::string>("std::string");
}

}  // namespace HSmb

#endif
