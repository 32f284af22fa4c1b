#include "gsm/assembler.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace orbalt::gsm {

namespace {

std::string Key(const Message& m) {
  return m.From + "|" + std::to_string(m.Ref) + "|" + std::to_string(m.Total);
}

Message Whole(const Message& from, std::string text) {
  Message out = from;
  out.Text = std::move(text);
  out.Total = 1;
  out.Seq = 1;
  return out;
}

}  // namespace

std::optional<Message> Assembler::Add(const Message& m, base::Time now) {
  if (m.Total <= 1 || m.Ref < 0) return m;
  const std::string key = Key(m);
  auto [it, fresh] = parts_.try_emplace(key);
  Pending& p = it->second;
  if (fresh) p.first = now;
  p.parts.insert_or_assign(m.Seq, m);
  if (p.parts.size() < static_cast<std::size_t>(m.Total)) return std::nullopt;
  std::string text;
  for (int seq = 1; seq <= m.Total; ++seq) {
    const auto part = p.parts.find(seq);
    // Possible when some stored numbers lie outside 1..Total: wait for the rest.
    if (part == p.parts.end()) return std::nullopt;
    text += part->second.Text;
  }
  Message whole = Whole(p.parts.at(1), std::move(text));
  parts_.erase(it);
  return whole;
}

std::vector<Message> Assembler::Expire(base::Time now) {
  std::vector<std::map<std::string, Pending>::iterator> order;
  order.reserve(parts_.size());
  for (auto it = parts_.begin(); it != parts_.end(); ++it) order.push_back(it);
  std::ranges::sort(order, [](auto a, auto b) {
    const int c = a->second.first.Compare(b->second.first);
    return c != 0 ? c < 0 : a->first < b->first;
  });

  std::vector<Message> out;
  std::size_t left = order.size();
  for (auto it : order) {
    const bool old = now.Sub(it->second.first) > kMaxAge;
    if (!old && left <= kMaxWaiting) continue;
    const Pending& p = it->second;
    const int total = p.parts.begin()->second.Total;
    // Part numbers 1..Total with a gap mark for each missing one, and any stray number in its
    // place by order.
    std::string text;
    int next = 1;
    for (const auto& [seq, part] : p.parts) {
      for (; next < seq && next <= total; ++next) text += kGap;
      text += part.Text;
      next = std::max(next, seq + 1);
    }
    for (; next <= total; ++next) text += kGap;
    out.push_back(Whole(p.parts.begin()->second, std::move(text)));
    parts_.erase(it);
    --left;
  }
  return out;
}

}  // namespace orbalt::gsm
