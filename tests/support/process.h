// SPDX-License-Identifier: Apache-2.0
// Runs the real tarvok-mcp binary for end-to-end tests: with exactly the
// environment a test gives it (plus PATH), its three standard streams on
// pipes, and its exit status.
#ifndef TARVOK_TEST_PROCESS_H_
#define TARVOK_TEST_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok::testing {

using Env = std::map<std::string, std::string>;

struct Exit {
  int status = -1;  // exit status; 128+signal when killed; -1 when it timed out
  std::string out;
  std::string err;
};

// Starts the binary, writes input to its standard input, closes it and waits.
Exit runBinary(const std::vector<std::string>& args, const Env& env, std::string_view input,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A running binary that a test talks to line by line.
class Child {
 public:
  // The descriptor limit a child starts with.
  struct FileLimit {
    uint64_t soft, hard;
  };
  // files, when given, sets the child's descriptor limit before it starts.
  Child(const std::vector<std::string>& args, const Env& env,
        std::optional<FileLimit> files = std::nullopt);
  ~Child();  // kills the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(std::string_view bytes);
  void closeInput();
  // One line of standard output or standard error, without its line feed;
  // nullopt on end of stream or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<std::string> readErrLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything written to standard error so far (lines not yet taken by readErrLine).
  std::string drainErr(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Exit status as in Exit::status; -1 when it did not end in time.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

  // The raw pipe ends, for runBinary's combined feed and drain.
  int inFd() const { return in_; }
  int outFd() const { return out_; }
  int errFd() const { return err_; }
  void closeOutput(int fd);

 private:
  std::optional<std::string> readFrom(int fd, std::string& buf, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  int status_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago, outside the range the
// kernel hands to outgoing connections.
int freePort();

}  // namespace tarvok::testing

#endif  // TARVOK_TEST_PROCESS_H_
