// The device libraries' listener record: two machine words, passed by value.
#ifndef HLISTENER_H
#define HLISTENER_H

#ifndef HLISTENER_DEFINED
#define HLISTENER_DEFINED
struct HListener {
  void* owner = nullptr;
  void* callback = nullptr;
};

#endif
static_assert(sizeof(HListener) == 2 * sizeof(void*), "HListener is two machine words");

#endif
