// The answer side of the request seam for tests: a Response that records what a handler wrote,
// with waits for a stream that another thread is still writing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"

namespace orbalt::http {

namespace detail {
class TestExchange;
}

class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The Response to hand to the handler (made for a HEAD request when ForTest was given one).
  Response& Writer();

  // What was written; safe while the handler still writes. Status is 0 before the answer began.
  int Status() const;
  Headers Header() const;
  std::string Body() const;
  // Whether the answer was a stream (StartStream), and whether the handler took the connection.
  bool Streamed() const;
  bool Taken() const;
  // Waits in real time, at most `limit`, until the body holds `text`.
  bool WaitBody(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The client goes away: Gone turns true, the stop token is requested, writes fail.
  void Hangup();
  // After TakeOver: the client's end of the socket pair (blocking), -1 before.
  int Peer() const;

 private:
  friend class Request;
  std::shared_ptr<detail::TestExchange> ex_;
  std::unique_ptr<Response> resp_;
};

}  // namespace orbalt::http
