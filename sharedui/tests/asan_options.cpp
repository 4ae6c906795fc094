// libHJournal exports a digit table of its bounds-checked copy that these
// programs' own copy also defines; the address sanitizer would take the two for
// one global defined twice. Compiled in, so that test discovery sees it too.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
  return "detect_odr_violation=0";
}
