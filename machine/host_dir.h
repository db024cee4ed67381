// Host directories in which files are made and then opened by name (the snapshots' backing
// files): the check that nobody else can swap those names. Host code only, no lock.
#pragma once

#include <string>

// Whether files may be made and opened by name in the host directory dir, as the backing files
// are: no one else who may write to it, or to a directory on the way to it, could swap such a
// file (or the directory) for a link in the meantime. The sticky bit keeps others to their own
// names; a directory's owner may always. True with the resolved path in *real; else false with
// the reason.
bool host_dir_private(const std::string &dir, std::string *real, std::string *why);
