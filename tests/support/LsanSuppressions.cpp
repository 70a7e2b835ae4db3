// Leaks of system libraries that the tests cannot free: fontconfig keeps a few
// blocks of its parsed configuration for the life of the process (the
// verification image finds its fonts through it).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
