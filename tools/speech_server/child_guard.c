/* quorvalentix-child-guard PARENT_PID PROGRAM [ARGS...]: makes the process end with the
 * thread that spawned it (PR_SET_PDEATHSIG, kept across exec) and then becomes PROGRAM
 * with the given arguments. The program's speech server manager starts a server program
 * that is not its own through this, since posix_spawn cannot set the signal itself. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s PARENT_PID PROGRAM [ARGS...]\n", argv[0]);
        return 127;
    }
    char *end = NULL;
    long parent = strtol(argv[1], &end, 10);
    if (!end || *end || parent <= 1) return 127;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 127;
    if ((long)getppid() != parent) return 127; /* the parent is already gone */
    /* Nothing of the program's open files reaches the server. */
    close_range(3, ~0U, 0);
    execv(argv[2], argv + 2);
    perror("execv");
    return 127;
}
