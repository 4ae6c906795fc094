// The strategy file "algorithm.json": a tree of parameter nodes that reads
// and checks it, the strategy record it fills, and the process-wide object
// that loads it and picks the current strategy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quic/base/values.h"

namespace quic {

class OmnivexParam {
 public:
  virtual ~OmnivexParam() = default;
  // Reads one JSON value; false with `error` set when it does not fit.
  virtual bool Parse(const base::Value& value, std::string* error) = 0;
  virtual bool Validate(std::string* /*error*/) { return true; }
  bool has_value() const { return has_value_; }

 protected:
  explicit OmnivexParam(bool has_value) : has_value_(has_value) {}
  bool has_value_;
};

class OmnivexIntParam : public OmnivexParam {
 public:
  explicit OmnivexIntParam(int32_t def) : OmnivexParam(true), value_(def) {}
  bool Parse(const base::Value& value, std::string* error) override;
  int32_t value() const { return value_; }

 private:
  int32_t value_;
};

class OmnivexBoolParam : public OmnivexParam {
 public:
  OmnivexBoolParam(bool def, bool has_value) : OmnivexParam(has_value), value_(def) {}
  bool Parse(const base::Value& value, std::string* error) override;
  bool value() const { return value_; }

 private:
  bool value_;
};

using OmnivexNameTable = std::vector<std::pair<std::string, uint32_t>>;

// "valid values are: " and every name, each followed by ", ".
std::string OmnivexValidValuesText(const OmnivexNameTable& names);

class OmnivexEnumParam : public OmnivexParam {
 public:
  OmnivexEnumParam(OmnivexNameTable names, uint32_t def) : OmnivexParam(true), names_(std::move(names)), value_(def) {}
  bool Parse(const base::Value& value, std::string* error) override;
  uint32_t value() const { return value_; }

 private:
  OmnivexNameTable names_;
  uint32_t value_;
};

// A string of comma-separated names, blanks around them ignored.
class OmnivexEnumListParam : public OmnivexParam {
 public:
  explicit OmnivexEnumListParam(OmnivexNameTable names) : OmnivexParam(false), names_(std::move(names)) {}
  bool Parse(const base::Value& value, std::string* error) override;
  const std::vector<uint32_t>& values() const { return values_; }

 private:
  OmnivexNameTable names_;
  std::vector<uint32_t> values_;
};

// An object whose keys are the group's children, read in ascending key order.
class OmnivexParamGroup : public OmnivexParam {
 public:
  bool Parse(const base::Value& value, std::string* error) override;

 protected:
  OmnivexParamGroup() : OmnivexParam(false) {}
  // The node of a key; null for a key the group does not know.
  virtual OmnivexParam* Child(const std::string& key) = 0;
  // Non-null: errors from inside the group carry "in \"name\": ".
  virtual const char* PrefixName() const { return nullptr; }
  // After every key was read.
  virtual bool Finish(std::string* /*error*/) { return true; }
};

class OmnivexClientInformation : public OmnivexParamGroup {
 public:
  OmnivexClientInformation();
  const OmnivexEnumListParam& network_type() const { return network_type_; }

 protected:
  OmnivexParam* Child(const std::string& key) override;
  const char* PrefixName() const override { return "ClientInformation"; }

 private:
  OmnivexEnumListParam network_type_;
};

class OmnivexAlgorithmSettings : public OmnivexParamGroup {
 public:
  OmnivexAlgorithmSettings();
  const OmnivexEnumParam& congestion_control_type() const { return congestion_control_type_; }
  const OmnivexIntParam& initial_stream_window_kb() const { return initial_stream_window_kb_; }
  const OmnivexIntParam& initial_congestion_window() const { return initial_congestion_window_; }
  const OmnivexIntParam& startup_time_for_one_rtt() const { return startup_time_for_one_rtt_; }
  const OmnivexEnumParam& packet_delay_optimizer() const { return packet_delay_optimizer_; }
  // Derived when the group is read.
  uint32_t window_tag() const { return window_tag_; }
  uint32_t congestion_window_tag() const { return congestion_window_tag_; }

 protected:
  OmnivexParam* Child(const std::string& key) override;
  const char* PrefixName() const override { return "Algorithm"; }
  bool Finish(std::string* error) override;

 private:
  OmnivexEnumParam congestion_control_type_;
  OmnivexIntParam initial_stream_window_kb_;
  OmnivexIntParam initial_congestion_window_;
  OmnivexIntParam startup_time_for_one_rtt_;
  OmnivexEnumParam packet_delay_optimizer_;
  uint32_t window_tag_;
  uint32_t congestion_window_tag_;
};

// One element of "Strategy"; copied whole.
class OmnivexAlgorithmStrategy : public OmnivexParamGroup {
 public:
  enum FlowType : uint32_t { kFlowUrl = 1, kFlowMedia = 3 };
  enum AckMode : uint32_t { kAckAggregation = 0, kAckDefault = 1 };
  enum PdoLevel : uint32_t { kPdo0 = 0, kPdo1 = 1, kPdo2 = 2, kPdo3 = 3, kPdoDefault = 4 };

  OmnivexAlgorithmStrategy();
  OmnivexAlgorithmStrategy(const OmnivexAlgorithmStrategy&) = default;
  OmnivexAlgorithmStrategy& operator=(const OmnivexAlgorithmStrategy&) = default;
  ~OmnivexAlgorithmStrategy() override = default;

  // The whole element was read without error.
  bool valid() const { return has_value(); }
  const OmnivexEnumParam& flow_type() const { return flow_type_; }
  const OmnivexClientInformation& client_information() const { return client_information_; }
  const OmnivexAlgorithmSettings& algorithm() const { return algorithm_; }
  const OmnivexEnumParam& ack_mode() const { return ack_mode_; }
  const OmnivexBoolParam& using_pacing() const { return using_pacing_; }

 protected:
  OmnivexParam* Child(const std::string& key) override;
  const char* PrefixName() const override { return "Strategy"; }

 private:
  OmnivexEnumParam flow_type_;
  OmnivexClientInformation client_information_;
  OmnivexAlgorithmSettings algorithm_;
  OmnivexEnumParam ack_mode_;
  OmnivexBoolParam using_pacing_;
};

class OmnivexAlgorithmConfig {
 public:
  static OmnivexAlgorithmConfig* GetInstance();
  // Tests build their own; the system uses the instance.
  OmnivexAlgorithmConfig() = default;

  // True for a missing file or one read and accepted whole.
  bool LoadFromFile(const char* path, size_t length);
  // The last strategy of the list; the default one when it is empty.
  OmnivexAlgorithmStrategy GetCurrentStrategy() const;
  size_t strategy_count() const;

 private:
  class Root;
  bool LoadLocked(const std::string& path);
  void CheckCombinations();

  mutable std::mutex mu_;  // loads and copies of the current strategy may overlap
  std::vector<OmnivexAlgorithmStrategy> strategies_;
  bool list_has_value_ = false;
  std::set<uint32_t> combinations_;
};

}  // namespace quic
