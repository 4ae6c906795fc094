// Error codes, endpoints, base64 and the path and text helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/io_buffer.h"
#include "common/ip_endpoint.h"
#include "common/net_errors.h"
#include "common/string_util.h"
#include "log_capture.h"

namespace bexil {
namespace helpers_test {

using test::LogCapture;

// Each test here sets a helper's result against a table or a few fixed values, and most need no
// set-up beyond their own locals. Where a helper also reports through the log, a LogCapture in
// scope collects the lines, and the test clears it between inputs so that one input's line cannot
// satisfy the check for the next. V4 and V6 build endpoints from text for the address tests, while
// Encode and Decode wrap the base64 calls, free their buffers and hand back plain strings.
TEST(NetErrorToString, NamesAndUnknownCodes) {
  LogCapture log;
  const struct {
    int code;
    const char* text;
  } rows[] = {
      {0, "OK"},
      {-1, "ERR_IO_PENDING"},
      {-27, "ERR_BLOCKED_BY_RESPONSE"},
      {-29, "ERR_CLEARTEXT_NOT_PERMITTED"},
      {-100, "ERR_CONNECTION_CLOSED"},
      {-142, "ERR_MSG_TOO_BIG"},
      {-176, "ERR_NO_BUFFER_SPACE"},
      {-217, "ERR_CERT_END"},
      {-380, "ERR_QUIC_CERT_ROOT_NOT_KNOWN"},
      {-714, "ERR_CERT_DATABASE_CHANGED"},
      {-807, "ERR_DNS_HTTP_FAILED"},
  };
  for (const auto& r : rows) EXPECT_EQ(NetErrorToString(r.code), r.text) << r.code;
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(NetErrorTableSize(), 224);
  // -28 falls between two codes the table above knows, -27 and -29, so a lookup that only checked
  // the range would miss it. The positive 1 is unknown as well.
  for (int unknown : {-28, -128, -808, 1}) {
    LogCapture::Clear();
    EXPECT_EQ(NetErrorToString(unknown), "ERR_<unknown>");
    EXPECT_TRUE(LogCapture::Has("Unknown net error type")) << unknown;
  }
}

TEST(MapSystemError, LinuxErrnoNames) {
  // Level -2 lets verbose lines through. The check for the EAGAIN line below relies on it.
  LogCapture log(-2);
  const struct {
    int os;
    int net;
  } rows[] = {
      {0, OK},
      {EAGAIN, ERR_IO_PENDING},
      {ENOBUFS, ERR_NO_BUFFER_SPACE},
      {EMSGSIZE, ERR_MSG_TOO_BIG},
      {ENOTCONN, ERR_SOCKET_NOT_CONNECTED},
      {ECONNREFUSED, ERR_CONNECTION_REFUSED},
      {EACCES, ERR_ACCESS_DENIED},
      {ENOENT, ERR_FILE_NOT_FOUND},
      {EINVAL, ERR_INVALID_ARGUMENT},
      {EBADF, ERR_INVALID_HANDLE},
      {EMFILE, ERR_INSUFFICIENT_RESOURCES},
      {EPIPE, ERR_CONNECTION_RESET},
      {ECONNRESET, ERR_CONNECTION_RESET},
      {EOPNOTSUPP, ERR_NOT_IMPLEMENTED},
      {EHOSTUNREACH, ERR_ADDRESS_UNREACHABLE},
      {EADDRINUSE, ERR_ADDRESS_IN_USE},
      {EADDRNOTAVAIL, ERR_ADDRESS_INVALID},
      {ENETDOWN, ERR_INTERNET_DISCONNECTED},
      {ETIMEDOUT, ERR_TIMED_OUT},
      {ECANCELED, ERR_ABORTED},
  };
  for (const auto& r : rows) EXPECT_EQ(MapSystemError(r.os), r.net) << std::strerror(r.os);
  EXPECT_TRUE(LogCapture::Has("MapSystemError " + std::to_string(EAGAIN)));
  LogCapture::Clear();
  // The expected line is built with strerror itself, so it follows whatever wording the C library
  // has for 999.
  EXPECT_EQ(MapSystemError(999), ERR_FAILED);
  EXPECT_TRUE(LogCapture::Has("Unknown error " + std::string(std::strerror(999)) + " (999) mapped to ERR_FAILED"));
}

// inet_pton leaves the four address bytes in network order, and IpAddress takes them as raw bytes
// with their count. The port stays in host order.
IpEndPoint V4(const char* text, uint16_t port) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return IpEndPoint(IpAddress(reinterpret_cast<const uint8_t*>(&a), 4), port);
}

IpEndPoint V6(const char* text, uint16_t port) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return IpEndPoint(IpAddress(reinterpret_cast<const uint8_t*>(&a), 16), port);
}

