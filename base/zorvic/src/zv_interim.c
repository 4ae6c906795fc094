/* Interim formatted input until the engine lands. */
#include "zorvic.h"

int vsscanf_s(const char* input, const char* format, va_list args) {
  (void)input; (void)format; (void)args;
  return -1;
}
int sscanf_s(const char* input, const char* format, ...) {
  (void)input; (void)format;
  return -1;
}
