/*
 * Closes the descriptor a UniqueFd holds before it takes another.
 */
#include "base/handle.h"

#include <unistd.h>

namespace tavrine {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace tavrine
