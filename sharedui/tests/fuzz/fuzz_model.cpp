// libFuzzer target over the model's parsers. The first byte picks the parser,
// the rest is its text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "HJournal.h"
#include "HSharedUIInfo.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // Lines go to a sink that drops them instead of to standard error.
  HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) {
    return 0;
  }
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: model->ParseLoginInfo(text); break;
    case 1: model->ParseScreenInfo(text); break;
    case 2:
      model->SetRole(data[0] & 0x10 ? 2 : 1);
      model->SetSharedSpaceInfo(text);
      break;
    case 3: model->UpdateJoinerList(text); break;
    case 4: HSharedUIInfo::UrlFormat(text); break;
    case 5:
      model->SetCollaborationInfo(text);
      model->JoinerTransforms(text);
      HSharedUIInfo::CheckDataValid(text.c_str(), static_cast<int>(text.size()));
      break;
  }
  for (int i = -1; i <= 4; ++i) {
    model->UpdateShowRect(i);
  }
  model->FindHimSelf();
  return 0;
}
