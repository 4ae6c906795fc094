// File-local state and readers of the OS detection, reachable by its tests.
#ifndef HHOSTPROFILE_INTERNAL_H
#define HHOSTPROFILE_INTERNAL_H

#include <stdio.h>

#include <string>

#include "HHostProfile.h"

extern int g_osType;
extern bool g_detecOs;
extern bool g_isOrvaneTC;
extern char g_tcName[32];

namespace CLIENT_OS_TYPE {
extern std::string g_infoFilePath;
extern std::string g_oldFilePath;
}  // namespace CLIENT_OS_TYPE

std::string GetClientOSTypeLinux();
std::string GetClientOSTypeFromConfigFile();
std::string GetTCConfileFilePath();
bool IsTermXXDevice(const char* model);
void GetMacOSChipType(KRX_CLIENT_OS_TYPE& code);

// Machine statistics helpers.
int ParseMemInfo(FILE* file, const char* name, int nameLength);
int GetNNums(int n, const char* text);

#endif
