#include <stdint.h>

/* Availability state report step of the management loop; reporting is not built yet. */
void ha_report_state(int64_t) {}
