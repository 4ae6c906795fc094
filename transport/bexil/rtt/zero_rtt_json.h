// The text form of the 0-RTT persistence file:
// {"zeroRtts":[{"zeroRttKey":"…","zeroRttTicket":"…","zeroRttTransParams":"…"},…]}
#pragma once

#include <string>
#include <vector>

namespace bexil {

struct ZeroRttRecord {
  std::string key;
  std::string ticket;
  std::string values;
};

class ZeroRttJson {
 public:
  ZeroRttJson() = default;
  // An empty text gives an empty list; otherwise the text is read (a failure
  // keeps the records read before it).
  explicit ZeroRttJson(const std::string& text);
  virtual ~ZeroRttJson() = default;

  // False on a malformed text (logged).
  virtual bool ReadFromString(const std::string& text);
  virtual std::string WriteToString() const;

  void AddRecord(std::string key, std::string ticket, std::string values);
  const std::vector<ZeroRttRecord>& records() const { return records_; }

 private:
  std::vector<ZeroRttRecord> records_;
};

}  // namespace bexil
