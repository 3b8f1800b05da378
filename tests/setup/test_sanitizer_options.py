"""The sanitizer run's options keep its own leak check alive.

Every thread that touches a thread-local of one of our extension modules gets a
dynamic TLS block from the heap. The sanitizer runtime, left to track those
blocks itself, guesses a block's bounds from the bytes before it whenever the
block starts 16 bytes into a page; its leak check at exit then scans a range
near address 0 and dies, failing whichever test's process the heap lined up
in. A small program that gives hundreds of live threads such a block shows it.
"""

import os
import subprocess

import pytest

pytestmark = pytest.mark.skipif(not os.environ.get("TCT_SANITIZED"), reason="checks the sanitizer run's own options")

MODULE = """
__thread char block[100];
char *touch(void) { block[0] = 1; return block; }
"""

PROGRAM = r"""
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { THREADS = 400 };
static char *(*touch)(void);
static pthread_barrier_t ready;
static void *spacers[THREADS];

static void *hold(void *unused) {
  (void)unused;
  touch();
  pthread_barrier_wait(&ready);
  pause();
  return NULL;
}

int main(int argc, char **argv) {
  void *lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) { fprintf(stderr, "%s\n", dlerror()); return 2; }
  touch = (char *(*)(void))dlsym(lib, "touch");
  touch();
  pthread_barrier_init(&ready, NULL, THREADS + 1);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 16);
  for (int i = 0; i < THREADS; i++) {
    /* allocations of the blocks' own size between them shift where each block starts */
    spacers[i] = malloc(16 + 16 * (i % 9));
    pthread_t thread;
    if (pthread_create(&thread, &attr, hold, NULL)) return 3;
  }
  pthread_barrier_wait(&ready);
  return 0;  /* the leak check runs with every thread and its block alive */
}
"""


def test_the_leak_check_survives_live_threads_with_dynamic_tls_blocks(tmp_path):
    (tmp_path / "module.c").write_text(MODULE)
    (tmp_path / "program.c").write_text(PROGRAM)
    build_env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")}
    for command in (["gcc", "-shared", "-fPIC", "-o", "libmodule.so", "module.c"],
                    ["gcc", "-fsanitize=address", "-o", "program", "program.c", "-ldl", "-lpthread"]):
        subprocess.run(command, cwd=tmp_path, env=build_env, check=True, capture_output=True, timeout=120)
    # No static TLS to spare for modules loaded later, so every block comes from the heap.
    run_env = dict(os.environ, GLIBC_TUNABLES="glibc.rtld.optional_static_tls=0")
    run_env.pop("LD_PRELOAD", None)
    proc = subprocess.run([str(tmp_path / "program"), str(tmp_path / "libmodule.so")],
                          capture_output=True, text=True, timeout=120, env=run_env)
    assert proc.returncode == 0, proc.stderr[-3000:]
