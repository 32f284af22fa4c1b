// A DNS server on a loopback port for tests: answers A and SRV questions from a table, says
// "no such name" for everything else, or keeps silent when told to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/testutil/process.h"

namespace orbalt::sip::testing {

class FakeDNS {
 public:
  static constexpr int kA = 1;
  static constexpr int kSRV = 33;

  FakeDNS() {
    fd_ = testutil::LoopbackUDP(port_);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDNS() {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close(fd_);
    close(wake_);
  }
  FakeDNS(const FakeDNS&) = delete;
  FakeDNS& operator=(const FakeDNS&) = delete;

  // "127.0.0.1:<port>", as the resolver's server list takes it.
  std::string Server() const { return fmt::format("127.0.0.1:{}", port_); }

  void AddA(std::string_view name, std::string_view ip) {
    in_addr a{};
    inet_pton(AF_INET, std::string(ip).c_str(), &a);
    std::string rdata(reinterpret_cast<const char*>(&a), 4);
    Add(name, kA, std::move(rdata));
  }
  void AddSRV(std::string_view name, int priority, int weight, int port, std::string_view target) {
    std::string rdata;
    for (int v : {priority, weight, port}) {
      rdata += static_cast<char>((v >> 8) & 0xFF);
      rdata += static_cast<char>(v & 0xFF);
    }
    rdata += Labels(target);
    Add(name, kSRV, std::move(rdata));
  }
  // While silent, questions are read and never answered.
  void Silence(bool on) { silent_ = on; }
  // How many questions of this type for this name came in.
  int Asked(std::string_view name, int type) {
    std::lock_guard g(mu_);
    return asked_[{Lower(name), type}];
  }

 private:
  static std::string Lower(std::string_view s) {
    std::string out(s);
    if (!out.empty() && out.back() == '.') out.pop_back();
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }
  static std::string Labels(std::string_view name) {
    std::string out;
    std::string n = Lower(name);
    std::size_t start = 0;
    while (start < n.size()) {
      auto dot = n.find('.', start);
      if (dot == std::string::npos) dot = n.size();
      out += static_cast<char>(dot - start);
      out += n.substr(start, dot - start);
      start = dot + 1;
    }
    out += '\0';
    return out;
  }
  void Add(std::string_view name, int type, std::string rdata) {
    std::lock_guard g(mu_);
    records_[Lower(name)].emplace_back(type, std::move(rdata));
  }

  void Serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      const std::string reply = Answer(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!reply.empty()) sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::string Answer(std::string_view q) {
    // The question: labels up to the root, then type and class.
    std::size_t i = 12;
    std::string name;
    while (i < q.size() && q[i] != 0) {
      const auto l = static_cast<unsigned char>(q[i]);
      if (i + 1 + l > q.size()) return {};
      name += (name.empty() ? "" : ".") + std::string(q.substr(i + 1, l));
      i += 1 + l;
    }
    if (i + 5 > q.size()) return {};
    const int type = (static_cast<unsigned char>(q[i + 1]) << 8) | static_cast<unsigned char>(q[i + 2]);
    const std::size_t qend = i + 5;
    name = Lower(name);
    std::vector<std::string> answers;
    bool known = false;
    {
      std::lock_guard g(mu_);
      ++asked_[{name, type}];
      if (auto it = records_.find(name); it != records_.end()) {
        known = true;
        for (const auto& [t, rdata] : it->second) {
          if (t == type) answers.push_back(rdata);
        }
      }
    }
    if (silent_) return {};
    std::string r(q.substr(0, qend));
    r[2] = static_cast<char>(0x84 | (q[2] & 0x01));  // response, authoritative, RD as asked
    r[3] = static_cast<char>(known ? 0x80 : 0x83);  // RA; NXDOMAIN for an unknown name
    r[4] = 0, r[5] = 1;                              // one question
    r[6] = static_cast<char>(answers.size() >> 8), r[7] = static_cast<char>(answers.size() & 0xFF);
    for (int k = 8; k < 12; ++k) r[k] = 0;
    for (const auto& rdata : answers) {
      r += "\xC0\x0C";  // the question's name
      r += static_cast<char>(type >> 8);
      r += static_cast<char>(type & 0xFF);
      r += std::string("\x00\x01\x00\x00\x00\x3C", 6);  // IN, TTL 60
      r += static_cast<char>(rdata.size() >> 8);
      r += static_cast<char>(rdata.size() & 0xFF);
      r += rdata;
    }
    return r;
  }

  int fd_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> silent_{false};
  std::mutex mu_;
  std::map<std::string, std::vector<std::pair<int, std::string>>> records_;
  std::map<std::pair<std::string, int>, int> asked_;
  std::thread thread_;
};

}  // namespace orbalt::sip::testing
