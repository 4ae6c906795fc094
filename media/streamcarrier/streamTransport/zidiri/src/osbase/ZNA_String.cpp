/*
 * Puts one thin layer between the engine and the C library's string, memory and heap calls. The
 * copying, appending and filling wrappers pass the destination size on to the bounds-checked _s
 * functions and hand back their result code, with 0 for success. The memory wrappers first turn a
 * zero count into success, and some of them log a failure before returning it. No state is kept
 * between calls.
 */
#include "osbase/ZNA_String.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zidiri/ZNA_ZidIRI_String.h"
#include "zorvic.h"

int32_t ZidIRI_strcy(char* dest, size_t destMax, const char* src)
{
    return strcpy_s(dest, destMax, src);
}

int32_t ZidIRI_strct(char* dest, size_t destMax, const char* src)
{
    return strcat_s(dest, destMax, src);
}

// A zero count with a non-zero destMax reports success and leaves dest as it was, without writing
// a terminator. A caller that needs an empty string has to set it up itself.
int32_t ZidIRI_strncy(char* dest, size_t destMax, const char* src, size_t count)
{
    if (count == 0) {
        if (destMax != 0) {
            return 0;
        }
        return strncpy_s(dest, 1, src, count);
    }
    return strncpy_s(dest, destMax, src, count);
}

int32_t ZidIRI_strcmp(const char* a, const char* b)
{
    return strcmp(a, b);
}

int32_t ZidIRI_strncmp(const char* a, const char* b, size_t count)
{
    return strncmp(a, b, count);
}

int32_t ZNA_ZIDIRI_scmp(const char* a, const char* b)
{
    return strcmp(a, b);
}

int32_t ZNA_ZIDIRI_strncmp(const char* a, const char* b, size_t count)
{
    return strncmp(a, b, count);
}

const char* ZidIRI_strstr(const char* text, const char* part)
{
    return strstr(text, part);
}

size_t ZidIRI_strlen(const char* text)
{
    return strlen(text);
}

int32_t ZidIRI_memcmp(const void* a, const void* b, size_t count)
{
    return memcmp(a, b, count);
}

// The buffer's size is not passed in. The longest result, 4294967295, needs 11 bytes with its
// terminator, so provide at least that. A radix other than 10 or 16 returns null and leaves the
// buffer untouched.
char* ZidIRI_itoa(uint32_t value, char* buffer, int32_t radix)
{
    if (buffer == nullptr) {
        return nullptr;
    }
    if (radix == 10) {
        snprintf(buffer, 20, "%u", value);
    } else if (radix == 16) {
        snprintf(buffer, 20, "%x", value);
    } else {
        return nullptr;
    }
    return buffer;
}

int32_t ZidIRI_mmcy(void* dest, size_t destMax, const void* src, size_t count)
{
    // Returns before either pointer or destMax is looked at, so an empty copy succeeds even with
    // null pointers.
    if (count == 0) {
        return 0;
    }
    return memcpy_s(dest, destMax, src, count);
}

int32_t ZNA_ZIDIRI_mmcpy(void* dest, size_t destMax, const void* src, size_t count)
{
    int32_t rc = ZidIRI_mmcy(dest, destMax, src, count);
    if (rc != 0) {
        ZIDIRI_LOG(1, "destmax %u count %u (errorNo = %d)", static_cast<unsigned>(destMax),
                   static_cast<unsigned>(count), rc);
    }
    return rc;
}

int32_t ZidIRI_mmset(void* dest, size_t destMax, int32_t c, size_t count)
{
    if (count == 0) {
        return 0;
    }
    int32_t rc = memset_s(dest, destMax, c, count);
    if (rc != 0) {
        ZIDIRI_LOG(1, "!!--error -memset_s(errorNo = %d, destmax = %d, c = %p, count = %d)", rc,
                   static_cast<int>(destMax), reinterpret_cast<void*>(static_cast<intptr_t>(c)),
                   static_cast<int>(count));
    }
    return rc;
}

// Source and destination may overlap here, which the mmcy copies do not allow; use this one to
// shift data within a buffer.
int32_t ZidIRI_mmmove(void* dest, size_t destMax, const void* src, size_t count)
{
    if (count == 0) {
        return 0;
    }
    int32_t rc = memmove_s(dest, destMax, src, count);
    if (rc != 0) {
        ZIDIRI_LOG(1, "!!--error ZNA_memmove_s(errorNo = %d, destmax = %d, count = %d)", rc,
                   static_cast<int>(destMax), static_cast<int>(count));
    }
    return rc;
}

void* ZidIRI_malloc(size_t size)
{
    // malloc(0) may return a non-null pointer; here size 0 gives null, so a null result does not
    // by itself mean that memory ran out.
    return size == 0 ? nullptr : malloc(size);
}

void ZidIRI_free(void* p)
{
    free(p);
}

int32_t ZNA_ZIDIRI_Min(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

int32_t ZNA_ZIDIRI_Max(int32_t a, int32_t b)
{
    return a > b ? a : b;
}
