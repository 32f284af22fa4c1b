// An extension's do-not-disturb, queue pause and click-to-call from the panel's dashboard:
// ext/<number>/dnd, ext/<number>/pause and ext/<number>/call.
#include "app/app.h"
#include "app/panel/web.h"

namespace orbalt::app {
namespace {

struct extAction {
  bool on = false;
  std::string number;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("on", &extAction::on), base::json::Field("number", &extAction::number));
};

}  // namespace

void App::apiExt(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  if (seg.size() < 3) return fail(w, 404, "нет такого действия");
  // Every action changes something.
  if (r.Method() != "POST") return failMethod(w);
  extAction body;
  if (auto read = readJSON(r, body); !read) return fail(w, 400, read.error().Message());
  const std::string& ext = seg[1];
  const std::string& action = seg[2];
  if (action == "dnd") {
    keepDND(ext, body.on);
    return writeOK(w);
  }
  if (action == "pause") {
    pbx_->SetPaused(ext, body.on);
    return writeOK(w);
  }
  if (action == "call") {
    if (auto started = pbx_->Originate(ext, body.number); !started) return fail(w, 400, started.error().Message());
    return writeOK(w);
  }
  fail(w, 404, "нет такого действия");
}

void App::keepDND(std::string_view ext, bool on) {
  pbx_->SetDND(ext, on);
  // The flag is live already; saving it is for the next start, and its failure is no failure
  // of the switch.
  (void)applyConfig([ext, on](store::Config& c) -> base::Result<> {
    for (auto& e : c.extensions) {
      if (e.number != ext) continue;
      e.dnd = on;
      return {};
    }
    // No configured extension has the number: nothing to save.
    return base::Fail("нет такого внутреннего номера");
  });
}

}  // namespace orbalt::app