TEST(IpEndPoint, TextForms) {
  EXPECT_EQ(V4("10.0.200.7", 443).ToString(), "10.0.200.7:443");
  EXPECT_EQ(V4("0.0.0.0", 0).address().ToString(), "0.0.0.0");
  EXPECT_EQ(V6("::1", 443).ToString(), "ToString for IPv6 address is not implemented");
  // An endpoint without an address gives the same fixed text as an IPv6 one, so that text does not
  // prove that an address is present.
  EXPECT_EQ(IpEndPoint().ToString(), "ToString for IPv6 address is not implemented");
}

TEST(IpEndPoint, SocketAddressForms) {
  sockaddr_storage area{};
  // len goes in as the room available and comes back as the size used, which is why it is set
  // again before each further conversion.
  socklen_t len = sizeof area;
  ASSERT_TRUE(V4("127.0.0.1", 8443).ToSockAddr(reinterpret_cast<sockaddr*>(&area), &len));
  EXPECT_EQ(len, sizeof(sockaddr_in));
  const auto* in = reinterpret_cast<const sockaddr_in*>(&area);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 8443);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
  IpEndPoint back;
  ASSERT_TRUE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&area), len));
  EXPECT_EQ(back, V4("127.0.0.1", 8443));

  len = sizeof area;
  ASSERT_TRUE(V6("2001:db8::5", 53).ToSockAddr(reinterpret_cast<sockaddr*>(&area), &len));
  EXPECT_EQ(len, sizeof(sockaddr_in6));
  EXPECT_EQ(area.ss_family, AF_INET6);
  EXPECT_TRUE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&area), len));
  EXPECT_EQ(back, V6("2001:db8::5", 53));
  EXPECT_EQ(back.GetFamily(), AF_INET6);

  // Too short an area: nothing written, and a short address is refused.
  len = sizeof(sockaddr_in6) - 1;
  // The fill pattern makes a write visible: had the refused call stored a family, the first byte
  // would no longer be 0x5a.
  std::memset(&area, 0x5a, sizeof area);
  EXPECT_FALSE(V6("::1", 1).ToSockAddr(reinterpret_cast<sockaddr*>(&area), &len));
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&area)[0], 0x5a);
  EXPECT_FALSE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&area), sizeof(sockaddr_in) - 1));
  // The full storage size is passed here, so the length is sufficient and the family alone is the
  // reason for the refusal.
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_FALSE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&unix_family), sizeof unix_family));
  EXPECT_EQ(back, V6("2001:db8::5", 53));  // unchanged

  LogCapture log;
  len = sizeof area;
  EXPECT_EQ(IpEndPoint().GetFamily(), 0);
  EXPECT_TRUE(LogCapture::Has("Unknown SockAddrFamily type"));
  EXPECT_FALSE(IpEndPoint().ToSockAddr(reinterpret_cast<sockaddr*>(&area), &len));
}

TEST(IpEndPoint, KitAddressConversions) {
  for (const IpEndPoint& e : {V4("192.0.2.9", 4433), V6("fe80::1:2", 80)}) {
    // Both conversions are checked as a round trip, for the whole endpoint and for the host part,
    // once in each address family.
    const quic::QuicSocketAddress kit = ToQuicSocketAddress(e);
    ASSERT_TRUE(kit.IsInitialized());
    EXPECT_EQ(kit.port(), e.port());
    EXPECT_EQ(FromQuicSocketAddress(kit), e);
    EXPECT_EQ(FromQuicIpAddress(kit.host()), e.address());
  }
  // "No address" must survive in both directions: an empty endpoint becomes an uninitialized kit
  // address, and an uninitialized one becomes an empty endpoint.
  EXPECT_FALSE(ToQuicSocketAddress(IpEndPoint()).IsInitialized());
  EXPECT_EQ(FromQuicSocketAddress(quic::QuicSocketAddress()), IpEndPoint());
  EXPECT_TRUE(FromQuicIpAddress(quic::QuicIpAddress()).empty());
}

