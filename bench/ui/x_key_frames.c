/* Keys typed as a person types them, timed from the X event to the first
 * frame on the display that shows each one: the window benchmark's probe.
 *
 * The page under test shows a square of its own whose colour tells how many
 * keys it has taken: rgb(0, 200, 177) before the first, rgb(n, 0, 177) after
 * the nth, rgb(n, 255, 177) once a key came out of order. The probe finds the
 * square on the screen, clicks it (the page then has the keyboard), sends each
 * key through XTEST (one client: the keys reach the X server in the order and
 * at the times sent) and reads the square's pixel back with XGetImage between
 * keys and after the last, until every key is shown or a minute has passed.
 *
 *   x_key_frames KEYS MIN_MS MAX_MS SEED
 *
 * prints one JSON object: each key's milliseconds from its X event to the
 * first read that showed it (null when never shown), the wall clock's time
 * each was sent at (sentAt, ms since the epoch), how many were shown
 * within a second of the last key, and whether they came in order. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { MARK_BLUE = 177, ARMED_GREEN = 200, DISORDER_GREEN = 255, MAX_KEYS = 250 };

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

/* The wall clock, which the page's own clock can be read beside. */
static double wall_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static void pause_ms(double ms)
{
    struct timespec t = {(time_t)(ms / 1000), (long)((ms - (time_t)(ms / 1000) * 1000) * 1e6)};
    nanosleep(&t, NULL);
}

static unsigned long pixel_at(Display* display, Window root, int x, int y)
{
    XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
}

#define RED(p) (((p) >> 16) & 0xff)
#define GREEN(p) (((p) >> 8) & 0xff)
#define BLUE(p) ((p)&0xff)

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s KEYS MIN_MS MAX_MS SEED\n", argv[0]);
        return 2;
    }
    int keys = atoi(argv[1]);
    double min_gap = atof(argv[2]), max_gap = atof(argv[3]);
    srand((unsigned)atoi(argv[4]));
    if (keys < 1 || keys > MAX_KEYS || min_gap < 0 || max_gap < min_gap) {
        fprintf(stderr, "x_key_frames: 1 to %d keys, 0 <= MIN_MS <= MAX_MS\n", MAX_KEYS);
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "x_key_frames: no display\n");
        return 1;
    }
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        fprintf(stderr, "x_key_frames: the display has no XTEST\n");
        return 1;
    }
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);

    /* The armed square, found on the whole screen: its first pixel, probed a
     * few pixels in. */
    int probe_x = -1, probe_y = -1;
    for (int tries = 0; tries < 200 && probe_x < 0; tries++) {
        XImage* screen = XGetImage(display, root, 0, 0, (unsigned)attributes.width, (unsigned)attributes.height,
                                   AllPlanes, ZPixmap);
        for (int y = 0; screen && y < attributes.height && probe_x < 0; y++)
            for (int x = 0; x < attributes.width; x++) {
                unsigned long p = XGetPixel(screen, x, y);
                if (RED(p) == 0 && GREEN(p) == ARMED_GREEN && BLUE(p) == MARK_BLUE) {
                    probe_x = x + 6;
                    probe_y = y + 6;
                    break;
                }
            }
        if (screen)
            XDestroyImage(screen);
        if (probe_x < 0)
            pause_ms(50);
    }
    if (probe_x < 0) {
        fprintf(stderr, "x_key_frames: the page's square is not on the screen\n");
        return 1;
    }
    XTestFakeMotionEvent(display, -1, probe_x, probe_y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    pause_ms(500);

    double sent[MAX_KEYS], sent_wall[MAX_KEYS], shown[MAX_KEYS];
    int shown_count = 0, disorder = 0;
    double next = now_ms();
    int typed = 0;
    double last_sent = 0, deadline = 0;
    for (;;) {
        double t = now_ms();
        if (typed < keys && t >= next) {
            KeyCode code = XKeysymToKeycode(display, XK_a + typed % 26);
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            XTestFakeKeyEvent(display, code, False, CurrentTime);
            XFlush(display);
            sent_wall[typed] = wall_ms();
            sent[typed++] = last_sent = now_ms();
            next = last_sent + min_gap + (max_gap - min_gap) * (rand() / (double)RAND_MAX);
            if (typed == keys)
                deadline = last_sent + 60000;
        }
        unsigned long p = pixel_at(display, root, probe_x, probe_y);
        double read = now_ms();
        if (BLUE(p) == MARK_BLUE && GREEN(p) != ARMED_GREEN) {
            if (GREEN(p) == DISORDER_GREEN)
                disorder = 1;
            int count = (int)RED(p);
            while (shown_count < count && shown_count < typed)
                shown[shown_count++] = read;
        }
        if (typed == keys && (shown_count == keys || read > deadline))
            break;
        pause_ms(1);
    }

    int within_second = 0;
    for (int i = 0; i < shown_count; i++)
        within_second += shown[i] <= last_sent + 1000;
    printf("{\"keys\":[");
    for (int i = 0; i < keys; i++) {
        if (i < shown_count)
            printf("%s%.1f", i ? "," : "", shown[i] - sent[i]);
        else
            printf("%snull", i ? "," : "");
    }
    printf("],\"sentAt\":[");
    for (int i = 0; i < keys; i++)
        printf("%s%.1f", i ? "," : "", sent_wall[i]);
    printf("],\"seconds\":%.3f,\"withinSecond\":%d,\"inOrder\":%s}\n", (last_sent - sent[0]) / 1000.0, within_second,
           disorder ? "false" : "true");
    XCloseDisplay(display);
    return 0;
}
