/*
 * Turns a launch link into login-information JSON and hands it to a shared UI plug-in through the
 * host. Start builds the JSON once, attaches a component whose messages land in Arrival, then
 * delivers the gateway's support message; Arrival answers a pre-login request with the stored
 * text. Both work on the same object through the component's privateData, so it must stay alive
 * while the host can still call Arrival.
 */
#include "SessionWindow.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>

#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "HGrammar.h"

namespace krxviewer {

namespace {

constexpr int32_t kSupportInfo = 0x3701;
constexpr int32_t kPreLoginRequest = 0x3783;
constexpr int32_t kPreLoginInfo = 0x3703;
constexpr uint32_t kSessionWindowModule = 0x300B;
constexpr uint32_t kGatewayModule = 0x370A;

// The folder the program was started from: the bundle's, also through a
// wrapper that starts it under the bundle's name.
std::string ProgramFolder(const char* argv0)
{
  // A path given at the start wins over /proc/self/exe, which names the file really running.
  // Everything before the last slash is kept: /opt/krx/bin/viewer gives /opt/krx/bin.
  if (argv0 != nullptr && strchr(argv0, '/') != nullptr) {
    std::string p(argv0);
    return p.substr(0, p.rfind('/'));
  }
  char path[PATH_MAX];
  // readlink adds no terminating NUL, so one byte of the buffer is held back for it.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  path[n] = '\0';
  std::string p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// 1 Chinese, 2 English, 0 the system's language.
int LanguageType(const std::string& value)
{
  // Takes the number itself or a locale that begins with the language code: "zh_CN" gives 1,
  // "en-US" gives 2, and an empty or other value gives 0.
  if (value == "1" || value.rfind("zh", 0) == 0) return 1;
  if (value == "2" || value.rfind("en", 0) == 0) return 2;
  return 0;
}

// strnlen stops at the field's end, so an array filled to its last byte without a NUL is not read
// past.
std::string Text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

std::string BundledSharedUIPlugin(const char* argv0)
{
  const std::string folder = ProgramFolder(argv0);
  if (folder.empty()) return std::string();
  // The path keeps its ".." and is relative to the program's folder, so /opt/krx/bin leads to
  // /opt/krx/PlugIns.
  const std::string path = folder + "/../PlugIns/libHSessionBarPlugin.so";
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

std::string LoginInfoJson(const std::string& link, int x, int y, int w, int h)
{
  HGrammar grammar;
  grammar.Parse(link);
  std::unique_ptr<HLoginInfo> login(new HLoginInfo());
  std::unique_ptr<HUserInfo> user(new HUserInfo());
  grammar.BuildLoginInfo(*login);
  grammar.BuildUserInfo(*user);
  const auto& args = grammar.GetArgumentsMap();
  auto arg = [&args](const char* key) {
    auto it = args.find(key);
    // A missing key gives an empty string; a value is percent-decoded here, so "a%20b" becomes "a
    // b".
    return it == args.end() ? std::string()
                            : QUrl::fromPercentEncoding(QByteArray::fromStdString(it->second)).toStdString();
  };
  // What the grammar's records do not carry (a link without login data) comes from the pairs.
  auto either = [&arg](const std::string& built, const char* key) { return built.empty() ? arg(key) : built; };
  // A session type of 0 counts as not set and is sent as 1.
  const int sessionType = login->sessionType == 0 ? 1 : login->sessionType;
  nlohmann::json screen = {{"count", 1},
                           {"majorId", 0},
                           {"screenRect", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}},
                           {"details", {{{"screenId", 0}, {"x", x}, {"y", y}, {"w", w}, {"h", h}}}}};
  nlohmann::json info = {
      {"role", 0},
      {"isMultiScreenDisplay", false},
      {"sessionType", sessionType},
      {"useSmartBall", 1},
      {"isFullScreen", true},
      {"background", 0},
      {"TMVInfo", {{"agentVersion", arg("agentVersion")}}},
      {"ClientUserInfo",
       {{"userName", either(Text(user->userName, sizeof user->userName), "userName")},
        {"tenantId", arg("tenantId")},
        {"pxUrl", either(Text(user->pxUrl, sizeof user->pxUrl), "pxUrl")},
        {"companyId", arg("companyId")},
        {"sharedSpaceId", ""},
        {"desktopSid", grammar.GetVmUniqName()},
        {"tokenV2", either(grammar.GetPxToken(), "token")},
        {"domain", Text(user->domain, sizeof user->domain)},
        {"enableShareSpace", true},
        {"languageType", LanguageType(arg("language"))}}},
      {"screenInfo", screen}};
  return info.dump();
}

void SessionWindow::Start(ViewerHost::Handle plugin)
{
  m_plugin = plugin;
  // This layout stands when Qt reports no primary screen.
  QRect g(0, 0, 1920, 1080);
  if (QScreen* screen = QGuiApplication::primaryScreen()) g = screen->geometry();
  // The plug-in handle and the JSON are set before the component is attached, because Arrival
  // reads both from the delivery thread.
  m_loginInfo = LoginInfoJson(m_link, g.x(), g.y(), g.width(), g.height());
  const ViewerHost::Handle me = m_host.AttachComponent("session window", kSessionWindowModule);
  HContext* context = m_host.Context(me);
  // Arrival is static and finds its object through privateData, so the pointer is set before the
  // callback.
  context->privateData = this;
  context->messageArrival = &SessionWindow::Arrival;
  // The access gateway names no role yet: this client is on its own.
  m_host.DeliverText(plugin, {0, kGatewayModule, 0, kSharedUIModule, kSupportInfo},
                     R"({"qorIsSupportShare":true,"roleType":0,"clientId":1})");
}

int SessionWindow::Arrival(HContext* context, HMessage* msg)
{
  auto* self = static_cast<SessionWindow*>(context->privateData);
  // Other message types are ignored, also with 0 as the result.
  if (self == nullptr || msg == nullptr || msg->type != kPreLoginRequest) return 0;
  // Runs on the delivery thread; a delivery from here runs in place.
  self->m_host.DeliverText(self->m_plugin, {0, kSessionWindowModule, 0, kSharedUIModule, kPreLoginInfo},
                           self->m_loginInfo);
  return 0;
}

}  // namespace krxviewer
