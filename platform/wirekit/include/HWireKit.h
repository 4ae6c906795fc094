// Network helpers: interface and address facts, interface-bound name
// resolution and ICMP echo.
#ifndef HWIREKIT_H
#define HWIREKIT_H

#include <string>
#include <vector>

#define HWIREKIT_API __attribute__((visibility("default")))

// What one echo gave; callers do not need to read it.
struct HWIREKIT_API tagIcmpResult {
  int rttMs = -1;
  int sequence = 0;
};

class HWIREKIT_API HWire {
public:
  // The MAC ("aa:bb:cc:dd:ee:ff", lower case) of the first interface that is up
  // and has an address, else of the first non-loopback interface with a MAC; empty when none.
  static std::string GetStrMacAddr();
  // The first IPv4 and the first IPv6 address (a global one before a link-local one)
  // of the interface with that MAC; 0 when the interface exists, -1 otherwise.
  static int GetLocalIpAddress(const std::string& mac, std::string& ipv4, std::string& ipv6);
  // The name of the interface with that MAC; empty when none.
  static std::string GetInterfaceName(const std::string& mac);

  static bool IsIPAddress(const std::string& text);
  static bool IsIPv4Address(const std::string& text);
  static bool IsIPv6Address(const std::string& text);

  // The IPv4 addresses of domain, asked of dnsServer ("addr", "addr:port" or
  // "[v6addr]:port") only, from the interface named bind (or the local address
  // bind); gives up after timeoutMs. Empty when nothing was found.
  static std::vector<std::string> ParseDomainByInterface(const std::string& bind, const std::string& domain,
                                                         const std::string& dnsServer, int timeoutMs);

  // Opens the echo socket (an unprivileged ping socket, else a raw one); 0 on success.
  static int Init();
  // 0 when the address answered an ICMP echo within a second (three tries).
  static int Ping(const std::string& address, tagIcmpResult* result);
  static int Destroy();

  // Test seam: these addresses, plus those in KRX_WIRE_UNREACHABLE (comma-separated;
  // "*" for every address outside loopback), count as unreachable and are never sent to.
  static void SetUnreachableAddresses(const std::vector<std::string>& addresses);
};

#endif
