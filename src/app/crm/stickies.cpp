// An operator's sticky notes over HTTP: the owner is always the caller's own extension.
#include "app/app.h"
#include "app/panel/web.h"

namespace orbalt::app {

void App::apiStickies(http::Response& w, http::Request& r, const std::vector<std::string>& seg,
                      const std::string& ext) {
  const std::string& method = r.Method();
  if (seg.empty() && method == "GET") {
    auto notes = stickies_->List(ext);
    if (!notes) return fail(w, 500, notes.error().Message());
    return writeJSON(w, *notes);
  }
  if (method == "POST" || method == "PUT") {
    store::Sticky note;
    if (auto d = readJSON(r, note); !d) return fail(w, 400, d.error().Message());
    // One segment names the note replaced; without one (or with more) the note is new, whatever
    // id its body carries.
    note.id = seg.size() == 1 ? seg[0] : std::string();
    auto saved = stickies_->Save(ext, std::move(note));
    if (!saved) return fail(w, 400, saved.error().Message());
    return writeJSON(w, *saved);
  }
  if (seg.size() == 1 && method == "DELETE") {
    if (auto d = stickies_->Delete(ext, seg[0]); !d) return fail(w, 400, d.error().Message());
    return writeOK(w);
  }
  fail(w, 404, "нет такого действия");
}

}  // namespace orbalt::app
