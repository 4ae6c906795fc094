/*
 * Loads a JSON strategy file into strategy records and hands out the last one, through a tree of
 * nodes that each check and store their own JSON value. LoadFromFile takes the mutex; LoadLocked
 * reads the text and builds a short-lived root group whose "Strategy" list writes straight into
 * the config's vector. A group maps keys to child nodes, stops at the first error and passes its
 * text upward, where outer groups add context. After a successful parse, repeated flow and network
 * pairs are logged but not rejected. GetCurrentStrategy copies under the same mutex.
 */
#include "algorithm/omnivex_algorithm_config.h"

#include <algorithm>

#include "quic/base/file_util.h"
#include "quic/base/json_reader.h"
#include "quic/base/logging.h"

namespace quic {
namespace {

// An operator's file of a few kilobytes; anything this large is no strategy.
constexpr size_t kMaxStrategyFileSize = 16 * 1024 * 1024;

// Packs four characters with the first in the lowest byte: "IFW5" becomes 0x35574649. The casts
// through uint8_t keep a character above 127 from sign-extending over the other bytes.
uint32_t Tag(const char* t) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) | static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

const OmnivexNameTable& FlowTypeNames() {
  static const OmnivexNameTable t = {{"URL", 1}, {"Media", 3}};
  return t;
}
const OmnivexNameTable& NetworkTypeNames() {
  static const OmnivexNameTable t = {{"WiFi", 0}, {"4G", 1}};
  return t;
}
const OmnivexNameTable kCongestionControlNames = {{"Cubic", 0}, {"Reno", 1}, {"BBR", 2}, {"PCC", 3}, {"BBRv2", 5}};
const OmnivexNameTable kPdoNames = {{"PDO0", 0}, {"PDO1", 1}, {"PDO2", 2}, {"PDO3", 3}, {"Default", 4}};
const OmnivexNameTable kAckModeNames = {{"Aggregation", 0}, {"Default", 1}};

// The kit starts connections with BBR in this system.
constexpr bool kDefaultToBbr = true;

struct TagRow {
  int32_t value;
  const char* tag;
};
constexpr TagRow kWindowTags[] = {{32, "IFW5"}, {64, "IFW6"}, {128, "IFW7"}, {256, "IFW8"}, {512, "IFW9"}, {1024, "IFWa"}};
constexpr TagRow kCongestionWindowTags[] = {{3, "IW03"}, {10, "IW10"}, {20, "IW20"}, {50, "IW50"}};

// Accepts only values listed in the table. Otherwise tag stays untouched and the error lists the
// choices, such as: for "InitialCongestionWindow", valid values are: 3, 10, 20, 50, with the last
// comma kept.
template <size_t N>
bool LookUpTag(const TagRow (&rows)[N], const char* key, int32_t value, uint32_t* tag, std::string* error) {
  for (const TagRow& r : rows)
    if (r.value == value) {
      *tag = Tag(r.tag);
      return true;
    }
  std::string text = "for " + Quoted(key) + ", valid values are: ";
  for (const TagRow& r : rows) text += std::to_string(r.value) + ", ";
  *error = text;
  return false;
}

// The pointer belongs to the table's own string, so the table must outlive its use. Null means the
// value has no name.
const char* NameOf(const OmnivexNameTable& t, uint32_t v) {
  for (const auto& [name, value] : t)
    if (value == v) return name.c_str();
  return nullptr;
}

}  // namespace

std::string OmnivexValidValuesText(const OmnivexNameTable& names) {
  std::string s = "valid values are: ";
  for (const auto& n : names) s += n.first + ", ";
  return s;
}

bool OmnivexIntParam::Parse(const base::Value& value, std::string* error) {
  // Numbers with a fraction or beyond 32 bits arrive as doubles.
  if (!value.is_int()) {
    *error = "should be an integer";
    return false;
  }
  value_ = value.GetInt();
  has_value_ = true;
  return true;
}

// Takes only JSON true or false; 1 and "true" are rejected. A rejected value leaves the stored one
// as it was.
bool OmnivexBoolParam::Parse(const base::Value& value, std::string* error) {
  if (!value.is_bool()) {
    *error = "should be a bool value";
    return false;
  }
  value_ = value.GetBool();
  has_value_ = true;
  return true;
}

// Names match exactly, including case, so "bbr" is refused where "BBR" is accepted. A value that
// is not a string falls through to the same error.
bool OmnivexEnumParam::Parse(const base::Value& value, std::string* error) {
  if (const std::string* s = value.GetIfString()) {
    for (const auto& [name, v] : names_)
      if (name == *s) {
        value_ = v;
        has_value_ = true;
        return true;
      }
  }
  *error = OmnivexValidValuesText(names_);
  return false;
}

