// The USB redirection library's client object and the functions the plug-in
// calls. This stand-in only records the calls; a test reads the record.
#ifndef USB_CLIENT_H
#define USB_CLIENT_H

#include <string>
#include <vector>

#include "HModBus.h"

#define USB_CLIENT_API __attribute__((visibility("default")))

using UsbWriteFunc = int (*)(HMessage*, int);

class USB_CLIENT_API UsbClient {
public:
  UsbClient();
  ~UsbClient();
  UsbClient(const UsbClient&) = delete;
  UsbClient& operator=(const UsbClient&) = delete;

  UsbWriteFunc writer = nullptr;
};

USB_CLIENT_API void UsbClientRegistWrite(UsbClient* client, UsbWriteFunc write);
USB_CLIENT_API void UsbClientOnConnect(UsbClient* client);
USB_CLIENT_API void UsbClientWithoutUI(UsbClient* client);
USB_CLIENT_API void UsbClientDisConnect(UsbClient* client);
// body: the data message's body, at least 12 bytes, its first 12 read here.
USB_CLIENT_API void UsbClientHandleData(UsbClient* client, char* body);
// message: a whole UI request (header and body).
USB_CLIENT_API void UsbClientHandleUIData(UsbClient* client, const char* message);

// Test accessors of the stand-in.
namespace usbstandin {
struct Call {
  std::string name;             // "UsbClient", "~UsbClient", "UsbClientOnConnect", ...
  const UsbClient* client = nullptr;
  std::vector<uint8_t> bytes;   // data: first 12 body bytes; UI data: header + body
};
USB_CLIENT_API std::vector<Call> Calls();
USB_CLIENT_API void Clear();
// Sends message through the write function the client registered; -10000 without one.
USB_CLIENT_API int Write(UsbClient* client, HMessage* message, int mode);
}  // namespace usbstandin

#endif
