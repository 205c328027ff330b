// A stand-in for the player's hand on an X display: finds a top-level window by its title
// and closes it the way a window manager does (WM_DELETE_WINDOW) or clicks into it
// (XTest). Exit 0 on success, 1 when the window is not there, 2 on bad usage.
//
//   x-window geometry TITLE      prints "X Y WIDTH HEIGHT VIEWABLE" of the window
//   x-window close TITLE         asks the window to close
//   x-window click TITLE X Y     clicks the left button at X,Y inside the window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

Window find(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find(d, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window w = find(d, DefaultRootWindow(d), argv[2]);
  if (!w) return 1;
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, w, &attrs);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  if (command == "geometry") {
    std::printf("%d %d %d %d %d\n", x, y, attrs.width, attrs.height,
                attrs.map_state == IsViewable ? 1 : 0);
  } else if (command == "close") {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
  } else if (command == "click" && argc == 5) {
    XTestFakeMotionEvent(d, -1, x + std::atoi(argv[3]), y + std::atoi(argv[4]), CurrentTime);
    XSync(d, False);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
  } else {
    XCloseDisplay(d);
    return 2;
  }
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
