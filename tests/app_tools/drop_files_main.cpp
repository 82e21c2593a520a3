// Drops files on an X11 window as a file manager does, through the XDND protocol: enter, position and drop
// messages, then the file list handed over as "text/uri-list" when the window asks for it. Ends once the
// window reports the drop finished; fails after 60 s without an answer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Interned atom ids for the XDND messages, the XdndSelection selection, the copy action and the
// "text/uri-list" type; `main` fills them positionally, so the initializer list must follow this
// field order.
struct Atoms {
    Atom enter, position, status, drop, finished, selection, actionCopy, uriList;
};

std::string fileUri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += char(c);
        } else {
            uri += '%';
            // High nibble first, then the low nibble.
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

// Sends a 32-bit-format ClientMessage carrying five longs. With no event mask, the event goes to
// the client that created `target`. The flush pushes it out at once, because the caller then
// sleeps in `poll` instead of calling Xlib.
void sendMessage(Display* display, Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
}

// The next event, waiting until `deadline`; false when none came.
bool nextEvent(Display* display, std::chrono::steady_clock::time_point deadline, XEvent& event) {
    // XPending flushes the output and reports queued events. Between checks, the connection's
    // socket is polled for at most 1 s at a time, so the deadline is re-checked at least once a
    // second.
    while (!XPending(display)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        // The result of poll is not needed: the loop re-checks XPending and the clock either way.
        poll(&fd, 1, int(std::min<long long>(left.count(), 1000)));
    }
    XNextEvent(display, &event);
    return true;
}

// Hands the file list to a window that asks for the selection.
void answerRequest(Display* display, const XSelectionRequestEvent& request, const Atoms& atoms,
                   const std::string& list) {
    // The reply echoes the request's requestor, selection, target and time. Property None tells
    // the requestor the conversion was refused, which happens for any other target and for a
    // request that named no property.
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    if (request.target == atoms.uriList && request.property != None) {
        // The whole list is written as one 8-bit property of type text/uri-list, replacing
        // anything already there.
        XChangeProperty(display, request.requestor, request.property, atoms.uriList, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
        reply.xselection.property = request.property;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WINDOW-ID PATH...\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    // Base 0 lets the id be given as hex ("0x…"), octal or decimal; text that is not a number
    // gives 0.
    const Window target = Window(std::strtoul(argv[1], nullptr, 0));
    std::string list;
    // Each URI is followed by CRLF, the line ending text/uri-list uses.
    for (int i = 2; i < argc; ++i) list += fileUri(argv[i]) + "\r\n";
    const Atoms atoms{
        XInternAtom(display, "XdndEnter", False),      XInternAtom(display, "XdndPosition", False),
        XInternAtom(display, "XdndStatus", False),     XInternAtom(display, "XdndDrop", False),
        XInternAtom(display, "XdndFinished", False),   XInternAtom(display, "XdndSelection", False),
        XInternAtom(display, "XdndActionCopy", False), XInternAtom(display, "text/uri-list", False)};
    const Window root = DefaultRootWindow(display);
    // A 1×1 window that is never mapped; it only serves as the XDND source id and as the selection
    // owner.
    const Window source = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    // Owning XdndSelection makes the server pass the target's conversion requests to this client
    // as SelectionRequest events.
    XSetSelectionOwner(display, atoms.selection, source, CurrentTime);

    // The pointer over the middle of the window, in screen coordinates.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, target, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    // The centre of the target, given in the target's own coordinates, is translated to root
    // coordinates, because XdndPosition carries screen positions; `child` is not used.
    XTranslateCoordinates(display, target, root, attributes.width / 2, attributes.height / 2, &x, &y, &child);

    const long version = 5;
    // In XdndEnter, l1 holds the protocol version 5 in bits 24–31, with bit 0 clear, so the
    // offered types are just those in l2..l4: here only text/uri-list.
    sendMessage(display, target, atoms.enter, long(source), version << 24, long(atoms.uriList), None, None);
    // In XdndPosition, l2 packs x in the high 16 bits and y in the low 16 bits; for example, (400,
    // 300) gives (400 << 16) | 300. l4 asks for the copy action.
    sendMessage(display, target, atoms.position, long(source), 0, (long(x) << 16) | long(y), CurrentTime,
                long(atoms.actionCopy));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool dropped = false;
    XEvent event;
    // Only one position is sent, so the first XdndStatus decides. Selection requests are answered
    // whenever they arrive, before or after the drop.
    while (nextEvent(display, deadline, event)) {
        if (event.type == SelectionRequest) {
            answerRequest(display, event.xselectionrequest, atoms, list);
        } else if (event.type == ClientMessage && event.xclient.message_type == atoms.status && !dropped) {
            // Bit 0 of l1 is the target's accept flag; a refusal ends the run with status 1.
            if (!(event.xclient.data.l[1] & 1)) {
                std::fprintf(stderr, "the window does not accept the files\n");
                return 1;
            }
            // The `dropped` flag makes later XdndStatus replies fall through, so the drop is sent
            // only once.
            sendMessage(display, target, atoms.drop, long(source), 0, CurrentTime, 0, 0);
            dropped = true;
        } else if (event.type == ClientMessage && event.xclient.message_type == atoms.finished) {
            // Any XdndFinished ends the run successfully, whether or not the drop has been sent
            // yet.
            XDestroyWindow(display, source);
            XCloseDisplay(display);
            return 0;
        }
    }
    // Reached when `nextEvent` hits the deadline set before the loop.
    std::fprintf(stderr, "the window did not take the drop within 60 s\n");
    return 1;
}
