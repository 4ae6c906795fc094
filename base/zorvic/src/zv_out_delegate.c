/* A library's own sprintf_s and vsprintf_s whose formatting is done by the
 * output engine that another library of the process exports (the logger's).
 * Only the argument checks and the result codes live here; zorvic_output_s is
 * left undefined so that the dynamic linker binds it to that engine. */
#include "zorvic.h"

static int delegate_vsprintf(char* dest, size_t destMax, const char* format, va_list args) {
  if (destMax == 0 || destMax > ZORVIC_MAX_DEST || dest == NULL || format == NULL) {
    if (dest != NULL && destMax != 0) dest[0] = '\0';
    return -1;
  }
  ZorvicOutStream stream;
  stream.count = (int)destMax;
  stream.cur = dest;
  int r = zorvic_output_s(&stream, format, args);
  if (r < 0 || stream.count <= 0) { /* bad format, or no room for the terminator */
    dest[0] = '\0';
    return -1;
  }
  *stream.cur = '\0';
  return r;
}

int sprintf_s(char* dest, size_t destMax, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = delegate_vsprintf(dest, destMax, format, ap);
  va_end(ap);
  return r;
}

#ifndef ZV_DELEGATE_SPRINTF_ONLY
int vsprintf_s(char* dest, size_t destMax, const char* format, va_list args) {
  return delegate_vsprintf(dest, destMax, format, args);
}
#endif
