// What the library lets out: everything else in it stays hidden.
#pragma once

#define BEXIL_EXPORT __attribute__((visibility("default")))
