/* Another X client holding a key chord: grabs KEYSYM with MODS (a core modifier
 * mask) and every Lock/NumLock variant on the root window, prints "grabbed" or
 * "refused", and keeps the grab until it is killed. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

static int refused = 0;
static int on_error(Display *d, XErrorEvent *e) {
    (void)d;
    if (e->error_code == BadAccess) refused = 1;
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    Display *display = XOpenDisplay(NULL);
    if (!display) return 1;
    XSetErrorHandler(on_error);
    KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[1]));
    unsigned mods = (unsigned)strtoul(argv[2], NULL, 0);
    unsigned variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
    for (int i = 0; i < 4; ++i)
        XGrabKey(display, code, mods | variants[i], DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    printf(refused ? "refused\n" : "grabbed\n");
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
    }
}
