#!/usr/bin/python3
# What the X server shows of a rectangle of the screen, as a person would see it.
#   grab X Y WIDTH HEIGHT OUT.png   saves it
#   diff A.png B.png BAND           prints the share of pixels that differ clearly in the bottom
#                                   BAND rows, then how many distinct colours A has there
#   caret X Y WIDTH HEIGHT          prints the longest upright run of dark pixels in one column
#   caret-seen X Y WIDTH HEIGHT RUN SECONDS
#                                   looks again and again, for up to SECONDS, for such a run of at
#                                   least RUN pixels; prints 1 once seen, else 0
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gdk, GdkPixbuf  # noqa: E402

if sys.argv[1] == "grab":
    x, y, width, height = (int(v) for v in sys.argv[2:6])
    Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, width, height).savev(
        sys.argv[6], "png", [], []
    )
    sys.exit(0)

def tallest_run(x, y, width, height):
    # The longest upright run of dark pixels in one column: a text caret stands taller than the
    # letters beside it.
    shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, width, height)
    pixels, stride, channels = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
    longest = 0
    for col in range(width):
        run = 0
        for row in range(height):
            i = row * stride + col * channels
            run = run + 1 if sum(pixels[i : i + 3]) < 3 * 110 else 0
            longest = max(longest, run)
    return longest


if sys.argv[1] == "caret":
    print(tallest_run(*(int(v) for v in sys.argv[2:6])))
    sys.exit(0)

if sys.argv[1] == "caret-seen":
    # One process looks many times a blink: a process started for each look may take as long as
    # a blink on a busy machine, and keep landing in its dark half.
    area = [int(v) for v in sys.argv[2:6]]
    want, end = int(sys.argv[6]), time.monotonic() + float(sys.argv[7])
    while True:
        if tallest_run(*area) >= want:
            print(1)
            break
        if time.monotonic() > end:
            print(0)
            break
        time.sleep(0.05)
    sys.exit(0)

a = GdkPixbuf.Pixbuf.new_from_file(sys.argv[2])
b = GdkPixbuf.Pixbuf.new_from_file(sys.argv[3])
band = int(sys.argv[4])
width, height = a.get_width(), a.get_height()
if (b.get_width(), b.get_height()) != (width, height):
    print(f"1 0 sizes differ: {width}x{height} and {b.get_width()}x{b.get_height()}")
    sys.exit(0)
pa, pb = a.get_pixels(), b.get_pixels()
sa, sb = a.get_rowstride(), b.get_rowstride()
na, nb = a.get_n_channels(), b.get_n_channels()
bad = total = 0
colours = set()
for row in range(height - band, height):
    for col in range(width):
        ia, ib = row * sa + col * na, row * sb + col * nb
        total += 1
        colours.add(bytes(pa[ia : ia + 3]))
        if any(abs(pa[ia + c] - pb[ib + c]) > 48 for c in range(3)):
            bad += 1
print(f"{bad / total:.4f} {len(colours)}")
