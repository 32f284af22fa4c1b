// Clients stored the way the card pages store them, for the CRM's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "store/contacts.h"

namespace orbalt::app {

// The offset from UTC of the local times the CRM tests set.
inline constexpr int kOffset = 4 * 3600;

// Stores a contact with the name and phones, changed by `fn` first; the stored record.
inline store::Contact SaveContact(App& app, std::string name, std::vector<std::string> phones,
                                  const std::function<void(store::Contact&)>& fn = {}) {
  store::Contact c;
  c.name = std::move(name);
  c.phones = base::List<std::string>(std::move(phones));
  if (fn) fn(c);
  auto saved = app.contacts().Save(c);
  EXPECT_TRUE(saved) << saved.error().Message();
  return saved ? *saved : c;
}

}  // namespace orbalt::app
