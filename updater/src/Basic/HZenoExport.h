// The library's interface (the engine object and the utilities) is exported;
// everything else stays hidden.
#ifndef HZENO_EXPORT_H
#define HZENO_EXPORT_H

#define HZENO_API __attribute__((visibility("default")))

#endif
