/*
 * Each function adds an entry with its own name to one process-wide list under a mutex, and the
 * data functions add a copy of the bytes they were given. Nothing is sent from here except by
 * Write, which calls the function the client has registered.
 */
#include "UsbClient.h"

#include <cstring>
#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<usbstandin::Call> g_calls;

// The bytes are copied, so the caller may reuse its buffer at once. The client is kept only as an
// address to compare, as it may be destroyed while its entries remain.
void Record(const char* name, const UsbClient* client, const void* bytes = nullptr, size_t length = 0)
{
  usbstandin::Call call{name, client, {}};
  if (bytes != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    call.bytes.assign(p, p + length);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(std::move(call));
}
}  // namespace

UsbClient::UsbClient()
{
  Record("UsbClient", this);
}

UsbClient::~UsbClient()
{
  Record("~UsbClient", this);
}

void UsbClientRegistWrite(UsbClient* client, UsbWriteFunc write)
{
  if (client != nullptr) {
    client->writer = write;
  }
  Record("UsbClientRegistWrite", client);
}

void UsbClientOnConnect(UsbClient* client)
{
  Record("UsbClientOnConnect", client);
}

void UsbClientWithoutUI(UsbClient* client)
{
  Record("UsbClientWithoutUI", client);
}

void UsbClientDisConnect(UsbClient* client)
{
  Record("UsbClientDisConnect", client);
}

void UsbClientHandleData(UsbClient* client, char* body)
{
  Record("UsbClientHandleData", client, body, 12);
}

void UsbClientHandleUIData(UsbClient* client, const char* message)
{
  HMessage header;
  // Copied out because a char pointer need not be aligned for an HMessage. The header's length
  // then decides how many body bytes are read after it, so the message must really be that long.
  std::memcpy(&header, message, sizeof header);
  Record("UsbClientHandleUIData", client, message, HMESSAGE_HEADER_SIZE + header.length);
}

namespace usbstandin {

std::vector<Call> Calls()
{
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

void Clear()
{
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
}

int Write(UsbClient* client, HMessage* message, int mode)
{
  if (client == nullptr || client->writer == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  // Runs on the caller's thread with no lock held, so the registered function may call back into
  // the recording functions.
  return client->writer(message, mode);
}

}  // namespace usbstandin
