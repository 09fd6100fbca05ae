// SPDX-License-Identifier: Apache-2.0
// A redis-server of the test's own: on a free loopback port, without
// persistence, in a temporary directory that goes with it. Tests that share
// a counter through Redis start one, may stop and restart it on the same
// port, and read what landed in it through command().
#ifndef TARVOK_TEST_REDIS_SERVER_H_
#define TARVOK_TEST_REDIS_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvok::testing {

class RedisServer {
 public:
  // extra: more redis-server arguments, for example {"--requirepass", "pw"}.
  explicit RedisServer(std::vector<std::string> extra = {});
  ~RedisServer();  // stops the server and removes its directory
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server (again, on the same port) and waits until it answers;
  // false when it did not within 10 s. A first start whose port another
  // process took since it was chosen moves to another free port.
  bool start();
  // Kills the server at once, as a crash would, and waits for it to end.
  void stop();

  int port() const { return port_; }
  std::string url() const;  // redis://127.0.0.1:<port>

  // One command on a fresh connection, after the commands of before (AUTH,
  // SELECT) on the same one. The reply as text: an integer in decimal, a
  // string or status as is, an error as "ERR: " and its text, a nil as
  // "(nil)", an array as its elements sorted and joined by "\n"; "(no
  // server)" when no connection could be made.
  std::string command(const std::vector<std::string>& args,
                      const std::vector<std::vector<std::string>>& before = {}) const;

 private:
  std::vector<std::string> extra_;
  std::string dir_;
  bool spawn();  // starts redis-server on port_; false when it could not or ended at once

  int port_ = 0;
  pid_t pid_ = -1;
  bool listened_ = false;  // it has listened on port_ once, which start() keeps from then on
};

}  // namespace tarvok::testing

#endif  // TARVOK_TEST_REDIS_SERVER_H_
