/*
 * Runs a launch link through HGrammar and writes the result as lines of text. The login and user
 * records are built even if parsing or one of the builds fails, so the text shows whatever could
 * be read and ends with a note on what is incomplete. Credentials are taken from the argument map
 * only to print their sizes.
 */
#include "HGrammarSummary.h"

#include <cstring>
#include <memory>
#include <sstream>

#include "HGrammar.h"

namespace {

// Keys whose values are credentials; only their lengths are shown.
const char* const kSecretKeys[] = {"token",         "accept_token",    "randomKey", "randomId",
                                   "loginTicket",   "addressTicket",   "loginInfoTicket"};

// Bounded by the field width, because a 64-byte gateway address may have no terminator.
std::string Field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

std::string Or(const std::string& s, const char* fallback) { return s.empty() ? std::string(fallback) : s; }

std::string Address(const std::string& ip, int port) {
  std::ostringstream o;
  // A colon marks an IPv6 address, which needs brackets to set off the port: "[fe80::2]:8443".
  if (ip.find(':') != std::string::npos)
    o << '[' << ip << "]:" << port;
  else
    o << ip << ':' << port;
  return o.str();
}

}  // namespace

std::string HGrammarLoginSummary(const char* link) {
  std::ostringstream out;
  // A null link is treated as an empty one.
  const std::string text = link ? link : "";
  out << "launch link: " << text.size() << " bytes\n";

  HGrammar grammar;
  if (!grammar.Parse(text))
    out << (text.empty() ? "parse: empty link\n" : "parse: stopped at a piece without '=' (pairs before it kept)\n");
  const auto& args = grammar.GetArgumentsMap();
  auto value = [&args](const char* key) {
    auto it = args.find(key);
    return it == args.end() ? std::string() : it->second;
  };

  // Zero-filled records, as the viewer hands them in.
  std::unique_ptr<HLoginInfo> login(new HLoginInfo());
  // The empty parentheses zero the record, which matters because the builders leave fields without
  // a key untouched.
  std::unique_ptr<HUserInfo> user(new HUserInfo());
  const bool loginOk = grammar.BuildLoginInfo(*login);
  const bool userOk = grammar.BuildUserInfo(*user);

  if (login->useGw != 0) {
    out << "connection: through access gateway\n";
    out << "gateways: " << login->gwCount;
    // The second limit keeps the loop inside gwInfo whatever gwCount says.
    for (int i = 0; i < login->gwCount && i < 16; ++i)
      out << (i == 0 ? " " : ", ") << Address(Field(login->gwInfo[i].ip, sizeof(login->gwInfo[i].ip)), login->gwInfo[i].port);
    out << '\n';
    if (login->farmId[0]) out << "farm: " << Field(login->farmId, sizeof(login->farmId)) << '\n';
  } else {
    out << "connection: direct to the desktop\n";
  }
  out << "server: "
      << (login->vmInfo.ip[0] ? Address(Field(login->vmInfo.ip, sizeof(login->vmInfo.ip)), login->vmInfo.port)
                              : std::string("(none)"))
      << '\n';
  out << "session type: " << login->sessionType << '\n';
  out << "user: " << Or(Field(user->userName, sizeof(user->userName)), "(none)");
  if (login->userId[0]) out << " (id " << Field(login->userId, sizeof(login->userId)) << ')';
  out << '\n';
  out << "desktop: " << grammar.GetVmUniqName();
  const std::string os = Field(user->vmOsType, sizeof(user->vmOsType));
  if (!os.empty()) out << " (" << os << ')';
  out << '\n';
  if (user->pxUrl[0]) out << "portal: " << Field(user->pxUrl, sizeof(user->pxUrl)) << '\n';
  // If the login build stopped before the role was set, it is still 0 and prints as "no".
  out << "shared space: " << (login->roleType == 2 ? "yes" : "no") << '\n';

  bool any = false;
  for (const char* key : kSecretKeys) {
    // Tests presence, so a key with an empty value is listed with 0 bytes. The list holds the same
    // keys as kCredentialKeys in HGrammar.cpp; a new secret belongs in both.
    if (args.count(key) == 0) continue;
    out << (any ? ", " : "secrets: ") << key << ' ' << value(key).size() << " bytes";
    any = true;
  }
  if (any) out << '\n';
  if (!loginOk || !userOk)
    out << "incomplete:" << (loginOk ? "" : " login data") << (userOk ? "" : " user data") << '\n';
  return out.str();
}
