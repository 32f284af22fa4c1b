// Helpers shared by the tests of the contact store (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testutil/temp_dir.h"
#include "store/contacts.h"
#include "store/jsonfile.h"

namespace orbalt::store::test {

// The list a file holds, read as the store reads it.
template <class T>
base::List<T> OnDisk(const std::filesystem::path& path) {
  base::List<T> list;
  auto r = readJSONFile(path, list);
  EXPECT_TRUE(r) << r.error().Message();
  return list;
}

inline CountrySource Fixed(std::string code) {
  return [code = std::move(code)] { return code; };
}

inline std::shared_ptr<Contacts> MustOpen(const std::filesystem::path& path, CountrySource country = Fixed("374")) {
  auto r = OpenContacts(path, std::move(country));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : nullptr;
}

inline Contact Person(std::string id, std::string name, base::List<std::string> phones = {}) {
  Contact c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.phones = std::move(phones);
  return c;
}

inline Org Company(std::string id, std::string name, base::List<std::string> phones = {}) {
  Org o;
  o.id = std::move(id);
  o.name = std::move(name);
  o.phones = std::move(phones);
  return o;
}

// A data folder holding these lists (orgs.json always, so that nothing is rebuilt).
inline std::shared_ptr<Contacts> WithLists(const testutil::TempDir& tmp, const base::List<Contact>& cs,
                                    const base::List<Org>& os,
                                    CountrySource country = Fixed("374")) {
  tmp.Write("contacts.json", base::json::Encode(cs));
  tmp.Write("orgs.json", base::json::Encode(os));
  return MustOpen(tmp / "contacts.json", std::move(country));
}

inline Order MakeOrder(std::string id, std::string number, std::string description = "", double amount = 0) {
  Order o;
  o.id = std::move(id);
  o.number = std::move(number);
  o.description = std::move(description);
  o.amount = amount;
  return o;
}

inline std::vector<std::string> IDs(const auto& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

}  // namespace orbalt::store::test
