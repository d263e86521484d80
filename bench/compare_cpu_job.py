#!/usr/bin/python3
"""Side-by-side timing of the whole CPU job against Pillow, libvips and
ImageMagick, each run in a fresh process, several times, on the same inputs.

The job: decode, enlarge 4x with Lanczos3, fit into a 3000 x 3000 square with
black borders (triangle/bilinear), write JPEG at quality 95. Ours runs through
`quillmere-engine upscale_image` with the CPU forced, so it includes its PNG
intermediate; the others keep the enlarged image in memory.

Prints the median wall time, CPU time (user + system) and peak RSS of each
tool per input, and the ratios of each tool to ours.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

WALLPAPER = "/usr/share/backgrounds/Dragonfly_by_Bolly.jpg"
SIZES = [(500, 500), (1000, 1000), (1500, 1500), (2000, 1333)]

PILLOW_JOB = r"""
import sys
from PIL import Image
src, dst = sys.argv[1], sys.argv[2]
im = Image.open(src).convert("RGB")
big = im.resize((im.width * 4, im.height * 4), Image.LANCZOS)
t = 3000
s = t / max(big.width, big.height)
nw, nh = max(1, int(big.width * s)), max(1, int(big.height * s))
fit = big.resize((nw, nh), Image.BILINEAR)
canvas = Image.new("RGB", (t, t), (0, 0, 0))
canvas.paste(fit, ((t - nw) // 2, (t - nh) // 2))
canvas.save(dst, "JPEG", quality=95)
"""


def make_inputs(folder):
    from PIL import Image
    src = Image.open(WALLPAPER).convert("RGB")
    paths = []
    for w, h in SIZES:
        side = min(src.width, src.height)
        crop = src.crop(((src.width - side) // 2, (src.height - side) // 2,
                         (src.width + side) // 2, (src.height + side) // 2))
        if w != h:
            crop = src
        img = crop.resize((w, h), Image.LANCZOS)
        path = os.path.join(folder, f"input_{w}x{h}.jpg")
        img.save(path, "JPEG", quality=92)
        paths.append(path)
    return paths


def run_measured(argv, env=None):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if status != 0:
        raise RuntimeError(f"{argv[0]} failed ({status}): {err}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def tools(engine, work):
    def ours(src, dst):
        req = {"request": {"input_path": src, "output_path": dst, "model": "realesrgan-x4plus",
                           "scale": 4, "target_size": 3000, "fit_mode": "fill_black",
                           "output_format": "jpg", "jpg_quality": 95, "force_cpu": True}}
        return [[engine, "upscale_image", json.dumps(req)]]

    def pillow(src, dst):
        return [["/usr/bin/python3", "-c", PILLOW_JOB, src, dst]]

    def vips(src, dst):
        big = os.path.join(work, "vips_big.v")
        # vips resize scales by a factor; 3000 / longest side of the 4x image.
        return [["vips", "resize", src, big, "4", "--kernel", "lanczos3"],
                ["sh", "-c", f"vips thumbnail {big} {dst}.v 3000 --size both && "
                             f"vips gravity {dst}.v {dst}[Q=95] centre 3000 3000 --extend black"]]

    def magick(src, dst):
        return [["convert", src, "-filter", "Lanczos", "-resize", "400%", "-filter", "Triangle",
                 "-resize", "3000x3000", "-background", "black", "-gravity", "center",
                 "-extent", "3000x3000", "-quality", "95", dst]]

    return {"quillmere": ours, "pillow": pillow, "libvips": vips, "imagemagick": magick}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True, help="path to quillmere-engine")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", nargs="*", help="tool names to run")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        inputs = make_inputs(work)
        table = tools(os.path.abspath(args.engine), work)
        names = args.only or list(table)
        print(f"{'input':>10} {'tool':>12} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9}"
              f" {'wall/ours':>9} {'cpu/ours':>9}")
        for src in inputs:
            label = os.path.basename(src)[6:-4]
            medians = {}
            # Interleave the tools run by run so machine noise hits all alike.
            samples = {n: [] for n in names}
            for _ in range(args.runs):
                for name in names:
                    dst = os.path.join(work, f"out_{name}.jpg")
                    wall = cpu = peak = 0.0
                    for argv in table[name](src, dst):
                        w, c, p = run_measured(argv)
                        wall, cpu, peak = wall + w, cpu + c, max(peak, p)
                    samples[name].append((wall, cpu, peak))
            for name in names:
                s = samples[name]
                medians[name] = (statistics.median(x[0] for x in s),
                                 statistics.median(x[1] for x in s), max(x[2] for x in s))
            ours = medians.get("quillmere")
            for name in names:
                wall, cpu, peak = medians[name]
                rw = f"{wall / ours[0]:9.2f}" if ours else ""
                rc = f"{cpu / ours[1]:9.2f}" if ours else ""
                print(f"{label:>10} {name:>12} {wall:8.3f} {cpu:8.3f} {peak:9.1f} {rw} {rc}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
