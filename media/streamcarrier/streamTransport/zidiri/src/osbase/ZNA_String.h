// Bounded string and memory wrappers of the adaptive transmission engine.
#ifndef ZNA_STRING_H
#define ZNA_STRING_H

#include <cstddef>
#include <cstdint>

int32_t ZidIRI_strcy(char* dest, size_t destMax, const char* src);
// destMax is the full size of dest, not the room left: with "abc" in an 8-byte buffer, four more
// characters fit before the terminator.
int32_t ZidIRI_strct(char* dest, size_t destMax, const char* src);
int32_t ZidIRI_strncy(char* dest, size_t destMax, const char* src, size_t count);
// Only the sign of the result has a meaning; do not compare it with 1 or -1.
int32_t ZidIRI_strcmp(const char* a, const char* b);
int32_t ZidIRI_strncmp(const char* a, const char* b, size_t count);
int32_t ZNA_ZIDIRI_scmp(const char* a, const char* b);
int32_t ZNA_ZIDIRI_strncmp(const char* a, const char* b, size_t count);
const char* ZidIRI_strstr(const char* text, const char* part);
size_t ZidIRI_strlen(const char* text);
int32_t ZidIRI_memcmp(const void* a, const void* b, size_t count);
char* ZidIRI_itoa(uint32_t value, char* buffer, int32_t radix);
int32_t ZidIRI_mmcy(void* dest, size_t destMax, const void* src, size_t count);
int32_t ZNA_ZIDIRI_mmcpy(void* dest, size_t destMax, const void* src, size_t count);
int32_t ZidIRI_mmset(void* dest, size_t destMax, int32_t c, size_t count);
int32_t ZidIRI_mmmove(void* dest, size_t destMax, const void* src, size_t count);
void* ZidIRI_malloc(size_t size);
void ZidIRI_free(void* p);
// Both arguments are signed. An unsigned length above 0x7FFFFFFF would arrive as a negative number
// and win the minimum.
int32_t ZNA_ZIDIRI_Min(int32_t a, int32_t b);
int32_t ZNA_ZIDIRI_Max(int32_t a, int32_t b);

#endif
