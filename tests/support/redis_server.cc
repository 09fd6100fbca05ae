// SPDX-License-Identifier: Apache-2.0
#include "redis_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <hiredis/hiredis.h>

#include "process.h"

// Runs a private redis-server process and talks to it through hiredis. The constructor only
// prepares a directory and picks a port; start() has spawn() launch the process and poll it with
// PING through command() until something answers. command() opens a connection for each call and
// turns the reply into text with answerText(). pid_ is above zero while a child has still to be
// reaped, and stop() and start() decide by it. The destructor stops the server before it deletes
// the directory the server works in.
extern char** environ;

namespace tarvok::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string answerText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS: return std::string(r->str, r->len);
    case REDIS_REPLY_ERROR: return "ERR: " + std::string(r->str, r->len);
    case REDIS_REPLY_NIL: return "(nil)";
    // Elements are converted recursively and then sorted, so a test can compare replies whose
    // order Redis does not promise: "b", "a" becomes "a\nb".
    case REDIS_REPLY_ARRAY: {
      std::vector<std::string> parts;
      for (size_t i = 0; i < r->elements; ++i) parts.push_back(answerText(r->element[i]));
      std::sort(parts.begin(), parts.end());
      std::string s;
      for (const auto& c : parts) s += (s.empty() ? "" : "\n") + c;
      return s;
    }
  }
  return "(unknown)";
}

// Passes each length explicitly, so an argument may hold spaces or zero bytes. The result is null
// when the connection fails; otherwise the caller frees it.
redisReply* execute(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> dl;
  for (const auto& a : args) {
    argv.push_back(a.data());
    dl.push_back(a.size());
  }
  return static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), dl.data()));
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extra) : extra_(std::move(extra)) {
  char pattern[] = "/tmp/tarvok-redis-XXXXXX";
  if (::mkdtemp(pattern)) dir_ = pattern;
  port_ = freePort();
}

RedisServer::~RedisServer() {
  stop();
  if (!dir_.empty()) {
    // With an error_code, remove_all reports failure there instead of throwing, which in a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

bool RedisServer::start() {
  if (pid_ > 0 || dir_.empty()) return false;
  // The port was free when it was chosen; a connection of a test running
  // beside this one may take it as its own port meanwhile.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (spawn()) return listened_ = true;
    // Once a server has listened, its port is kept, because clients may already hold the url. A
    // pid_ still set means that the process runs but gave no answer in time; stop() or the
    // destructor ends it.
    if (listened_ || pid_ > 0) return false;  // a restart, or a server that never answered
    port_ = freePort();
  }
  return false;
}

bool RedisServer::spawn() {
  std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_),
                                   "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                   "--dir", dir_, "--logfile", dir_ + "/redis.log"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  // argv points into the strings of args, so args must not change from here until the process has
  // been spawned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "redis-server", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    int raw;
    // A child that has already exited, for instance because its port was taken, is reaped here.
    // Resetting pid_ lets start() try another port and keeps stop() from signalling a number the
    // system may have reused.
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // An error (NOAUTH, when a password is required) also says it listens.
    if (command({"PING"}) != "(no server)") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaping the child also ensures that it is gone, and its listening socket with it, before
  // start() uses the same port again.
  int raw;
  ::waitpid(pid_, &raw, 0);
  pid_ = -1;
}

std::string RedisServer::command(const std::vector<std::string>& args,
                                 const std::vector<std::vector<std::string>>& before) const {
  // The five seconds apply to connecting and, through redisSetTimeout, to each later read or
  // write, so a server that hangs cannot block a test for good.
  const timeval limit{5, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, limit);
  if (!c || c->err) {
    if (c) redisFree(c);
    return "(no server)";
  }
  redisSetTimeout(c, limit);
  // This text also stands when the connection was made but no reply to args came back.
  std::string result = "(no server)";
  // Replies to the preparatory commands are dropped, errors included; a failed AUTH shows only in
  // the answer to args.
  for (const auto& b : before) {
    redisReply* r = execute(c, b);
    if (r) freeReplyObject(r);
  }
  if (redisReply* r = execute(c, args)) {
    result = answerText(r);
    freeReplyObject(r);
  }
  redisFree(c);
  return result;
}

}  // namespace tarvok::testing
