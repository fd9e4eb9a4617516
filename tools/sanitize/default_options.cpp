// Linked into every program of a sanitizer build. Some tests start qtrak with
// an environment of their own, so ASAN_OPTIONS may not reach it; and the
// runtimes' default exit status 1 is one of qtrak's own codes, which a test
// could take for a normal end. Aborting makes any report a death by signal,
// and a report directory catches one from a process whose status nobody
// reads. ASAN_OPTIONS and UBSAN_OPTIONS still override these.

#ifdef QTRAK_SANITIZE_LOG
#define QTRAK_LOG_PATH ":log_path=" QTRAK_SANITIZE_LOG
#else
#define QTRAK_LOG_PATH ""
#endif

extern "C" const char* __asan_default_options();
extern "C" const char* __ubsan_default_options();

// The runtime reads these before main, once per process.
extern "C" const char* __asan_default_options() {
    return "halt_on_error=1:abort_on_error=1:detect_leaks=1" QTRAK_LOG_PATH;
}

extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}
