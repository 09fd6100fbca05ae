// SPDX-License-Identifier: Apache-2.0
// Times tarvok-mcp over its standard input and output, for bench/run.
//
//   stdio_timer cold RUNS BINARY
//     Starts BINARY RUNS times; each time writes one initialize request and
//     measures from just before the start to the end of the answer line,
//     then closes standard input and also notes the time to the exit.
//
//   stdio_timer calls COUNT ROUNDS BINARY [TOOL [ARGUMENTS-JSON]]
//     Starts BINARY once, initializes it, then makes ROUNDS rounds of COUNT
//     sequential tools/call requests (each written only after the previous
//     answer line has arrived) and measures each round. The default tool is
//     tarvok_slow_queries with {"site_id":"s-1"}.
//
//   stdio_timer burst COUNT ROUNDS BINARY
//     Starts BINARY once, initializes it, then makes ROUNDS rounds of COUNT
//     tools/call requests of tarvok_sites written at once (as an agent's
//     parallel calls are), and measures each round to its last answer line;
//     checks that the answers came in the order of the requests.
//
// BINARY gets this program's environment (so TARVOK_TOKEN and TARVOK_URL
// choose its mode) and its standard error goes to /dev/null. Results are
// printed as "key value" lines: medians, a low and a high percentile, and for
// calls the peak resident memory (VmHWM) of the server process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stdio_timer: %s\n", what.c_str());
  std::exit(1);
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
  std::string buf;
};

Child spawn(const char* binary) {
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(binary), nullptr};
  Child c;
  const int rc = ::posix_spawn(&c.pid, binary, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die(std::string("cannot start ") + binary + ": " + std::strerror(rc));
  ::close(toChild[0]);
  ::close(fromChild[1]);
  c.in = toChild[1];
  c.out = fromChild[0];
  return c;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("the server closed its standard input");
    off += static_cast<size_t>(n);
  }
}

// The next line of the child's standard output, without its line feed.
std::string readLine(Child& c) {
  size_t scanned = 0;
  char chunk[65536];
  for (;;) {
    const size_t nl = c.buf.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = c.buf.substr(0, nl);
      c.buf.erase(0, nl + 1);
      return line;
    }
    scanned = c.buf.size();
    const ssize_t n = ::read(c.out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("the server ended its output without an answer");
    c.buf.append(chunk, static_cast<size_t>(n));
  }
}

int finish(Child& c) {
  ::close(c.in);
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(c.out);
  return status;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double at = p * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"stdio_timer","version":"1"}}})"
    "\n";

void checkInitialize(const std::string& line) {
  if (line.find("\"protocolVersion\"") == std::string::npos) die("unexpected initialize answer: " + line);
}

int cold(int runs, const char* binary) {
  std::vector<double> answer, exit;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    Child c = spawn(binary);
    writeAll(c.in, kInitialize);
    const std::string line = readLine(c);
    const auto t1 = Clock::now();
    const int status = finish(c);
    const auto t2 = Clock::now();
    checkInitialize(line);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the server did not end with status 0");
    answer.push_back(ms(t1 - t0));
    exit.push_back(ms(t2 - t0));
  }
  std::printf("runs %d\n", runs);
  std::printf("initialize_ms_median %.3f\n", percentile(answer, 0.5));
  std::printf("initialize_ms_p10 %.3f\n", percentile(answer, 0.1));
  std::printf("initialize_ms_p90 %.3f\n", percentile(answer, 0.9));
  std::printf("exit_ms_median %.3f\n", percentile(exit, 0.5));
  return 0;
}

long vmHWM(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int calls(int count, int rounds, const char* binary, const std::string& tool, const std::string& args) {
  Child c = spawn(binary);
  writeAll(c.in, kInitialize);
  checkInitialize(readLine(c));
  writeAll(c.in, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");

  long id = 1;
  size_t answerBytes = 0;
  const auto call = [&] {
    writeAll(c.in, R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                       R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
                       "}}\n");
    const std::string line = readLine(c);
    answerBytes = line.size();
    return line;
  };
  // The first answer must be a real report, not a failure shown to the agent.
  const std::string first = call();
  if (first.find("\"result\"") == std::string::npos || first.find("\"isError\":true") != std::string::npos)
    die("the tool call failed: " + first.substr(0, 300));
  for (int i = 0; i < std::min(count, 200); ++i) call();  // warm-up

  std::vector<double> perSecond;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) call();
    perSecond.push_back(count / (ms(Clock::now() - t0) / 1000));
  }
  const long hwm = vmHWM(c.pid);
  finish(c);
  std::printf("rounds %d\ncalls_per_round %d\nanswer_bytes %zu\n", rounds, count, answerBytes);
  std::printf("calls_per_s_median %.0f\n", percentile(perSecond, 0.5));
  std::printf("calls_per_s_min %.0f\n", percentile(perSecond, 0));
  std::printf("calls_per_s_max %.0f\n", percentile(perSecond, 1));
  std::printf("us_per_call_median %.1f\n", 1e6 / percentile(perSecond, 0.5));
  std::printf("peak_kib %ld\n", hwm);
  return 0;
}

int burst(int count, int rounds, const char* binary) {
  Child c = spawn(binary);
  writeAll(c.in, kInitialize);
  checkInitialize(readLine(c));
  long id = 1;
  std::vector<double> took;
  for (int r = 0; r < rounds; ++r) {
    std::string lines;
    const long first = id;
    for (int i = 0; i < count; ++i)
      lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
               R"(,"method":"tools/call","params":{"name":"tarvok_sites","arguments":{}}})" "\n";
    const auto t0 = Clock::now();
    writeAll(c.in, lines);
    for (long want = first; want < id; ++want) {
      const std::string line = readLine(c);
      if (line.find("\"id\":" + std::to_string(want) + ",") == std::string::npos)
        die("answer out of order or failed: " + line.substr(0, 300));
    }
    took.push_back(ms(Clock::now() - t0));
  }
  finish(c);
  std::printf("rounds %d\ncalls_per_round %d\n", rounds, count);
  std::printf("all_answered_ms_median %.1f\n", percentile(took, 0.5));
  std::printf("all_answered_ms_min %.1f\n", percentile(took, 0));
  std::printf("all_answered_ms_max %.1f\n", percentile(took, 1));
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: stdio_timer cold RUNS BINARY\n"
               "       stdio_timer calls COUNT ROUNDS BINARY [TOOL [ARGUMENTS-JSON]]\n"
               "       stdio_timer burst COUNT ROUNDS BINARY\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cold" && argc == 4) {
    const int runs = std::atoi(argv[2]);
    if (runs < 1) return usage();
    return cold(runs, argv[3]);
  }
  if (mode == "calls" && argc >= 5 && argc <= 7) {
    const int count = std::atoi(argv[2]), rounds = std::atoi(argv[3]);
    if (count < 1 || rounds < 1) return usage();
    return calls(count, rounds, argv[4], argc > 5 ? argv[5] : "tarvok_slow_queries",
                 argc > 6 ? argv[6] : R"({"site_id":"s-1"})");
  }
  if (mode == "burst" && argc == 5) {
    const int count = std::atoi(argv[2]), rounds = std::atoi(argv[3]);
    if (count < 1 || rounds < 1) return usage();
    return burst(count, rounds, argv[4]);
  }
  return usage();
}
