// Voice menus. Being written: until then a menu takes no call.
#include "pbx/call.h"

namespace orbalt::pbx {

bool Call::runIVR(int depth, const store::IVR& menu) {
  (void)depth;
  (void)menu;
  return false;
}

}  // namespace orbalt::pbx