bool OmnivexEnumListParam::Parse(const base::Value& value, std::string* error) {
  const std::string* s = value.GetIfString();
  if (!s) {
    *error = OmnivexValidValuesText(names_);
    return false;
  }
  static const char kBlanks[] = "\t\v\f \n\r";
  std::vector<std::string> pieces;
  size_t start = 0;
  // The <= lets the piece after the last comma be read. For "WiFi, 4G" (8 characters) the first
  // piece ends at 4, start becomes 5, " 4G" is trimmed to "4G", and start = 9 ends the loop. Blank
  // pieces are skipped, so "WiFi,,4G" also yields two.
  while (start <= s->size()) {
    size_t comma = s->find(',', start);
    if (comma == std::string::npos) comma = s->size();
    std::string piece = s->substr(start, comma - start);
    const size_t b = piece.find_first_not_of(kBlanks);
    if (b != std::string::npos) pieces.push_back(piece.substr(b, piece.find_last_not_of(kBlanks) - b + 1));
    start = comma + 1;
  }
  if (pieces.empty()) {
    *error = "no value configured. " + OmnivexValidValuesText(names_);
    return false;
  }
  std::vector<uint32_t> values;
  for (const std::string& p : pieces) {
    const auto it = std::find_if(names_.begin(), names_.end(), [&](const auto& n) { return n.first == p; });
    if (it == names_.end()) {
      *error = "invalid value " + Quoted(p) + ". " + OmnivexValidValuesText(names_);
      values_.clear();
      return false;
    }
    if (std::find(values.begin(), values.end(), it->second) != values.end()) {
      *error = "duplicated value " + Quoted(p) + ". ";
      values_.clear();
      return false;
    }
    values.push_back(it->second);
  }
  // Reached only when each piece was known and unique, so a bad list never stores part of its
  // values.
  values_.insert(values_.end(), values.begin(), values.end());
  has_value_ = true;
  return true;
}

// Keys absent from the object leave their children at the defaults, so {} passes for a group whose
// defaults satisfy Finish.
bool OmnivexParamGroup::Parse(const base::Value& value, std::string* error) {
  const base::Value::Dict* dict = value.GetIfDict();
  if (!dict) {
    *error = "value should be enclosed by {}";
    return false;
  }
  // std::map: ascending byte order of the keys.
  for (const auto& [key, child_value] : *dict) {
    std::string inner;
    OmnivexParam* child = Child(key);
    if (!child) {
      inner = "unknown parameter " + Quoted(key);
    } else if (!child->Parse(child_value, &inner)) {
      // Context builds up from the inside. A string given for InitialCongestionWindow yields
      // "should be an integer", this line puts the parameter's name before it, the group adds in
      // "Algorithm": and the enclosing strategy repeats both steps with its own names.
      inner = "invalid value for parameter " + Quoted(key) + ". " + inner;
    } else if (!child->Validate(&inner)) {
      inner = "invalid value for parameter " + Quoted(key) + ". " + inner;
    } else {
      continue;
    }
    *error = PrefixName() ? "in " + Quoted(PrefixName()) + ": " + inner : inner;
    return false;
  }
  // Runs after the last key because it may check values together. has_value_ is set only once it
  // succeeds, which is what a strategy's valid() reports.
  if (!Finish(error)) return false;
  has_value_ = true;
  return true;
}

OmnivexClientInformation::OmnivexClientInformation() : network_type_(NetworkTypeNames()) {}

OmnivexParam* OmnivexClientInformation::Child(const std::string& key) {
  return key == "NetworkType" ? &network_type_ : nullptr;
}

// The two tags must match the numeric defaults, 32 with IFW5 and 3 with IW03, because Finish does
// not run when the file has no "Algorithm" object.
OmnivexAlgorithmSettings::OmnivexAlgorithmSettings()
    : congestion_control_type_(kCongestionControlNames, kDefaultToBbr ? 2 : 0),
      initial_stream_window_kb_(32),
      initial_congestion_window_(3),
      startup_time_for_one_rtt_(1000),
      packet_delay_optimizer_(kPdoNames, 4),
      window_tag_(Tag("IFW5")),
      congestion_window_tag_(Tag("IW03")) {}

OmnivexParam* OmnivexAlgorithmSettings::Child(const std::string& key) {
  if (key == "CongestionControlType") return &congestion_control_type_;
  if (key == "InitialStreamFlowControlReceiveWindow") return &initial_stream_window_kb_;
  if (key == "InitialCongestionWindow") return &initial_congestion_window_;
  if (key == "StartUpTimeForOneRtt") return &startup_time_for_one_rtt_;
  if (key == "PacketDelayOptimizer") return &packet_delay_optimizer_;
  return nullptr;
}

// Turns the two window numbers into tags, for example 128 and 10 into IFW7 and IW10. Both lookups
// go to locals first, so a failure in either leaves both stored tags unchanged.
bool OmnivexAlgorithmSettings::Finish(std::string* error) {
  uint32_t window = 0, cwnd = 0;
  if (!LookUpTag(kWindowTags, "InitialStreamFlowControlReceiveWindow", initial_stream_window_kb_.value(), &window,
                 error))
    return false;
  if (!LookUpTag(kCongestionWindowTags, "InitialCongestionWindow", initial_congestion_window_.value(), &cwnd, error))
    return false;
  window_tag_ = window;
  congestion_window_tag_ = cwnd;
  return true;
}

