// Clang thread-safety annotations. They compile to nothing elsewhere; the
// "clang" preset builds with -Wthread-safety so lock discipline is checked.
#ifndef MUXBRIDGE_PLATFORM_THREAD_ANNOTATIONS_H_
#define MUXBRIDGE_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define MUXBRIDGE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MUXBRIDGE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MUXBRIDGE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MUXBRIDGE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MUXBRIDGE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MUXBRIDGE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) MUXBRIDGE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MUXBRIDGE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MUXBRIDGE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MUXBRIDGE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS MUXBRIDGE_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // MUXBRIDGE_PLATFORM_THREAD_ANNOTATIONS_H_
