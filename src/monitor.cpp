#include "commands.h"

namespace kestrin {

void Monitor(const Args&) {}

}  // namespace kestrin