OmnivexAlgorithmStrategy::OmnivexAlgorithmStrategy()
    : flow_type_(FlowTypeNames(), kFlowUrl), ack_mode_(kAckModeNames, kAckDefault), using_pacing_(false, false) {}

OmnivexParam* OmnivexAlgorithmStrategy::Child(const std::string& key) {
  if (key == "FlowType") return &flow_type_;
  if (key == "ClientInformation") return &client_information_;
  if (key == "Algorithm") return &algorithm_;
  if (key == "AckMode") return &ack_mode_;
  if (key == "UsingPacing") return &using_pacing_;
  return nullptr;
}

// The file's root: one key, "Strategy", bound to the held list.
class OmnivexAlgorithmConfig::Root : public OmnivexParamGroup {
 public:
  explicit Root(OmnivexAlgorithmConfig* config) : list_(config) {}

 protected:
  OmnivexParam* Child(const std::string& key) override { return key == "Strategy" ? &list_ : nullptr; }

 private:
  class List : public OmnivexParam {
   public:
    explicit List(OmnivexAlgorithmConfig* config) : OmnivexParam(false), config_(config) {}
    bool Parse(const base::Value& value, std::string* error) override {
      config_->strategies_.clear();
      config_->list_has_value_ = false;
      const base::Value::List* list = value.GetIfList();
      if (!list) {
        *error = "should be a list object";
        return false;
      }
      for (const base::Value& element : *list) {
        // Parsed into a local, so a rejected element never enters the vector. Writing to
        // strategies_ from here relies on LoadLocked's caller holding mu_.
        OmnivexAlgorithmStrategy s;
        if (!s.Parse(element, error)) return false;
        config_->strategies_.push_back(std::move(s));
      }
      config_->list_has_value_ = true;
      return true;
    }

   private:
    OmnivexAlgorithmConfig* config_;
  };
  List list_;
};

OmnivexAlgorithmConfig* OmnivexAlgorithmConfig::GetInstance() {
  static OmnivexAlgorithmConfig* instance = new OmnivexAlgorithmConfig;  // never destroyed
  return instance;
}

bool OmnivexAlgorithmConfig::LoadFromFile(const char* path, size_t length) {
  // The explicit length means path need not be null-terminated, and the null test keeps
  // std::string from being built on a null pointer.
  const std::string p = path ? std::string(path, length) : std::string();
  std::lock_guard<std::mutex> lock(mu_);
  return LoadLocked(p);
}

bool OmnivexAlgorithmConfig::LoadLocked(const std::string& path) {
  const base::FilePath file(path);
  // A missing file counts as success and leaves the strategies already held in place.
  if (!base::PathExists(file)) {
    VLOG(2) << path << " not exists.";
    return true;
  }
  std::string text;
  if (!base::ReadFileToStringWithMaxSize(file, &text, kMaxStrategyFileSize)) {
    LOG(WARNING) << "read " << path << " failed.";
    return false;
  }
  const std::optional<base::Value> root_value =
      base::JSONReader::Read(text, base::JSON_PARSE_RFC, base::JSONReader::kStackMaxDepth);
  if (!root_value) {
    LOG(WARNING) << "parse " << path << " failed. there may be syntax error";
    return false;
  }
  Root root(this);
  std::string error;
  if (!root.Parse(*root_value, &error)) {
    LOG(WARNING) << "parse failed. " << error;
    return false;
  }
  CheckCombinations();
  return true;
}

void OmnivexAlgorithmConfig::CheckCombinations() {
  combinations_.clear();
  for (const OmnivexAlgorithmStrategy& s : strategies_) {
    for (uint32_t network : s.client_information().network_type().values()) {
      // Packs the pair into one number: Media (3) with 4G (1) gives 301, and 301 / 100 and 301 %
      // 100 give them back below. This needs network values under 100. A strategy without
      // NetworkType adds no key.
      const uint32_t key = s.flow_type().value() * 100 + network;
      if (combinations_.count(key)) {
        const char* flow = NameOf(FlowTypeNames(), key / 100);
        const char* net = NameOf(NetworkTypeNames(), key % 100);
        const std::string names = flow && net ? Quoted(flow) + " + " + Quoted(net) : std::string();
        LOG(WARNING) << "found duplicated subnode (combination of " << names << ") in " << Quoted("Strategy")
                     << ", only the last subnode will take effect.";
      }
      combinations_.insert(key);
    }
  }
}

// Returns a copy made under the lock, so a caller can keep using it while a later load replaces
// the list. With an empty list the result holds the defaults and its valid() is false.
OmnivexAlgorithmStrategy OmnivexAlgorithmConfig::GetCurrentStrategy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return strategies_.empty() ? OmnivexAlgorithmStrategy() : strategies_.back();
}

size_t OmnivexAlgorithmConfig::strategy_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return strategies_.size();
}

}  // namespace quic
