// Shared by the two session kinds.
#pragma once

#include <string>

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

namespace rdir
{

// root + "/" + rest, or rest alone when root is "/".
std::string join(const std::string &folder, const char *name);
// 1 when path is root or lies below it (whole components).
bool within(const std::string &root, const std::string &path);
// The path-check flags of the server (SD_CHK_*), repeated here so that the
// sessions stay usable with any access table. CHK_AS_GIVEN: a path made of
// names read from the disk, which no cleaning of a client's text may change.
// CHK_PARENTS: the folders missing above the name are made next. CHK_MOVE:
// the entry is removed or replaced. CHK_LEXICAL: a path that a walk built
// from a canonical folder and the names it read, opening each folder without
// following a link: canonical as it stands, so no link of it is read again.
// CHK_META: its mode, owner, times or attributes are set.
constexpr u32 CHK_READ = 0x1u, CHK_WRITE = 0x2u, CHK_AS_GIVEN = 0x4u, CHK_NOFOLLOW = 0x20u,
              CHK_LEXICAL = 0x80u, CHK_PARENTS = 0x100u, CHK_MOVE = 0x200u, CHK_META = 0x400u;

} // namespace rdir