TEST(IoBuffer, LastReferenceFrees) {
  RefPtr<SizedIoBuffer> a = MakeRef<SizedIoBuffer>(1472);
  EXPECT_TRUE(a->HasOneRef());
  // Copying into an IoBuffer pointer shares the count of the SizedIoBuffer, so a is no longer the
  // sole owner until b lets go.
  RefPtr<IoBuffer> b = a;
  EXPECT_FALSE(a->HasOneRef());
  b.reset();
  EXPECT_TRUE(a->HasOneRef());
  EXPECT_EQ(a->size(), 1472u);
}

std::string Encode(const std::string& in) {
  size_t n = 0;
  char* out = Base64Encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &n);
  // The string copies n bytes by count, since the result is compared in full. The byte at n must
  // be a terminator that n does not count, and the buffer belongs to the caller, who releases it
  // with free.
  std::string s(out, n);
  EXPECT_EQ(out[n], '\0');
  std::free(out);
  return s;
}

// Null as "<null>".
std::string Decode(const std::string& in) {
  size_t n = 0;
  unsigned char* out = Base64Decode(in.data(), in.size(), &n);
  // A refusal is a null buffer, so it has to be told apart before the copy and the terminator
  // check, which would both read through it.
  if (!out) return "<null>";
  std::string s(reinterpret_cast<char*>(out), n);
  EXPECT_EQ(out[n], '\0');
  std::free(out);
  return s;
}

TEST(Base64, StandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(Encode(plain), coded);
    // The empty text is encoded but not decoded: decoding nothing is a refusal, as LenientDecoding
    // checks, and not an empty result.
    if (*coded) {
      EXPECT_EQ(Decode(coded), plain) << coded;
    }
  }
  // All 256 byte values, with NUL and the bytes above 0x7f among them. 256 is 85 groups of three
  // plus one byte, so the text also ends in a padded group.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Decode(Encode(all)), all);
}

TEST(Base64, LenientDecoding) {
  LogCapture log;
  // Characters outside the alphabet are skipped before grouping: without the line break, eight
  // characters remain, two groups that give five bytes.
  EXPECT_EQ(Decode("Zm9v\r\nYmE="), "fooba");
  EXPECT_EQ(Decode(" Zm 9v\xff"), "foo");
  EXPECT_EQ(Decode("Zg==Zm9v"), "f");  // nothing after the padded group
  EXPECT_TRUE(log.Lines().empty());
  // line tells whether the refusal logs a bad count. "Zm9" has three usable characters and logs;
  // "Z===" has four, so its count passes and it is refused without that line.
  const struct {
    const char* text;
    bool line;
  } refused[] = {{"", true}, {"Zm9", true}, {"  \n", true}, {"Z===", false}, {"====", false}};
  for (const auto& r : refused) {
    LogCapture::Clear();
    EXPECT_EQ(Decode(r.text), "<null>") << r.text;
    EXPECT_EQ(LogCapture::Has("count is invalid"), r.line) << r.text;
  }
}

TEST(SplitString, Pieces) {
  using V = std::vector<std::string>;
  // The ends differ: a leading delimiter yields an empty first piece, while a trailing one adds
  // nothing after "b". An empty delimiter leaves the text whole, and an empty text is one empty
  // piece.
  const struct {
    const char* text;
    const char* delimiter;
    V pieces;
  } rows[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},
      {"a,b,", ",", {"a", "b"}},
      {"a::b", "::", {"a", "b"}},
      {"abc", "", {"abc"}},
      {"abc", ";", {"abc"}},
      {"", ",", {""}},
  };
  for (const auto& r : rows) EXPECT_EQ(SplitString(r.text, r.delimiter), r.pieces) << r.text << " / " << r.delimiter;
}

TEST(PathHelpers, AbsoluteAndWritable) {
  // The process id in the name keeps test runs in parallel from sharing, and removing, one
  // directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bexil_paths_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "sub");
  // The path goes down, up and down again, so the result matches only if the ".." is resolved. sub
  // has to exist, since a missing path resolves to "".
  const std::string dotted = (dir / "sub" / ".." / "sub").string();
  EXPECT_EQ(MakeAbsolutePath(dotted.c_str()), (dir / "sub").string());
  EXPECT_EQ(MakeAbsolutePath(nullptr), "");
  EXPECT_EQ(MakeAbsolutePath((dir / "missing").c_str()), "");
  EXPECT_TRUE(IsPathWritable(dir.string()));
  EXPECT_FALSE(IsPathWritable(""));
  EXPECT_FALSE(IsPathWritable((dir / "missing").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace helpers_test
}  // namespace bexil
