// SPDX-License-Identifier: Apache-2.0
// Clang's thread-safety annotations: which mutex guards a field, which a
// function needs held. Clang checks them with -Wthread-safety (the test
// command compiles the core library so); for any other compiler they are
// empty and change nothing.
#ifndef TARVOK_THREAD_ANNOTATIONS_H_
#define TARVOK_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TARVOK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVOK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Mutex, base/mutex.h).
#define CAPABILITY(x) TARVOK_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY TARVOK_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the mutex held.
#define GUARDED_BY(x) TARVOK_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is touched only with the mutex held.
#define PT_GUARDED_BY(x) TARVOK_THREAD_ANNOTATION(pt_guarded_by(x))
// The function is called with the mutex held, and leaves it held.
#define REQUIRES(...) TARVOK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the mutex itself: callers must not hold it.
#define EXCLUDES(...) TARVOK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes, or lets go of, the mutex.
#define ACQUIRE(...) TARVOK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARVOK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function asserts, without taking it, that the mutex is held.
#define ASSERT_CAPABILITY(x) TARVOK_THREAD_ANNOTATION(assert_capability(x))
// The function is not checked: what it touches is safe for a reason the
// analysis cannot see, said where it is used.
#define NO_THREAD_SAFETY_ANALYSIS TARVOK_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // TARVOK_THREAD_ANNOTATIONS_H_
