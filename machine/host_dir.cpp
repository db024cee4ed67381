/*
 * Resolves a directory to its real path, then checks the owner and write permission of that
 * directory and of each one above it up to the root, stopping at the first that fails.
 */
#include "machine/host_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool host_dir_private(const std::string &dir, std::string *real, std::string *why) {
  struct stat st;
  char *r = realpath(dir.c_str(), nullptr);
  if (!r || stat(r, &st) != 0 || !S_ISDIR(st.st_mode)) {
    free(r);
    *why = "not a directory";
    return false;
  }
  const std::string path = r;
  free(r);
  // For /a/b, end takes 4, 2 and 0: /a/b is checked, then /a, then the root, whose empty prefix is
  // spelled "/".
  for (size_t end = path.size(); end != std::string::npos; end = end ? path.rfind('/', end - 1) : std::string::npos) {
    std::string part = end ? path.substr(0, end) : "/";
    if (stat(part.c_str(), &st) != 0) {
      *why = part + ": " + strerror(errno);
      return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
      *why = part + " is owned by another user, who could swap a backing file for a link";
      return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
      *why = part + " is writable by others and not sticky, so a backing file could be swapped for a link";
      return false;
    }
    if (!end) break;
  }
  *real = path;
  return true;
}
