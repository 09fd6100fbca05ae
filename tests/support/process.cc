// SPDX-License-Identifier: Apache-2.0
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <random>
#include <utility>

namespace tarvok::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention, so a child ended by SIGKILL (9) gives 137. The -1 for any other
// state is the value Child::wait also uses for a child that has not ended.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever"; past the deadline, a poll
// becomes a single check that does not block.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const Env& env, std::optional<FileLimit> files) {
  // Writing to a child that has gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec on all six ends leaves the new program only the dup2 copies on 0, 1 and 2. If it
  // inherited the write end of its own input, closeInput would never give it an end of stream.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings;
  const char* path = std::getenv("PATH");
  envStrings.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These pointers aim into envStrings, so they are taken only after its last push_back, which
  // could move the strings. Everything is built before the fork, which leaves the child nothing to
  // allocate.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {TARVOK_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Runs in the child, so the test's own limit stays as it is. Status 126 means the limit could
    // not be set, 127 that the binary could not be started.
    if (files) {
      const rlimit lim{files->soft, files->hard};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which exit would run and flush a second time.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // With this process's copies of the child's ends closed, reads from out_ and err_ can reach end
  // of stream once the child side is gone.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

Child::~Child() {
  // A status_ of 0 or more means wait() has already reaped the process. Its pid may then belong to
  // another process, so it must not be signalled. Otherwise the waitpid after the kill keeps a
  // zombie from staying behind.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int raw;
    ::waitpid(pid_, &raw, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

// Repeats after partial writes. If the child has closed its input, the rest is dropped without a
// report, so a test notices through the output or the exit status.
void Child::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  // With -1 a second call, or the destructor, does not close a number that may by then name
  // another descriptor.
  in_ = -1;
}

void Child::closeOutput(int fd) {
  if (fd == out_) out_ = -1;
  if (fd == err_) err_ = -1;
  ::close(fd);
}

std::optional<std::string> Child::readFrom(int fd, std::string& buf,
                                           std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so bytes that trickle in do not extend it.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the descriptor is polled: when one read brings "a\nb\n", this
    // call returns "a" and the next returns "b" without touching the pipe, even after end of
    // stream.
    if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    if (fd < 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // An unfinished last line stays in buf and is not returned as a line.
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  return readFrom(out_, outBuf_, timeout);
}

std::optional<std::string> Child::readErrLine(std::chrono::milliseconds timeout) {
  return readFrom(err_, errBuf_, timeout);
}

// With a wait of 0 it takes what is already in the pipe and returns. With a longer wait it goes on
// collecting until the deadline or end of stream, not just until the first output. Partial lines
// left by readErrLine are included.
std::string Child::drainErr(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready <= 0) break;
    char chunk[65536];
    const ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n <= 0) break;
    errBuf_.append(chunk, static_cast<size_t>(n));
  }
  return std::exchange(errBuf_, {});
}

int Child::wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so its status is kept and later calls answer from it.
  if (status_ >= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) return status_ = decodeStatus(raw);
    if (Clock::now() >= deadline) return -1;
    ::usleep(2000);
  }
}

Exit runBinary(const std::vector<std::string>& args, const Env& env, std::string_view input,
               std::chrono::milliseconds timeout) {
  Child child(args, env);
  const auto deadline = Clock::now() + timeout;
  Exit result;
  // Feed the input and collect both outputs together, so that a large answer
  // cannot fill a pipe while we are still writing.
  ::fcntl(child.inFd(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  bool inputOpen = true;
  for (;;) {
    std::vector<pollfd> fds;
    // The set is rebuilt each round, since any of the three descriptors may have been closed in
    // the one before.
    if (inputOpen) fds.push_back({child.inFd(), POLLOUT, 0});
    if (child.outFd() >= 0) fds.push_back({child.outFd(), POLLIN, 0});
    if (child.errFd() >= 0) fds.push_back({child.errFd(), POLLIN, 0});
    if (fds.empty() || (!inputOpen && child.outFd() < 0 && child.errFd() < 0)) break;
    const int ready = ::poll(fds.data(), fds.size(), remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (inputOpen && p.fd == child.inFd()) {
        // The child no longer reads its input. The rest is given up, but its outputs are still
        // collected.
        if (p.revents & (POLLERR | POLLHUP)) {
          child.closeInput();
          inputOpen = false;
          continue;
        }
        // Empty input makes chunk 0, which skips the write and falls through to closing the pipe,
        // so the child still sees end of input.
        const size_t chunk = std::min<size_t>(65536, input.size() - written);
        const ssize_t n = chunk ? ::write(p.fd, input.data() + written, chunk) : 0;
        if (n > 0) written += static_cast<size_t>(n);
        // Counts the rest as written, so that the check below closes the input.
        if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          child.closeInput();
          inputOpen = false;
        }
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      std::string& target = p.fd == child.outFd() ? result.out : result.err;
      if (n > 0) {
        target.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Sets the matching member to -1, which leaves the descriptor out of the next round.
        child.closeOutput(p.fd);
      }
    }
  }
  // Gets only the time that is left. If that is 0, one check is made, and a child still running
  // gives -1 and is killed when child goes out of scope.
  result.status = child.wait(std::chrono::milliseconds(remainingMs(deadline)));
  return result;
}

int freePort() {
  // Below the kernel's range for outgoing connections (32768 and up by
  // default), so that no client connection of a test running beside this
  // one can take the port between this check and the server's bind.
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> range(20000, 32767);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int port = range(pick);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A successful bind is the whole test. Closing the socket gives the port up again, so the
    // result is not a reservation.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}

}  // namespace tarvok::testing
