#include "commands.h"

namespace kestrin {

void Alarm(const Args&) {}

}  // namespace kestrin
