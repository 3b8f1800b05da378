"""The sanitizer run's options keep the runtime's own checks from misreading.

Every thread that touches a thread-local of one of our extension modules gets a
dynamic TLS block from the heap. The sanitizer runtime, left to track those
blocks itself, guesses a block's bounds from the bytes before it whenever the
block starts 16 bytes into a page; its leak check at exit then scans a range
near address 0 and dies, failing whichever test's process the heap lined up
in. A small program that gives hundreds of live threads such a block shows it.

A thread the interpreter ends at exit (pthread_exit, from inside a call that
returns as far as our code can tell) is unwound without its frames'
epilogues. Frames on the thread's own stack leave their guard zones behind,
and the next clean-up the unwind runs calls the runtime, whose check of its
own sigaltstack call reads a local there as an overflow. A small program
ended that way shows it.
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


ENDED_THREAD = r"""
#include <pthread.h>
#include <cstdio>
#include <string>

__attribute__((noinline)) static void use(volatile char* p) { *p = 1; }

// As the interpreter ends a thread: inside a call not known never to return.
static void (*volatile end_thread)(void*) = pthread_exit;

// Locals whose addresses escape, each in a slot of its own between guard
// zones, and no clean-up: nothing undoes the guard zones as it is unwound.
__attribute__((noinline)) static void ended_inside() {
  char a0[1], a1[1], a2[1], a3[1], a4[1], a5[1], a6[1], a7[1];
  use(a0); use(a1); use(a2); use(a3); use(a4); use(a5); use(a6); use(a7);
  end_thread(nullptr);
}

// A clean-up for the unwind to run just above.
__attribute__((noinline)) static void with_cleanup() {
  std::string held("a string the unwind destroys");
  use(&held[0]);
  ended_inside();
}

static void* run(void*) {
  with_cleanup();
  return nullptr;
}

int main() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run, nullptr)) return 3;
  pthread_join(thread, nullptr);
  std::puts("joined");
  return 0;
}
"""


def build(tmp_path, *commands):
    build_env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")}
    for command in commands:
        subprocess.run(command, cwd=tmp_path, env=build_env, check=True, capture_output=True, timeout=120)


def test_the_leak_check_survives_live_threads_with_dynamic_tls_blocks(tmp_path):
    (tmp_path / "module.c").write_text(MODULE)
    (tmp_path / "program.c").write_text(PROGRAM)
    build(tmp_path, ["gcc", "-shared", "-fPIC", "-o", "libmodule.so", "module.c"],
          ["gcc", "-fsanitize=address", "-o", "program", "program.c", "-ldl", "-lpthread"])
    # No static TLS to spare for modules loaded later, so every block comes from the heap.
    run_env = dict(os.environ, GLIBC_TUNABLES="glibc.rtld.optional_static_tls=0")
    run_env.pop("LD_PRELOAD", None)
    proc = subprocess.run([str(tmp_path / "program"), str(tmp_path / "libmodule.so")],
                          capture_output=True, text=True, timeout=120, env=run_env)
    assert proc.returncode == 0, proc.stderr[-3000:]


def test_a_thread_ended_inside_a_call_leaves_no_guard_zones_for_the_next_clean_up(tmp_path):
    (tmp_path / "program.cpp").write_text(ENDED_THREAD)
    build(tmp_path, ["g++", "-O1", "-fsanitize=address", "-o", "program", "program.cpp", "-lpthread"])
    run_env = dict(os.environ)
    run_env.pop("LD_PRELOAD", None)
    proc = subprocess.run([str(tmp_path / "program")], capture_output=True, text=True, timeout=120, env=run_env)
    assert (proc.returncode, proc.stdout) == (0, "joined\n"), proc.stderr[-3000:]
