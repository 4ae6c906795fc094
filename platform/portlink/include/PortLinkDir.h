// The per-user directory that holds the type-0 channel sockets.
#ifndef PORTLINK_DIR_H
#define PORTLINK_DIR_H

#include <string>

#include "HPortLink.h"

// $HOME/.krx/portlink, created with mode 0700 when missing. 0, or EACCES when
// the directory (or $HOME/.krx) is not a plain directory owned by this user,
// or the errno of a failed mkdir. A directory of ours with a wider mode is narrowed.
HPORTLINK_API int KrxPortLinkPrivateDir(std::string* dir);

#endif
