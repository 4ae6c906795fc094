// Values shared by the floating-ball panels.
#ifndef HSMB_DEFINE_H
#define HSMB_DEFINE_H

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

}  // namespace HSmb

#endif
