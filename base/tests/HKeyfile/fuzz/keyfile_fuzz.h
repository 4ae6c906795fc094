// The keyfile reader's fuzz body, shared with the unit test that replays what
// it found. The input is a settings file; every call reads it from disk, as
// the product's callers do, and the writers rewrite it in place.
#ifndef KEYFILE_FUZZ_H
#define KEYFILE_FUZZ_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "HKeyfile.h"

namespace keyfilefuzz {

inline void FuzzKeyfile(const uint8_t* data, size_t size)
{
    char path[] = "/tmp/keyfilefuzzXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return;
    }
    size_t off = 0;
    while (off < size) {
        const ssize_t w = write(fd, data + off, size - off);
        if (w <= 0) {
            break;
        }
        off += static_cast<size_t>(w);
    }
    close(fd);
    static const char* const kSections[] = {"Limits", "Version", "General", ""};
    static const char* const kKeys[] = {"MaxDownloadBytes", "version", "name", ""};
    char value[64];
    for (const char* section : kSections) {
        std::set<std::string> items;
        (void)IniGetStringItems(section, items, path);
        for (const char* key : kKeys) {
            (void)IniGetString(section, key, "default", value, sizeof value, path);
            (void)IniGetInt(section, key, -1, path);
        }
        for (const std::string& key : items) {
            (void)IniGetString(section, key.c_str(), nullptr, value, sizeof value, path);
        }
    }
    (void)IniSetString("General", "name", "fuzz", path);
    (void)IniSetInt("Limits", "MaxDownloadBytes", 7, path);
    (void)IniDeleteSection("Version", path);
    (void)IniGetString("General", "name", nullptr, value, sizeof value, path);
    unlink(path);
}

}  // namespace keyfilefuzz

#endif
