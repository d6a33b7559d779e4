// Loaded ahead of the C library into vorn: every thread creation fails, as
// when the process has reached its limit on threads.

#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }
