#include "setting/setting.h"

namespace kestrin::setting {

App AppSetting;

void Setup() {}  // not yet: reading app.ini

}  // namespace kestrin::setting
