// Local operating-system account check; this client never confirms an account.
#ifndef HLOCALAUTH_H
#define HLOCALAUTH_H

#define HLOCALAUTH_API __attribute__((visibility("default")))

class HLOCALAUTH_API HLocalAuth {
public:
  // -9999 when user or password is null, otherwise -10000 (not confirmed).
  static int LocalAuthenticate(const char* user, const char* password);
  static int LocalAuthenticateUtf8(const char* user, const char* password);
};

#endif
