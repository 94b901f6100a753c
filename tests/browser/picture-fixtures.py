#!/usr/bin/python3
# Pictures for the picture-handling tests, made with a real encoder (PIL): printed as JSON,
# {name: base64}. Those the page's canvas can make (still PNG, JPEG, WebP) are made there.
import base64
import io
import json
import random
import sys

from PIL import Image, PngImagePlugin

rng = random.Random(7)


def noise(size, mode="RGB"):
    width, height = size
    return Image.frombytes(mode, size, rng.randbytes(width * height * len(mode)))


def saved(image, fmt, **options):
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


def animated_gif(side, frames, target=None):
    # Frames of noise; with a target size, the comment pads the file to exactly that many bytes.
    images = [noise((side, side), "L").convert("P") for _ in range(frames)]

    def encode(comment):
        return saved(images[0], "GIF", save_all=True, append_images=images[1:], duration=80, loop=0, comment=comment)

    data = encode(b"")
    if target is None:
        return data
    pad = max(0, target - len(data))
    for _ in range(20):
        data = encode(b"x" * pad)
        if len(data) == target:
            return data
        pad += target - len(data)
    raise SystemExit(f"could not make a GIF of {target} bytes")


def png_of_size(side, target):
    # A noise PNG padded by a text chunk to exactly `target` bytes.
    image = noise((side, side), "RGBA")
    base = saved(image, "PNG")
    info = PngImagePlugin.PngInfo()
    info.add_text("pad", "x" * (target - len(base) - 12 - 4))
    data = saved(image, "PNG", pnginfo=info)
    if len(data) != target:
        raise SystemExit(f"PNG of {len(data)} bytes, wanted {target}")
    return data


def rotated_jpeg():
    # 40 wide, 20 high, stored with Orientation 6: shown 20 wide and 40 high.
    image = Image.new("RGB", (40, 20), (200, 30, 30))
    exif = Image.Exif()
    exif[0x0112] = 6
    return saved(image, "JPEG", exif=exif.tobytes())


green = Image.new("RGBA", (64, 64), (0, 0, 0, 0))
green.paste((20, 230, 40, 255), (8, 8, 56, 56))

# Made only when asked for (all when no names are given).
makers = {
    "gif-kept": lambda: animated_gif(100, 14, 200 * 1024),
    "gif-300k": lambda: animated_gif(100, 21, 300 * 1024),
    "gif-200": lambda: animated_gif(200, 3),
    "gif-limit": lambda: animated_gif(100, 18, 262144),
    "gif-over": lambda: animated_gif(100, 18, 262145),
    "gif-500-frames": lambda: saved(
        Image.new("P", (16, 16)), "GIF", save_all=True,
        append_images=[Image.new("P", (16, 16), i % 256) for i in range(499)], duration=20, loop=0,
    ),
    "png-limit": lambda: png_of_size(100, 262144),
    "png-over": lambda: png_of_size(100, 262145),
    "png-huge": lambda: saved(Image.new("1", (20000, 20000)), "PNG"),
    # Within a side's limit (16384) but a gigabyte once decoded.
    "png-16000": lambda: saved(Image.new("1", (16000, 16000)), "PNG"),
    "jpeg-rotated": rotated_jpeg,
    "prop-green": lambda: saved(green, "PNG"),
    "backdrop-magenta": lambda: saved(Image.new("RGB", (2000, 1200), (230, 20, 200)), "JPEG", quality=90),
    "png-truncated": lambda: saved(noise((64, 64), "RGBA"), "PNG")[:2000],
}
names = sys.argv[1:] or list(makers)
print(json.dumps({name: base64.b64encode(makers[name]()).decode() for name in names}))
