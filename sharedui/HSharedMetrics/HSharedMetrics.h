// Collaboration metrics: one event record per counted action and one quality
// record on request, both JSON through the metrics schema to the metrics log.
#ifndef HSHARED_METRICS_H
#define HSHARED_METRICS_H

#include <cstdint>
#include <string>

enum HSharedMetricsCode : int32_t {
  HSHARED_METRICS_CREATE_DESKTOP = 0,
  HSHARED_METRICS_CLOSE_UI = 1,
  HSHARED_METRICS_SUBSCRIBER_CLOSE_UI = 2,
  HSHARED_METRICS_SUBSCRIBER_LOGIN = 3,
  HSHARED_METRICS_REMOVE_JOINER = 4,
  HSHARED_METRICS_ENTRY_LOCK = 5,
  HSHARED_METRICS_ENTRY_UNLOCK = 6,
  HSHARED_METRICS_SEIZE_INPUT = 7,
  HSHARED_METRICS_REMOTE_CTL_SWITCH = 8,
  HSHARED_METRICS_REMOTE_CURSOR_SWITCH = 9,
  HSHARED_METRICS_INPUT_MODE = 10,
  HSHARED_METRICS_MICROPHONE_OFF = 11,
  HSHARED_METRICS_MICROPHONE_ON = 12,
  HSHARED_METRICS_SPEAKER_OFF = 13,
  HSHARED_METRICS_SPEAKER_ON = 14,
  HSHARED_METRICS_JOINER_MICROPHONE = 15,
};

class HSharedMetrics {
public:
  static HSharedMetrics* GetInstance();

  void RegisterSharedMetricsEvent();
  void DoSharedMetrics(HSharedMetricsCode code, std::string object);
  void DoSharedQoeMetrics();
  // Masks the name in place, by characters: none or one gives "*", two give
  // "*" and the second, more give "**" and the rest.
  void HandleUserNameSensitivity(std::string& name);

  static constexpr int32_t kEventDataType = 0x370b0000;
  static constexpr int32_t kQoeDataType = 0x370b0001;

private:
  HSharedMetrics() = default;
  // Writes one record of the data type; false when the text does not fit.
  bool Write(int32_t dataType, const std::string& json, const char* emptyError);

  int32_t m_eventId = kEventDataType;
  int32_t m_qoeId = kQoeDataType;
};

#endif
