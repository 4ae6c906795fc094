// The updater tool's option store: options registered by name (and short
// name), values read from the command line. Messages go to standard output.
#ifndef CMD_INTERPRETER_H
#define CMD_INTERPRETER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct CmdInfo {
  std::string shortName;
  std::string fullName;
  std::string help;
  std::string value;
  bool set = false;
};

class CmdInterpreter {
public:
  // The failure value of the registration and lookup calls.
  static constexpr uint32_t kInvalid = static_cast<uint32_t>(-1);

  explicit CmdInterpreter(uint32_t firstId = 0) : m_nextId(firstId) {}

  uint32_t AddCmdInfo(const CmdInfo& info);
  uint32_t AddCmdInfo(const std::string& fullName, const std::string& shortName, const std::string& help);
  uint32_t SetCmdInfo(const std::string& name, const std::string& value);
  int ParseCmd(int argc, const char* const* argv);
  // The arguments without the program name.
  int ParseCmd(const std::vector<std::string>& arguments);
  bool IsSetCmd(const std::string& name) const;
  std::string GetCmdValue(const std::string& name) const;
  void ShowUsage() const;
  void ShowValue() const;

private:
  void ShowNames(const CmdInfo& info) const;
  void ShowCmdInfo(const CmdInfo& info) const;
  void ShowCmdValue(const CmdInfo& info) const;

  uint32_t m_nextId;
  std::map<std::string, uint32_t> m_names;
  std::map<uint32_t, CmdInfo> m_cmds;
};

#endif
