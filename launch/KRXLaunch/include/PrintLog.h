// The launcher's own small logger: one file in the working directory, every
// entry echoed to standard output.
#ifndef KRX_PRINTLOG_H
#define KRX_PRINTLOG_H

#include <ctime>
#include <fstream>

extern std::fstream logFile;

// The log's one fixed, relative file name; the backslashes are ordinary characters.
extern const char* const KRX_LAUNCH_LOG_NAME;

void PrintLog(const char* srcFile, int line, const char* function, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
time_t getTimeAndPrint();
void SetLogFile(const char* path);
void CloseLogFile();

#define PRINT_LOG(...) PrintLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

#endif
