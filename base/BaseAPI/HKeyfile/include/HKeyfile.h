// INI settings files ("keyfiles"): [section] headers and key=value lines.
// Every call opens, works on and closes the file; nothing is cached.
#ifndef HKEYFILE_H
#define HKEYFILE_H

#include <set>
#include <string>

#define HKEYFILE_API __attribute__((visibility("default")))

extern "C" {

// 0 when the key was found (value in buffer, maybe empty) or the default was
// copied; -1 on a bad argument, a section name over 29 characters or a missing
// key without default; the bounds-checked copy's code when the default does
// not fit (buffer cleared).
HKEYFILE_API int IniGetString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, int bufferLength, const char* path);
// The value as a decimal int; the default when absent, empty, not a number or
// out of range; -1 on a bad argument.
HKEYFILE_API int IniGetInt(const char* section, const char* key, int defaultValue, const char* path);
// 0 when the file was written, -1 on any failure (the file then stays as it was).
HKEYFILE_API int IniSetString(const char* section, const char* key, const char* value, const char* path);
HKEYFILE_API int IniSetInt(const char* section, const char* key, int value, const char* path);
// 0 when the file was written or is empty; -1 on any failure.
HKEYFILE_API int IniDeleteSection(const char* section, const char* path);
// Adds the section's key names to items. 0 (also for a missing section),
// -9999 on a bad argument, -10000 when the file cannot be opened.
HKEYFILE_API int IniGetStringItems(const char* section, std::set<std::string>& items, const char* path);
}

#endif
