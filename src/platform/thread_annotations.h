// Clang's thread-safety attributes, so that a build with -Wthread-safety
// checks at compile time that guarded state is only touched with its lock
// held. Other compilers see empty macros.
#ifndef TASKHISTORY_PLATFORM_THREAD_ANNOTATIONS_H
#define TASKHISTORY_PLATFORM_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define TH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TH_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define TH_CAPABILITY(name) TH_THREAD_ANNOTATION(capability(name))
// A class that holds a lock for its own lifetime.
#define TH_SCOPED_CAPABILITY TH_THREAD_ANNOTATION(scoped_lockable)
// A member that may be read or written only with the lock held.
#define TH_GUARDED_BY(lock) TH_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose target may be used only with the lock held.
#define TH_PT_GUARDED_BY(lock) TH_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function that the caller calls with the lock held.
#define TH_REQUIRES(...) TH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock and returns holding it.
#define TH_ACQUIRE(...) TH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases a lock the caller held.
#define TH_RELEASE(...) TH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that the caller must not call with the lock held.
#define TH_EXCLUDES(...) TH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns normally only when the lock is held.
#define TH_ASSERT_CAPABILITY(x) TH_THREAD_ANNOTATION(assert_capability(x))
// A function that returns a reference to the lock.
#define TH_RETURN_CAPABILITY(x) TH_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function, where the lock's hold is proved
// by other means (a store that no other thread can reach yet).
#define TH_NO_THREAD_SAFETY_ANALYSIS TH_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // TASKHISTORY_PLATFORM_THREAD_ANNOTATIONS_H
