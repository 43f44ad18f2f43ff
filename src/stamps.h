// Build stamps, fixed when the program is built.
#pragma once

namespace kestrin::stamps {

extern const char version[];    // release number
extern const char gitHash[];    // 40 lower-case hex digits of the revision built, with
                                // "-dirty" after them for a tree with uncommitted changes
extern const char buildTime[];  // UTC build time, e.g. 2023-12-22_04:30:14AM

}  // namespace kestrin::stamps
