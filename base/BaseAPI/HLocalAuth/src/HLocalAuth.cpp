/*
 * Screens both credentials for null before refusing, and the UTF-8 entry point shares that one
 * path.
 */
#include "HLocalAuth.h"

int HLocalAuth::LocalAuthenticate(const char* user, const char* password) {
  if (user == nullptr || password == nullptr) return -9999;
  return -10000;
}

int HLocalAuth::LocalAuthenticateUtf8(const char* user, const char* password) {
  return LocalAuthenticate(user, password);
}
