// libFuzzer target: the web bootstrap's reading of what it is given from
// outside. The first byte picks the input: the launch link (its parameters,
// the agent version and the program it names), the portal's JSON answer (the
// download location), or an entry name of a downloaded archive, which the
// check may only accept when it stays inside the folder it is unpacked into.
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "ShellApp.h"
#include "UrlParser.h"
#include "entry_name_judge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  const QString text = QString::fromUtf8(bytes);
  switch (data[0] % 3) {
    case 0: {
      UrlParser parser(text);
      (void)parser.pxHost();
      (void)parser.sessionType();
      ShellApp app(text);
      (void)app.isKrx2();
      break;
    }
    case 1: {
      ShellApp app(QString("pxUrl=https://px"));
      QString location = app.parseResult("https://px", bytes);
      if (!location.isEmpty() && !location.endsWith('/')) abort();
      break;
    }
    default:
      if (SafeEntryName(text) && !EntryStaysInside(text)) abort();
      break;
  }
  return 0;
}
