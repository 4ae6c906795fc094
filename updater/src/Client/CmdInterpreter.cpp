/*
 * Keeps command-line options in two maps: one from a long or short name to an id, the other from
 * the id to the option's data, so both names reach the same entry. Options must be registered with
 * AddCmdInfo before ParseCmd runs, since unregistered names are merely reported. Parsing marks
 * options as set and stores their values, which the query and display methods then read.
 */
#include "CmdInterpreter.h"

#include <cstdio>

// The checks all come before an id is taken, so a refused option changes nothing. With a first id
// of 100, three accepted options get 100, 101 and 102, and a refusal between them leaves no gap.
uint32_t CmdInterpreter::AddCmdInfo(const CmdInfo& info) {
  const std::string& s = info.shortName;
  const std::string& f = info.fullName;
  if (!s.empty() && m_names.count(s)) {
    printf("short cut %s exist", s.c_str());
    return kInvalid;
  }
  if (s.empty() && f.empty()) {
    printf("short cut and fullname is empty. At least specify one");
    return kInvalid;
  }
  if (!f.empty() && m_names.count(f)) {
    printf("full name %s exist", f.c_str());
    return kInvalid;
  }
  if (!f.empty() && f[0] != '-') {
    printf("invalid full name %s", f.c_str());
    return kInvalid;
  }
  if (!s.empty() && s[0] != '-') {
    printf("invalid full name %s", s.c_str());
    return kInvalid;
  }
  uint32_t id = m_nextId++;
  CmdInfo copy = info;
  // A non-empty initial value marks the option as set, whatever the caller left in the flag.
  copy.set = !copy.value.empty();
  if (!f.empty()) m_names[f] = id;
  if (!s.empty()) m_names[s] = id;
  m_cmds[id] = copy;
  return id;
}

uint32_t CmdInterpreter::AddCmdInfo(const std::string& fullName, const std::string& shortName,
                                    const std::string& help) {
  CmdInfo info;
  info.fullName = fullName;
  info.shortName = shortName;
  info.help = help;
  return AddCmdInfo(info);
}

uint32_t CmdInterpreter::SetCmdInfo(const std::string& name, const std::string& value) {
  auto it = m_names.find(name);
  if (it == m_names.end()) {
    printf("not exist cmd:%s \n", name.c_str());
    return kInvalid;
  }
  CmdInfo& info = m_cmds[it->second];
  // Values of an option already set are joined: "-t a -t b" gives "ab". ParseCmd relies on this by
  // first adding an empty text for the name and then the value.
  info.value = info.set ? info.value + value : value;
  info.set = true;
  return it->second;
}

int CmdInterpreter::ParseCmd(int argc, const char* const* argv) {
  if (argc < 2 || !argv) return 0;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  return ParseCmd(arguments);
}

int CmdInterpreter::ParseCmd(const std::vector<std::string>& arguments) {
  std::string current;
  for (const std::string& arg : arguments) {
    // A leading "-" makes an argument an option name, so a value cannot begin with one.
    if (!arg.empty() && arg[0] == '-') {
      SetCmdInfo(arg, "");
    } else {
      if (current.empty() || current[0] != '-') printf("invalid format at: %s\n", arg.c_str());
      SetCmdInfo(current, arg);
    }
    // A value is remembered as well, which lets an option take one value: in "-t a b", "b" finds
    // "a" as its predecessor and is reported as misplaced.
    current = arg;
  }
  // Unknown names and misplaced values are printed but do not make the parse fail.
  return 0;
}

bool CmdInterpreter::IsSetCmd(const std::string& name) const {
  auto it = m_names.find(name);
  // at() finds its entry because AddCmdInfo enters names and data under the same id. The name must
  // be given with its dash here, whereas GetCmdValue adds a missing one.
  return it != m_names.end() && m_cmds.at(it->second).set;
}

std::string CmdInterpreter::GetCmdValue(const std::string& name) const {
  std::string key = !name.empty() && name[0] == '-' ? name : "-" + name;
  auto it = m_names.find(key);
  return it == m_names.end() ? std::string() : m_cmds.at(it->second).value;
}

void CmdInterpreter::ShowNames(const CmdInfo& info) const {
  printf("%s", info.fullName.c_str());
  if (!info.fullName.empty() && !info.shortName.empty()) printf(", ");
  printf("%s", info.shortName.c_str());
}

void CmdInterpreter::ShowCmdInfo(const CmdInfo& info) const {
  ShowNames(info);
  printf("\n\t: %s ", info.help.c_str());
  if (!info.value.empty()) printf("\n\t: default:%s", info.value.c_str());
  printf("\n");
}

void CmdInterpreter::ShowCmdValue(const CmdInfo& info) const {
  ShowNames(info);
  const char* shown = !info.value.empty() ? info.value.c_str() : info.set ? "USED" : "UNUSED";
  printf(" : %s ", shown);
  printf("\n");
}

void CmdInterpreter::ShowUsage() const {
  // The map is ordered by id, so options appear in the order of their registration.
  for (const auto& entry : m_cmds) ShowCmdInfo(entry.second);
}

void CmdInterpreter::ShowValue() const {
  for (const auto& entry : m_cmds) ShowCmdValue(entry.second);
}
