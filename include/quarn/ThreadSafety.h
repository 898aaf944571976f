// Clang's thread-safety annotations, so that which lock guards what is
// checked by the compiler (-Wthread-safety) rather than kept in comments.
// Every macro is empty for other compilers; the annotations change no code.
// A class that is a lock carries QUARN_CAPABILITY, a scope guard
// QUARN_SCOPED_CAPABILITY.
#pragma once

#if defined(__clang__)
#define QUARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARN_THREAD_ANNOTATION(x)
#endif

// The class is a lock; name is what diagnostics call it ("mutex").
#define QUARN_CAPABILITY(name) QUARN_THREAD_ANNOTATION(capability(name))
// The class holds a lock from construction to destruction.
#define QUARN_SCOPED_CAPABILITY QUARN_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with lock held.
#define QUARN_GUARDED_BY(lock) QUARN_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer member points to is used only with lock held.
#define QUARN_PT_GUARDED_BY(lock) QUARN_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds the locks when it calls.
#define QUARN_REQUIRES(...) QUARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the locks (this object when none is named) and keeps them.
#define QUARN_ACQUIRE(...) QUARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function hands back locks the caller held.
#define QUARN_RELEASE(...) QUARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define QUARN_TRY_ACQUIRE(...) QUARN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the locks: the function takes them itself.
#define QUARN_EXCLUDES(...) QUARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the given lock.
#define QUARN_RETURN_CAPABILITY(x) QUARN_THREAD_ANNOTATION(lock_returned(x))
// Outside the analysis; every use says why.
#define QUARN_NO_THREAD_SAFETY_ANALYSIS QUARN_THREAD_ANNOTATION(no_thread_safety_analysis)
