// Header fields of a request or an answer: names compared without regard to letter case, order
// and repeats kept as sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbalt::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // The first value of `name`; empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of `name` by one. CR, LF and NUL are dropped from the name and the
  // value: outside text placed in an answer can never start a header of its own.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace orbalt::http
