/* Stands in for a sanitizer build's board library: a library linked with
 * ThreadSanitizer, which a program not built with it cannot have preloaded
 * unless the runtime comes first. */
int vostel_tsan_library_stand_in(void) { return 0; }
