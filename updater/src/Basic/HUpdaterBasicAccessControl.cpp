/*
 * Tests whether the working directory can be written by creating and deleting a small file, and
 * draws random waiting times.
 */
#include <cstdio>
#include <random>

#include "HUpdaterBasic.h"
#include "HZenoLog.h"

namespace {
const char* kProbe = "checkAccessRight.txt";
}

bool HUpdaterBasic::HasAccessControl() {
  FILE* f = fopen(kProbe, "w");
  if (!f) return false;
  fputs("This file is used to check access right. You can delete it if you want.\n", f);
  fflush(f);
  fclose(f);
  if (RemoveFile(kProbe) != 0) ZENO_LOG_INFO("delete checkAccessRight.txt failed.");
  return true;
}

int HUpdaterBasic::GetRandomIntervalSeconds(int seconds) {
  int x = seconds < 3600 ? 3600 : seconds > 79200 ? 79200 : seconds;
  std::random_device source("/dev/urandom");
  std::mt19937 gen(static_cast<std::mt19937::result_type>(source()));
  // A request of 60 is raised to 3600, and the draw then lies between 2880 and 4320 inclusive.
  std::uniform_int_distribution<int> spread(static_cast<int>(0.8 * x), static_cast<int>(1.2 * x));
  return spread(gen);
}
