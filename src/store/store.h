// The configuration store: the one current configuration of the running program and its
// document, config.json, in the data folder.
//
// Data folder files (each file's format belongs to the package that writes it). "stream" is an
// encrypted stream while a data key is loaded, "lines" a file whose every line is sealed on its
// own, "plain" is never encrypted:
//
//   key.dat, key.dat.bak            data key file and its copy               plain      vault
//   config.json                     the configuration                        stream     store
//   contacts.json, orgs.json,
//   tickets.json, chats.json        contacts, organisations, tickets, chats  stream     crm
//   chat/<chat>.jsonl               chat messages                            lines      crm
//   chatfiles/, files/              attachments, with .meta.json beside      stream     crm
//   notes/<owner>.json              sticky notes                             stream     store
//   cdr/, sms/ YYYY-MM.jsonl        call log and SMS log by month            lines      store
//   bans.json                       banned addresses of the IP guard         stream     app
//   campaigns/ sms_*, dial_*        SMS and voice campaigns                  stream     campaign
//   recordings/YYYY-MM-DD/          call recordings, WAV                     stream     recorder
//   sounds/                         uploaded sounds, WAV 8000 Hz mono 16-bit plain      app
//   logs/ orbalt.log, debug.log,
//         audit.log, *.log.1        event, debug and audit logs              lines      app
//   backups/                        backups and "before-" safety copies      container  backup
//   tmp/                            exports and uploads in progress          as written backup, app
//   restore-staging/ (.ready)       a staged restore or import               as final   backup, app
//   service.token                   the background service's handover token  stream     desktop
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "store/config.h"

namespace orbalt::store {

class Store;

struct Opened {
  std::shared_ptr<Store> store;
  bool created = false;  // config.json was made from the defaults by this Open
};

// A change to the configuration: it edits the copy it is given and may refuse with an error.
using Change = std::function<base::Result<>(Config&)>;

class Store {
 public:
  // Creates the data folder and its standard sub-folders and loads config.json, decoded over
  // the defaults; an older document is migrated and saved at once, a missing one is created
  // from the defaults and saved. The loaded document is not validated.
  static base::Result<Opened> Open(const std::filesystem::path& dir);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The data folder.
  const std::filesystem::path& Dir() const { return dir_; }

  // A private copy of the current configuration.
  Config Get() const;

  // Runs `change` on a copy, turns new operator passwords into digests, trims the logins,
  // validates, sorts the extensions by number, saves and makes the copy current; returns a
  // private copy of it. On any error the current configuration and config.json stay as they
  // were. `change` runs under the store's write lock: it must not call Get or Update of this
  // store (doing so aborts the program rather than deadlocking) and must not wait for work
  // that needs the configuration.
  base::Result<Config> Update(const Change& change);

  // Counts the changes Update has saved (a refused or unsaved change leaves it alone). Read
  // without the lock, so a reader that keeps something derived from the configuration can tell
  // cheaply whether it must ask Get again: read it before Get, and a change that slips in
  // between only makes the next reader ask once more.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // The names joined below the data folder. The names are the program's own; a name that comes
  // from outside input goes through base::SafeJoin instead.
  template <class... Names>
  std::filesystem::path Path(const Names&... names) const {
    std::filesystem::path p = dir_;
    ((p /= std::filesystem::path(names).relative_path()), ...);
    return p;
  }

 private:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Writes the current configuration to config.json; mu_ is held for writing.
  base::Result<> saveLocked() const;
  // Aborts when the calling thread is inside a change function of this store.
  void checkNotInChange(std::string_view op) const;

  const std::filesystem::path dir_;

  // The store's only lock; a change function runs under it, so nothing else of this store is
  // called while it is held. Other stores may call Get while holding their own locks (they
  // come first in the order); the change function must not take those.
  mutable std::shared_mutex mu_;
  Config cfg_;  // guarded by mu_
  // Raised under mu_ held for writing, once cfg_ is the saved new configuration.
  std::atomic<std::uint64_t> generation_{0};
  // The thread running a change function, if any; read without the lock only to compare with
  // the caller's own id.
  std::atomic<std::thread::id> writer_{};
};

// Decodes a stored document over the defaults: every key the document holds replaces the
// default, every key it lacks keeps it, and a list it holds replaces the default list whole.
// A document without extensions or ring groups has none.
base::Result<Config> decodeConfig(std::string_view text);

}  // namespace orbalt::store
