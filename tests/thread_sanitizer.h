#pragma once

// Whether this build runs under ThreadSanitizer, which can lose a signal that
// arrives while the program is inside one of its interceptors; tests that
// press Ctrl+C press it again there until the program reacts.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif
