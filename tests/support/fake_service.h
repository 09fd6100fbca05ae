// SPDX-License-Identifier: Apache-2.0
// A stand-in for the tracing service (console or collector) on 127.0.0.1.
//
// It answers every method with the reply set for the exact request path and
// records each request before answering, so a test can check what was sent.
// Paths are matched and recorded raw, as they appear on the request line (no
// percent-decoding), so that a test sees the escaping the client did. It
// serves on its own threads, enough for a few hundred slow requests at once;
// the destructor cuts delayed replies and open connections short.
#ifndef TARVOK_TEST_FAKE_SERVICE_H_
#define TARVOK_TEST_FAKE_SERVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tarvok::testing {

struct Recorded {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // raw query string without "?", "" when none
  std::string target;                          // path plus "?" and query when there is one
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  int peerPort = 0;  // the client's port: equal ports mean one reused connection

  bool has(const std::string& lowerName) const;
  std::string header(const std::string& lowerName) const;  // "" when absent
};

// Every member has an initializer, so that Reply{404, "x"} leaves the rest at
// its default without a missing-initializer warning.
struct Reply {
  int status = 200;
  std::string body{};
  std::chrono::milliseconds delay{0};
  // Extra response headers, e.g. {"Location", url}. Content-Type is
  // application/json unless set here.
  std::vector<std::pair<std::string, std::string>> headers{};
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }

  void on(const std::string& path, Reply r);  // answer for an exact path, any method
  void otherwise(Reply r);                    // every other path; initially 404 "no such path"

  // From now on delayed replies, those waiting and those to come, go out at
  // once: a long delay with release() holds requests until the test says.
  void release();

  std::vector<Recorded> requests() const;  // in arrival order
  // Waits until at least n requests have arrived; false if limit passes first.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  Recorded last() const;                   // the most recent; empty when none
  void clear();                            // forget the recorded requests

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  Reply answerFor(const std::string& path) const;
  void waitOrStop(std::chrono::milliseconds delay);
  void closeConnections() const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> done_{false};  // the server's threads have ended
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // serving_ or done_ became true
  bool serving_ = false;             // the worker threads exist
  std::condition_variable stopped_;  // stopping_ or released_ became true
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, Reply> replies_;
  Reply otherwise_;
  std::vector<Recorded> requests_;
  mutable std::condition_variable arrived_;  // requests_ grew
};

}  // namespace tarvok::testing

#endif  // TARVOK_TEST_FAKE_SERVICE_H_
