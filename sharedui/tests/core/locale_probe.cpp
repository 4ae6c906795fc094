// Prints the language a login info with the given languageType resolves to
// under the process's locale, and one text of the loaded document.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "HSharedUIInfo.h"

int main(int argc, char** argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: sharedui_locale_probe <languageType>\n");
    return 2;
  }
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  model->ParseLoginInfo(std::string("{\"ClientUserInfo\":{\"languageType\":") + argv[1] + "}}");
  printf("type=%d text=%s\n", static_cast<int>(model->CurrentLanguageType()),
         model->Text("sharers", "HSharedUI").toUtf8().constData());
  return 0;
}
