// SPDX-License-Identifier: Apache-2.0
// A mutex, its scoped lock and a condition variable on it, as the standard
// library's with Clang's thread-safety annotations (thread_annotations.h),
// so that the analysis can tell which mutex a field needs held. Every
// mutex of the program is one of these.
//
// A condition is waited for in a loop around wait() or waitUntil(), in the
// function that holds the lock: a predicate passed as a lambda would be
// checked by the analysis as a function of its own, which holds nothing.
#ifndef TARVOK_MUTEX_H_
#define TARVOK_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace tarvok {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from its construction to its end.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable. Each wait is given the mutex its caller holds, so
// that the analysis checks it is held; it is let go during the wait and
// held again when the wait returns.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // False when t came first.
  bool waitUntil(Mutex& mu, std::chrono::steady_clock::time_point t) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(l, t) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }
  void signalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tarvok

#endif  // TARVOK_MUTEX_H_
