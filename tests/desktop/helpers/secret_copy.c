/* A password manager's copy: owns CLIPBOARD with a text (argv[1]) offered as
 * UTF8_STRING beside "x-kde-passwordManagerHint: secret", and serves it until
 * another program takes the clipboard. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

/* Owns the selection through a window that is never mapped and answers each request in two steps:
   the data goes into the property the requestor named on its own window, then a SelectionNotify
   tells it to look there. The text is read from argv for each answer, so the process has to live
   as long as the copy is to be pasted. */
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Display* d = XOpenDisplay(NULL);
    if (!d) return 1;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False),
         utf8 = XInternAtom(d, "UTF8_STRING", False), hint = XInternAtom(d, "x-kde-passwordManagerHint", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    /* XSetSelectionOwner returns no verdict, so the owner is read back. */
    if (XGetSelectionOwner(d, clipboard) != w) return 1;
    XFlush(d);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        /* The X server sends this when another client takes the selection. */
        if (e.type == SelectionClear) break;
        if (e.type != SelectionRequest) continue;
        XSelectionRequestEvent* r = &e.xselectionrequest;
        XSelectionEvent reply = {0};
        reply.type = SelectionNotify;
        reply.requestor = r->requestor;
        reply.selection = r->selection;
        reply.target = r->target;
        reply.time = r->time;
        reply.property = r->property;
        if (r->target == targets) {
            Atom offered[3] = {targets, utf8, hint};
            XChangeProperty(d, r->requestor, r->property, XA_ATOM, 32, PropModeReplace, (unsigned char*)offered, 3);
        } else if (r->target == utf8) {
            XChangeProperty(d, r->requestor, r->property, utf8, 8, PropModeReplace, (unsigned char*)argv[1],
                            (int)strlen(argv[1]));
        } else if (r->target == hint) {
            XChangeProperty(d, r->requestor, r->property, XA_STRING, 8, PropModeReplace, (unsigned char*)"secret", 6);
        } else {
            /* None tells the requestor that this target, STRING for example, is refused and no
               data was written. */
            reply.property = None;
        }
        XSendEvent(d, r->requestor, False, NoEventMask, (XEvent*)&reply);
        XFlush(d);
    }
    XCloseDisplay(d);
    return 0;
}
