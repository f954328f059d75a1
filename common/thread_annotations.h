// Lock annotations for clang's thread-safety analysis (-Wthread-safety).
// They state which capability guards which data and which functions acquire,
// release or need it; clang checks every access at compile time. Other
// compilers see nothing.
#ifndef DRAVIK_COMMON_THREAD_ANNOTATIONS_H
#define DRAVIK_COMMON_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define DRAVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DRAVIK_THREAD_ANNOTATION(x)
#endif

// A type whose objects are capabilities (locks), named `x` in diagnostics.
#define DRAVIK_CAPABILITY(x) DRAVIK_THREAD_ANNOTATION(capability(x))
// A data member read or written only while holding `x`.
#define DRAVIK_GUARDED_BY(x) DRAVIK_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is read or written only while holding `x`.
#define DRAVIK_PT_GUARDED_BY(x) DRAVIK_THREAD_ANNOTATION(pt_guarded_by(x))
// The function is called with the capabilities held, and leaves them held.
#define DRAVIK_REQUIRES(...) DRAVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function acquires the capabilities (the object itself when none is named).
#define DRAVIK_ACQUIRE(...) DRAVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the capabilities (the object itself when none is named).
#define DRAVIK_RELEASE(...) DRAVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function acquires the capabilities when it returns `result`.
#define DRAVIK_TRY_ACQUIRE(...) DRAVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns only when the capabilities are held (a check, or a
// place where a library is known to call with a lock of its own held).
#define DRAVIK_ASSERT_CAPABILITY(x) DRAVIK_THREAD_ANNOTATION(assert_capability(x))
// The function must not be called with the capabilities held.
#define DRAVIK_EXCLUDES(...) DRAVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// An object that holds a capability for its lifetime.
#define DRAVIK_SCOPED_CAPABILITY DRAVIK_THREAD_ANNOTATION(scoped_lockable)
// Turns the analysis off for one function; say next to it why its accesses are safe.
#define DRAVIK_NO_THREAD_SAFETY_ANALYSIS DRAVIK_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
