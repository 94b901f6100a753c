#!/usr/bin/python3
# What the X server shows of a rectangle of the screen, as a person would see it.
#   grab X Y WIDTH HEIGHT OUT.png   saves it
#   diff A.png B.png BAND           prints the share of pixels that differ clearly in the bottom
#                                   BAND rows, then how many distinct colours A has there
#   caret X Y WIDTH HEIGHT          prints the longest upright run of dark pixels in one column
import sys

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

if sys.argv[1] == "caret":
    # The longest upright run of dark pixels in one column: a text caret stands taller than the
    # letters beside it.
    x, y, width, height = (int(v) for v in sys.argv[2:6])
    shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, width, height)
    pixels, stride, channels = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
    longest = 0
    for col in range(width):
        run = 0
        for row in range(height):
            i = row * stride + col * channels
            run = run + 1 if sum(pixels[i : i + 3]) < 3 * 110 else 0
            longest = max(longest, run)
    print(longest)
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
