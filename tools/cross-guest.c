/* Runs the ARM board's Python interpreter under qemu's user-mode emulation,
 * as if it were a host program:
 *
 *   cross-guest ARGS...
 *     = QEMU -L SYSROOT -0 <this program> -E LD_PRELOAD=... -E PYTHONPATH=...
 *            SYSROOT/usr/bin/python3.11 ARGS...
 *
 * The emulator, sysroot and interpreter are compiled in (-D QEMU, SYSROOT,
 * GUEST). LD_PRELOAD and PYTHONPATH are taken out of this program's
 * environment and handed to the guest with -E: the board library is an ARM
 * file, which the host's dynamic loader must never see, and qemu itself is a
 * host program. The guest's argv[0] is this program, so the interpreter's
 * sys.executable names it and a guest that starts another interpreter (the
 * tests' peer radio) comes back here: qemu-user passes execve to the host
 * kernel, which cannot run an ARM file itself.
 *
 * This program is linked statically, so that the guest's LD_PRELOAD, which
 * reaches it through execve, does not make the host's loader complain.
 * With VOSTEL_GUEST_SHOW=1 it prints the command it runs on standard error
 * (only for itself: the variable is not passed on).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if !defined(QEMU) || !defined(SYSROOT) || !defined(GUEST)
#error "build with -DQEMU=\"...\" -DSYSROOT=\"...\" -DGUEST=\"...\""
#endif

/* Variables moved from the environment to qemu's -E options. */
static const char *const guest_only[] = {"LD_PRELOAD", "PYTHONPATH"};
enum { N_GUEST_ONLY = sizeof guest_only / sizeof guest_only[0] };

/* "NAME=value" for a variable taken out of the environment, or NULL. */
static char *take_env(const char *name) {
  const char *value = getenv(name);
  if (value == NULL) return NULL;
  /* qemu splits an -E argument at commas. */
  if (strchr(value, ',') != NULL) {
    fprintf(stderr, "cross-guest: %s holds a comma, which qemu's -E cannot pass\n", name);
    exit(127);
  }
  size_t len = strlen(name) + 1 + strlen(value) + 1;
  char *pair = malloc(len);
  if (pair == NULL) {
    perror("cross-guest");
    exit(127);
  }
  snprintf(pair, len, "%s=%s", name, value);
  if (unsetenv(name) != 0) {
    perror("cross-guest: unsetenv");
    exit(127);
  }
  return pair;
}

static void show(char *const *args) {
  fputs("cross-guest:", stderr);
  for (; *args != NULL; ++args) fprintf(stderr, " %s", *args);
  fputc('\n', stderr);
}

int main(int argc, char **argv) {
  /* qemu -L SYSROOT -0 argv0, two words per moved variable, the guest, the
   * arguments, and the terminating NULL. */
  char **args = calloc((size_t)argc + 6 + 2 * N_GUEST_ONLY, sizeof *args);
  if (args == NULL) {
    perror("cross-guest");
    return 127;
  }
  int n = 0;
  args[n++] = QEMU;
  args[n++] = "-L";
  args[n++] = SYSROOT;
  args[n++] = "-0";
  args[n++] = argv[0];
  for (int i = 0; i < N_GUEST_ONLY; ++i) {
    char *pair = take_env(guest_only[i]);
    if (pair != NULL) {
      args[n++] = "-E";
      args[n++] = pair;
    }
  }
  args[n++] = GUEST;
  for (int i = 1; i < argc; ++i) args[n++] = argv[i];
  args[n] = NULL;

  const char *show_env = getenv("VOSTEL_GUEST_SHOW");
  if (show_env != NULL && strcmp(show_env, "1") == 0) show(args);
  unsetenv("VOSTEL_GUEST_SHOW");

  execv(QEMU, args);
  fprintf(stderr, "cross-guest: cannot run %s: %s\n", QEMU, strerror(errno));
  return 127;
}
