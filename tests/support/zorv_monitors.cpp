/* Splits one wide Xvfb screen into RandR 1.5 monitors, and removes or adds one at run time.
 *   zorv-monitors setup N   display 0 at 1920x1080, display 1 at 1280x720 beside it, ...
 *   zorv-monitors remove I  drops monitor I (1 and up; monitor 0 holds the output)
 *   zorv-monitors add I     puts monitor I back where setup placed it
 *   zorv-monitors white X Y W H   shows a white window there until killed
 * Xvfb has one output whose automatic monitor covers the whole root. Monitor 0 is defined
 * with that output, which hides the automatic one; the output's CRTC keeps the whole root, so
 * the X server lets the pointer go everywhere (it confines the pointer to the CRTCs, and
 * shrinking the CRTC to display 0 would keep it off the other monitors). */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static const int kWidths[] = {1920, 1280, 1024, 800};
static const int kHeights[] = {1080, 720, 768, 600};

static int monitorX(int index) {
    int x = 0;
    for (int i = 0; i < index; ++i)
        x += kWidths[i];
    return x;
}

static void addMonitor(Display* dpy, Window root, int index, RROutput output) {
    char name[32];
    snprintf(name, sizeof name, "ZORV-%d", index);
    XRRMonitorInfo* info = XRRAllocateMonitor(dpy, output ? 1 : 0);
    if (output)
        info->outputs[0] = output;
    info->name = XInternAtom(dpy, name, False);
    info->primary = index == 0;
    info->automatic = False;
    info->x = monitorX(index);
    info->y = 0;
    info->width = kWidths[index];
    info->height = kHeights[index];
    info->mwidth = kWidths[index] / 4;
    info->mheight = kHeights[index] / 4;
    XRRSetMonitor(dpy, root, info);
    XRRFreeMonitors(info);
}

static int setup(Display* dpy, Window root, int count) {
    XRRScreenResources* res = XRRGetScreenResources(dpy, root);
    if (!res || res->noutput < 1 || res->ncrtc < 1) {
        fprintf(stderr, "zorv-monitors: no RandR output\n");
        return 1;
    }
    RROutput output = res->outputs[0];
    XRRSetOutputPrimary(dpy, root, output);
    addMonitor(dpy, root, 0, output);
    for (int i = 1; i < count && i < 4; ++i)
        addMonitor(dpy, root, i, 0);
    XRRFreeScreenResources(res);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 6 && strcmp(argv[1], "white") == 0) {
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy)
            return 1;
        XSetWindowAttributes attributes;
        attributes.override_redirect = True;
        attributes.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
        Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), atoi(argv[2]), atoi(argv[3]),
                                 unsigned(atoi(argv[4])), unsigned(atoi(argv[5])), 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(dpy, w);
        XSync(dpy, False);
        printf("shown\n");
        fflush(stdout);
        for (;;)
            pause();
    }
    if (argc != 3) {
        fprintf(stderr, "usage: zorv-monitors setup N | remove I | add I\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        fprintf(stderr, "zorv-monitors: cannot open the display\n");
        return 1;
    }
    Window root = DefaultRootWindow(dpy);
    const int n = atoi(argv[2]);
    int rc = 0;
    if (strcmp(argv[1], "setup") == 0) {
        rc = setup(dpy, root, n);
    } else if (strcmp(argv[1], "remove") == 0 && n >= 1 && n < 4) {
        char name[32];
        snprintf(name, sizeof name, "ZORV-%d", n);
        XRRDeleteMonitor(dpy, root, XInternAtom(dpy, name, False));
    } else if (strcmp(argv[1], "add") == 0 && n >= 1 && n < 4) {
        addMonitor(dpy, root, n, 0);
    } else {
        rc = 2;
    }
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return rc;
}
