// The live snapshot of the dashboard and the pieces it is made of.
#include "app/app.h"

namespace orbalt::app {

base::json::Raw App::lineCards() const {
  if (!modems_) return base::json::Raw{"[]"};
  return base::json::Raw{base::json::Encode(base::List<ModemInfo>(modems_->Info()))};
}

}  // namespace orbalt::app
