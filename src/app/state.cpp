// The live snapshot of the dashboard and the pieces it is made of.
#include "app/app.h"

namespace orbalt::app {

base::json::Raw App::lineCards() const { return base::json::Raw{"[]"}; }

}  // namespace orbalt::app
