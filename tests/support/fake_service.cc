// SPDX-License-Identifier: Apache-2.0
#include "fake_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#if defined(__SANITIZE_THREAD__)
// The fake console runs on cpp-httplib, a library built without
// ThreadSanitizer: its own synchronisation is invisible, so what its
// intercepted memcmp and memcpy calls report says nothing about the
// code under test. A server under test in its own process is not covered.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace tarvok::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The listening socket is protected in httplib::Server; its backlog of a few
// connections is too small for tests that open hundreds at once.
class Server : public httplib::Server {
 public:
  void widenBacklog() {
    const int fd = svr_sock_;
    if (fd >= 0) ::listen(fd, SOMAXCONN);
  }
};

Recorded record(const httplib::Request& req) {
  Recorded r;
  r.method = req.method;
  r.target = req.target;
  const size_t q = req.target.find('?');
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) r.headers[lower(name)] = value;
  r.body = req.body;
  r.peerPort = req.remote_port;
  return r;
}

}  // namespace

bool Recorded::has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }

std::string Recorded::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

FakeService::FakeService() : server_(std::make_unique<Server>()) {
  otherwise_ = Reply{404, "no such path"};
  // The server makes its pool only once it has begun to listen, before it
  // accepts anything; the constructor waits for that pool (see below).
  server_->new_task_queue = [this] {
    auto* pool = new httplib::ThreadPool(256);
    {
      std::lock_guard<std::mutex> lock(mu_);
      serving_ = true;
    }
    changed_.notify_all();
    return pool;
  };
  // Keep connections open as a real service would, so that reuse by the
  // client shows; the destructor closes them itself.
  server_->set_keep_alive_max_count(1000000);
  // Headers and body leave in separate writes; without this the body waits
  // for the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // One route per method for every path (decoded, so it may hold any byte);
  // a pre-routing handler would run before the body has been read.
  const std::string any = "[\\s\\S]*";
  const httplib::Server::Handler handler = [this](const httplib::Request& req,
                                                  httplib::Response& res) { serve(req, res); };
  server_->Get(any, handler)
      .Post(any, handler)
      .Put(any, handler)
      .Patch(any, handler)
      .Delete(any, handler)
      .Options(any, handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: cannot listen on 127.0.0.1");
  static_cast<Server*>(server_.get())->widenBacklog();
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_.store(true);
    }
    changed_.notify_all();
  });
  // Ready once the worker threads exist. Starting 256 of them takes long
  // under ThreadSanitizer on a busy machine (a second and more), and until
  // then nothing is accepted: a test's first requests would spend their
  // time limits in the listen queue, unseen. It also means stop() works.
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return serving_ || done_.load(); });
}

FakeService::~FakeService() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_->stop();
  // httplib waits for idle keep-alive connections to time out before its
  // threads end; shutting them down here ends that wait at once. Repeated,
  // because a connection accepted just before stop() is served afterwards.
  while (!done_.load()) {
    closeConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::on(const std::string& path, Reply r) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[path] = std::move(r);
}

void FakeService::otherwise(Reply r) {
  std::lock_guard<std::mutex> lock(mu_);
  otherwise_ = std::move(r);
}

void FakeService::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  stopped_.notify_all();
}

std::vector<Recorded> FakeService::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool FakeService::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

Recorded FakeService::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.empty() ? Recorded{} : requests_.back();
}

void FakeService::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void FakeService::serve(const httplib::Request& req, httplib::Response& res) {
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Recorded r = record(req);
    reply = answerFor(r.path);
    requests_.push_back(std::move(r));
  }
  arrived_.notify_all();
  waitOrStop(reply.delay);
  res.status = reply.status;
  std::string type = "application/json";
  for (const auto& [name, value] : reply.headers) {
    if (lower(name) == "content-type")
      type = value;
    else
      res.set_header(name, value);
  }
  res.set_content(reply.body, type);
}

Reply FakeService::answerFor(const std::string& path) const {
  const auto it = replies_.find(path);
  return it == replies_.end() ? otherwise_ : it->second;
}

void FakeService::waitOrStop(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  stopped_.wait_for(lock, delay, [this] { return stopping_ || released_; });
}

// Shuts down every connected socket of this process whose local end is this
// service's port: the server side of each open connection.
void FakeService::closeConnections() const {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port_) continue;
    sockaddr_in peer{};
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;  // the listener
    shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

}  // namespace tarvok::testing
