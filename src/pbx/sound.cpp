// The configured sounds, decoded once and served from memory until their file changes.
#include <filesystem>
#include <system_error>

#include "audio/wav.h"
#include "base/files.h"
#include "pbx/pbx.h"

namespace orbalt::pbx {

std::shared_ptr<const PCM> PBX::Sound(std::string_view id) { return sound(id); }

std::shared_ptr<const PCM> PBX::sound(std::string_view id) {
  if (id.empty()) return nullptr;
  const auto cfg = config();
  const store::Sound* s = cfg->SoundByID(id);
  if (s == nullptr) return nullptr;

  // The configuration may come from an import and is not validated on loading: only a bare
  // file name is joined to the sounds folder, through the checked join.
  const auto folder = hooks_.DataDir / "sounds";
  auto path = s->file.find('/') == std::string::npos
                  ? base::SafeJoin(folder, s->file)
                  : base::Result<std::filesystem::path>(
                        base::Fail(fmt::format("недопустимое имя файла «{}»", s->file)));
  if (!path) {
    logf("⚠ звук «{}»: {}", s->name, path.error().Message());
    return nullptr;
  }
  std::error_code ec;
  const auto mod = std::filesystem::last_write_time(*path, ec);
  if (ec) return nullptr;  // a missing file is no event

  std::optional<base::Error> failed;
  std::shared_ptr<const PCM> pcm;
  {
    std::lock_guard g(sndMu_);
    if (auto it = sounds_.find(id); it != sounds_.end() && it->second.mod == mod) return it->second.pcm;
    auto read = audio::ReadWAV(*path);
    if (read) {
      pcm = std::make_shared<const PCM>(std::move(*read));
      sounds_[std::string(id)] = soundCache{mod, pcm};
    } else {
      failed = read.error();
    }
  }
  if (failed) logf("⚠ звук «{}»: {}", s->name, failed->Message());
  return pcm;
}

std::shared_ptr<const PCM> PBX::moh(std::string_view id) {
  if (auto pcm = sound(id); pcm && !pcm->empty()) return pcm;
  // The built-in melody lives for the whole process.
  return std::shared_ptr<const PCM>(std::shared_ptr<const PCM>(), &media::DefaultMOH());
}

}  // namespace orbalt::pbx
